#pragma once
// Test support for the release and recovery tests: a local directory of several accounts behind
// every access client that a call opens, the login listing over it, and the content filter.

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "failure/failure.h"
#include "macagent/host_deps.h"
#include "macagent/host_release.h"
#include "macos/access.h"
#include "macos/trust.h"
#include "testing/fake_clock.h"

namespace tavmin::macagent::testrig {

// Test identities: name n is uid 500 + n with a UUID that ends in n.
inline macos::Identity IdentityOf(const std::string& name, uint32_t n) {
  macos::Identity id;
  char uuid[40];
  std::snprintf(uuid, sizeof uuid, "6F1E2A8C-3B4D-4E5F-8A9B-%012u", n);
  id.generated_uid = uuid;
  id.uid = 500 + n;
  id.record_name = name;
  return id;
}

// What a caller reads as an error's code: a failure code, else the helper's native code carried by
// an access failure, else the text of a plain error (the first of a join); empty for success.
inline std::string CodeOf(const base::Error& err) {
  if (!err) return {};
  if (std::string code = failure::Of(err).text(); !code.empty()) return code;
  if (std::optional<std::string> native = failure::NativeFailureCode(err)) return *native;
  // A join lists its errors one a line; the first stands for it.
  const std::string text = err.Message();
  return text.substr(0, text.find('\n'));
}

// One account of the directory.
struct Entry {
  bool absent = false;
  bool held = false;
  std::vector<macos::AccessPolicy> policies;
};

// One request as the directory saw it.
struct Op {
  Op(std::string op, std::string name, std::string id = {}, int64_t at = 0)
      : operation(std::move(op)), account(std::move(name)), resource(std::move(id)), release(at) {}
  std::string operation;
  std::string account;
  std::string resource;
  int64_t release = 0;
  friend bool operator==(const Op&, const Op&) = default;
};

inline std::ostream& operator<<(std::ostream& os, const Op& op) {
  os << op.operation << "(" << op.account;
  if (!op.resource.empty()) os << "," << op.resource;
  if (op.release != 0) os << "," << op.release;
  return os << ")";
}

// The helper's view of the local directory and the content filter, shared by every client.
class Directory {
 public:
  explicit Directory(testing::FakeClock& clock) : clock_(clock) {}

  std::mutex mu;
  std::map<std::string, Entry> accounts;
  bool ssh = false;  // system-wide
  // Content-filter configuration: 0 none, 1 off, 2 enabled.
  int filter = 0;
  bool offSticks = false;    // "network_off" leaves the filter on
  bool disableFails = false;  // "network_disable" fails
  // Failures by operation, and operations whose effect does not take.
  std::map<std::string, base::Error> fail;
  std::vector<std::string> ignored;
  base::Result<bool> quiet = true;
  std::vector<Op> ops;
  int opened = 0;
  // Run before each request is applied.
  std::function<void(const Op&)> onRequest;

  base::Result<macos::AccessState> Perform(const macos::AccessRequest& r) {
    std::function<void(const Op&)> hook;
    Op op{r.operation, r.account.record_name, r.resource_id, r.release_at};
    {
      std::lock_guard lock(mu);
      ops.push_back(op);
      hook = onRequest;
    }
    if (hook) hook(op);
    std::lock_guard lock(mu);
    if (auto f = fail.find(r.operation); f != fail.end()) return f->second;
    Entry& e = accounts[r.account.record_name];
    const bool apply = std::find(ignored.begin(), ignored.end(), r.operation) == ignored.end();
    auto named = [&](const std::string& id) {
      return std::find_if(e.policies.begin(), e.policies.end(),
                          [&](const macos::AccessPolicy& p) { return p.resource_id == id; });
    };
    if (apply) {
      if (r.operation == "install") {
        e.policies = {{r.resource_id, r.release_at}};
      } else if (r.operation == "renew") {
        if (auto p = named(r.resource_id); p != e.policies.end()) p->release_at = r.release_at;
      } else if (r.operation == "remove" || (r.operation == "release" && !r.resource_id.empty())) {
        if (auto p = named(r.resource_id); p != e.policies.end()) e.policies.erase(p);
      } else if (r.operation == "release") {
        e.held = false;
      } else if (r.operation == "ssh_deny") {
        ssh = true;
      } else if (r.operation == "ssh_allow") {
        ssh = false;
      } else if (r.operation == "network_off") {
        if (!offSticks && filter == 2) filter = 1;
      } else if (r.operation == "network_disable") {
        if (disableFails) return macos::ErrUnavailable.error();
        filter = 0;
      } else if (r.operation == "network_enable") {
        filter = 2;
      }
    }
    macos::AccessState s;
    s.record_absent = e.absent;
    s.held = e.held;
    s.policies = e.policies;
    s.authentication_allowed = e.policies.empty() && !e.held;
    s.ssh_denied = ssh;
    s.observed_at = clock_.Now().UnixSeconds();
    return s;
  }

  std::vector<Op> Ops() {
    std::lock_guard lock(mu);
    std::vector<Op> out;
    out.swap(ops);
    return out;
  }
  // The mutating requests so far (status reads left out).
  std::vector<Op> Changes() {
    std::vector<Op> out;
    for (Op& op : Ops()) {
      if (op.operation != "status") out.push_back(std::move(op));
    }
    return out;
  }
  int Opened() {
    std::lock_guard lock(mu);
    return opened;
  }

 private:
  testing::FakeClock& clock_;
};

class Client final : public AccessPort {
 public:
  explicit Client(Directory& d) : d_(d) {}
  base::Result<macos::AccessState> Perform(const base::Context&, std::string_view call_id,
                                          macos::AccessRequest request) override {
    // A call id is a fresh identifier in its 32 hexadecimal digits.
    if (call_id.size() != 32) return base::New("bad call id");
    return d_.Perform(request);
  }
  base::Result<bool> Quiescent(const base::Context&) override {
    std::lock_guard lock(d_.mu);
    return d_.quiet;
  }
  base::Error EnforcePackageRecovery(const base::Context&, const macos::Account&) override { return {}; }
  base::Error VerifyInstall() const override { return {}; }

 private:
  Directory& d_;
};

// The deps of a release over dir; the website client shares the directory but has its own quiet
// answer (webQuiet), and the listing is listed.
struct System {
  testing::FakeClock clock;
  Directory dir{clock};
  base::Result<bool> webQuiet = true;
  int webOpened = 0;
  bool trusted = false;
  base::Error readError;  // the filter configuration cannot be read
  base::Error openError;
  std::vector<macos::Inspection> listed;
  base::Error listError;

  // A listed account with a record, and one that could not be inspected.
  void List(const std::string& name, uint32_t n) {
    macos::Inspection i;
    i.native_version = "1.0";
    i.status = "unchanged";
    i.account = IdentityOf(name, n);
    listed.push_back(i);
  }
  void ListUninspectable() {
    macos::Inspection i;
    i.native_version = "1.0";
    i.status = "failed";
    i.code = "macos_native_unavailable";
    listed.push_back(i);
  }

  class webClient final : public AccessPort {
   public:
    explicit webClient(System& s) : s_(s), inner_(s.dir) {}
    base::Result<macos::AccessState> Perform(const base::Context& ctx, std::string_view id,
                                            macos::AccessRequest r) override {
      return inner_.Perform(ctx, id, std::move(r));
    }
    base::Result<bool> Quiescent(const base::Context&) override { return s_.webQuiet; }
    base::Error EnforcePackageRecovery(const base::Context&, const macos::Account&) override { return {}; }
    base::Error VerifyInstall() const override { return {}; }

   private:
    System& s_;
    Client inner_;
  };

  base::Result<int> Filter() {
    if (readError) return readError;
    std::lock_guard lock(dir.mu);
    return dir.filter;
  }

  ReleaseDeps Deps() {
    ReleaseDeps d;
    d.clock = &clock;
    d.newAccessClient = [this](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
      if (openError) return openError;
      std::lock_guard lock(dir.mu);
      ++dir.opened;
      return std::unique_ptr<AccessPort>(std::make_unique<Client>(dir));
    };
    d.newWebsiteAccessClient = [this](const std::string&) -> base::Result<std::unique_ptr<AccessPort>> {
      ++webOpened;
      return std::unique_ptr<AccessPort>(std::make_unique<webClient>(*this));
    };
    d.networkFilterAvailable = [this] { return trusted; };
    d.filterReleased = [this](const base::Context&) -> base::Error {
      base::Result<int> f = Filter();
      if (!f.ok()) return f.error();
      return *f <= 1 ? base::Error() : macos::ErrUnavailable.error();
    };
    d.filterRemoved = [this](const base::Context&) -> base::Error {
      base::Result<int> f = Filter();
      if (!f.ok()) return f.error();
      return *f == 0 ? base::Error() : macos::ErrUnavailable.error();
    };
    d.filterEnabled = [this](const base::Context&) -> base::Result<bool> {
      base::Result<int> f = Filter();
      if (!f.ok()) return f.error();
      return *f == 2;
    };
    d.waitForSaves = [](const base::Context&) { return std::pair<bool, base::Error>{false, {}}; };
    d.loginAccounts = [this](const base::Context&) -> base::Result<std::vector<macos::Inspection>> {
      if (listError) return listError;
      return listed;
    };
    d.lock = [](const base::Context&, uint32_t) { return base::Error(); };
    return d;
  }
};

}  // namespace tavmin::macagent::testrig
