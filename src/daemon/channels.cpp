/*
 * Wraps local control servers as channels the engine task can run and close, and opens the session
 * channel for the user named in the state record. For the latter, openCoreSession has sessionUID
 * read the uid out of the identity's JSON and passes it to the listener. Failures travel back as
 * errors in the Result.
 */
#include "daemon/channels.h"

#include <limits>
#include <optional>
#include <utility>

#include "strictjson/reader.h"
#include "strictjson/record.h"

namespace tavmin::daemon {

namespace {

// Owns the server and only forwards to it, so destroying the channel destroys the server as well.
class localServer final : public coreStatusServer {
 public:
  explicit localServer(std::unique_ptr<localcontrol::Server> server) : server_(std::move(server)) {}
  base::Error Run(const base::Context& ctx) override { return server_->Run(ctx); }
  void Close() override { server_->Close(); }

 private:
  std::unique_ptr<localcontrol::Server> server_;
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<coreStatusServer> LocalServer(std::unique_ptr<localcontrol::Server> server) {
  return std::make_unique<localServer>(std::move(server));
}

base::Result<std::unique_ptr<coreStatusServer>> ListenControl(std::string_view directory,
                                                              localcontrol::Handler handler) {
  auto server = localcontrol::NewServer(directory, std::move(handler));
  if (!server.ok()) return server.error();
  return LocalServer(std::move(*server));
}

base::Result<uint32_t> sessionUID(std::string_view identity) {
  static const base::Error no_uid = base::New("selected identity names no uid");
  std::string_view rest;
  base::Result<strictjson::Value> value = strictjson::DecodeFirst(identity, &rest);
  if (!value.ok()) return value.error();
  // DecodeFirst stops after one value, so text following the record has to be turned down
  // separately.
  if (base::Error err = strictjson::CheckTrailingData(rest)) return err;
  if (!value->is_object()) return no_uid;
  // Only "uid" counts, in whatever letter case: the record is the platform's and may carry more.
  // (No other spelling folds to it: the key holds no letter with a non-ASCII case form.)
  std::optional<uint32_t> uid;
  for (const auto& [key, member] : value->object()) {
    // A null member neither sets nor clears the uid: {"uid":501,"UID":null} gives 501.
    if (!equalFoldASCII(key, "uid") || member.is_null()) continue;
    uint64_t read = 0;
    // A bad value ends the read at once, even if another spelling of the key holds a good one.
    if (base::Error err = strictjson::detail::ReadUnsigned(member, std::numeric_limits<uint32_t>::max(), read)) {
      return base::Annotate("uid", err);
    }
    // The limit passed above is the 32-bit maximum, so the cast drops nothing.
    uid = static_cast<uint32_t>(read);
  }
  if (!uid) return no_uid;
  return *uid;
}

base::Result<std::unique_ptr<macos::Closer>> openCoreSession(const core::Capsule& state, macos::SessionServe serve,
                                                             const SessionListener& listen) {
  base::Result<uint32_t> uid = sessionUID(state.selected_identity.text);
  if (!uid.ok()) return uid.error();
  return listen(static_cast<uid_t>(*uid), std::move(serve));
}

}  // namespace tavmin::daemon
