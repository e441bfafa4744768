// The daemon's side of the trust checks, for tests:
//   gate privileged|service    prints "ok" or the gate's failure code
//   installed                  prints runningInstalledCore and installedRootCore as "0"/"1"
//   helper-path                prints helperPath
//   helper ARGS...             runs the helper with ARGS as the daemon does, on this program's
//                              standard streams, and exits with its status
//   lease                      takes the network removal lease, prints "held" and whether a removal
//                              is in progress, keeps it until standard input ends, then prints
//                              "released" and the same; or prints why it could not
//   network-status             prints the content-filter configuration state, or the failure
//   network-save [MS|running]  saves the content-filter configuration, cancelled after MS, or
//                              300 ms after the helper has taken the save lock
//   deactivate                 deactivates the network extension; prints "restore" when a restore
//                              operation came back, then the result
//   reactivate | orphan        reactivates the extension | removes an orphan configuration
//   later COMMAND...           waits for a byte or the end of standard input, then runs COMMAND
//   connect PATH [LINE]        connects to the Unix socket PATH, writes LINE and a newline when
//                              given, says "connected" on standard error, and prints what it reads
//                              until the other end closes, or "refused"
//   broker                     runs the helper's execution broker as the daemon would: its request
//                              and response pipes are this program's standard input and output;
//                              exits with the role's status
//   access FENCE LOCK WATCH    runs the account-access role as the daemon does: the request body
//                              from standard input as one frame on the role's descriptor 0, its
//                              reply frame from descriptor 1, the locked LOCK on 3 and the fence
//                              directory FENCE on 4. Prints each file renamed into FENCE or WATCH
//                              ("moved NAME") as it has happened by the time the reply arrived,
//                              then "reply BODY", then "exit N", then any later renames
//   perform STATE CALL OP GUID UID NAME [RESOURCE RELEASE]
//                              makes one access-client call for the account on the state directory
//                              STATE and prints the state it answered, or the failure
//   inspect NAME               inspects the account by the helper's inspection role
//   accounts [privileged]      lists the login accounts: one inspection per line, or the failure
//   audit                      lists every local login account, read in this process
//   observe GUID UID NAME MS   starts the session observer for the account and prints each event
//                              as a line until the stream ends ("ended") or MS milliseconds passed
//   doctor                     collects the platform facts of the live system and prints each
//                              check as "id status code"
//   remove-installation        removes the installation; prints each removed path, then the result
//   serve-network              serves "network.sock" as the daemon does, prints "listening", then
//                              publishes each line of standard input ({"uid", "generated_uid",
//                              "record_name", "domains", "categories"}) and prints "verified" or
//                              "unverified" at each change of Verify(true), until standard input ends

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "failure/failure.h"
#include "macos/access_client.h"
#include "macos/accounts.h"
#include "macos/doctor.h"
#include "macos/frame.h"
#include "macos/network_filter.h"
#include "macos/network_removal.h"
#include "macos/observer.h"
#include "macos/removal.h"
#include "macos/trust.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "strictjson/record.h"
#include "strictjson/writer.h"

namespace {

int Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

static int Connect(const std::string& path, const char* line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return Print("refused");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr) != 0) return Print("refused");
  if (line != nullptr) {
    const std::string request = std::string(line) + "\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return Print("refused");
  }
  std::fputs("connected\n", stderr);
  std::fflush(stderr);
  std::string got;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  std::fputs(got.c_str(), stdout);
  return 0;
}

namespace {

struct PublishLine {
  uint32_t uid = 0;
  std::string generated_uid;
  std::string record_name;
  std::vector<std::string> domains;
  std::vector<std::string> categories;
  static constexpr auto JsonFields() {
    return std::tuple{tavmin::strictjson::Field("uid", &PublishLine::uid),
                      tavmin::strictjson::Field("generated_uid", &PublishLine::generated_uid),
                      tavmin::strictjson::Field("record_name", &PublishLine::record_name),
                      tavmin::strictjson::Field("domains", &PublishLine::domains),
                      tavmin::strictjson::Field("categories", &PublishLine::categories)};
  }
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

static int ServeNetwork() {
  namespace macos = tavmin::macos;
  auto filter = macos::openNetworkFilter(macos::NetworkFilter::Options{
      .configure = [](const tavmin::base::Context&, bool) { return tavmin::base::Error(); },
      .changed = [] {},
      .logger = tavmin::logfmt::Logger(tavmin::logfmt::Handler([](std::string_view) { return tavmin::base::Error(); },
                                                               tavmin::logfmt::Level::kError)),
      .clock = nullptr,
      .flush = [](const tavmin::base::Context&) { return tavmin::base::Error(); },
      .own_code = std::nullopt,
      .listen = true});
  if (!filter.ok()) return Print("failed " + filter.error().Message()), 1;
  Say("listening");
  std::atomic<bool> ended{false};
  std::thread input([&] {
    std::string line;
    for (int c; (c = std::getchar()) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      PublishLine p;
      auto value = tavmin::strictjson::Decode(line);
      line.clear();
      if (!value.ok() || tavmin::strictjson::Bind(*value, p, tavmin::strictjson::Mode::kLenient)) {
        Say("bad line");
        continue;
      }
      auto err = (*filter)->Publish(tavmin::base::Context::Background(),
                                    macos::NetworkAccount{p.generated_uid, p.uid, p.record_name}, p.domains,
                                    p.categories);
      Say(err ? "publish failed " + err.Message() : "published");
    }
    ended = true;
  });
  bool verified = false;
  while (!ended) {
    const bool now = !(*filter)->Verify(true);
    if (now != verified) Say(now ? "verified" : "unverified");
    verified = now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  input.join();
  (*filter)->Close();
  return 0;
}

static int Observe(char** argv) {
  namespace macos = tavmin::macos;
  macos::Account account{argv[2], static_cast<uint32_t>(std::stoul(argv[3])), argv[4]};
  ::signal(SIGPIPE, SIG_IGN);  // as the daemon does: a vanished child is a write error
  auto stream = macos::StartObserver(tavmin::base::Context::Background(), account);
  if (!stream.ok()) return Print(tavmin::failure::Of(stream.error()).text());
  auto [ctx, cancel] = tavmin::base::WithTimeout(tavmin::base::Context::Background(),
                                                  std::chrono::milliseconds(std::stol(argv[5])));
  for (;;) {
    auto event = (*stream)->Events().Receive(ctx);
    if (!event.ok()) return Print(ctx.Done() ? "timeout" : "ended");
    tavmin::strictjson::Writer w;
    w.BeginObject();
    w.Key("kind"), w.String(event->kind);
    w.Key("sequence"), w.Uint(event->sequence);
    if (event->console) w.Key("console"), w.Bool(*event->console);
    if (event->locked) w.Key("locked"), w.Bool(*event->locked);
    if (!event->source.empty()) w.Key("source"), w.String(event->source);
    if (!event->es_code.empty()) w.Key("es_code"), w.String(event->es_code);
    w.EndObject();
    Print(w.out());
    std::fflush(stdout);
  }
}

namespace {

struct FdReader final : tavmin::macos::FrameReader {
  int fd;
  explicit FdReader(int f) : fd(f) {}
  tavmin::base::Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return tavmin::base::Errno(errno, "read");
    }
  }
};

struct FdWriter final : tavmin::macos::FrameWriter {
  int fd;
  explicit FdWriter(int f) : fd(f) {}
  tavmin::base::Result<size_t> Write(std::span<const char> buf) override {
    for (;;) {
      const ssize_t n = ::write(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return tavmin::base::Errno(errno, "write");
    }
  }
};

// Prints the renames the inotify queue holds so far, in the order they happened.
void DrainRenames(int inotify) {
  alignas(struct inotify_event) char buf[8192];
  for (ssize_t n; (n = ::read(inotify, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(p);
      if ((event->mask & IN_MOVED_TO) != 0 && event->len > 0) Print(std::string("moved ") + event->name);
      p += sizeof(struct inotify_event) + event->len;
    }
  }
}

}  // namespace

static int Access(const std::string& fence, const std::string& lock, const std::string& watch) {
  namespace sim = tavmin::sim;
  std::string body;
  char chunk[4096];
  for (ssize_t n; (n = ::read(0, chunk, sizeof chunk)) > 0;) body.append(chunk, static_cast<size_t>(n));
  const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) return Print("lock failed");
  const int fence_fd = ::open(fence.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fence_fd < 0) return Print("fence failed");
  const int inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (inotify < 0 || ::inotify_add_watch(inotify, fence.c_str(), IN_MOVED_TO) < 0 ||
      ::inotify_add_watch(inotify, watch.c_str(), IN_MOVED_TO) < 0) {
    return Print("watch failed");
  }
  auto path = tavmin::macos::helperPath();
  if (!path.ok()) return Print(path.error().Message());
  ::signal(SIGPIPE, SIG_IGN);
  sim::Command c;
  c.path = *path;
  c.args = {"account-access"};
  c.fds = {sim::Descriptor::Pipe(), sim::Descriptor::Pipe(), sim::Descriptor::Parent(2),
           sim::Descriptor::Parent(lock_fd), sim::Descriptor::Parent(fence_fd)};
  c.on_deadline = sim::DeadlineAction::kNever;
  auto child = sim::Subprocess::Start(c);
  if (!child.ok()) return Print(child.error().Message());
  {
    tavmin::base::UniqueFd in = child->TakePipe(0);
    FdWriter writer(in.get());
    if (auto err = tavmin::macos::writeNativeFrame(writer, body)) Print("request not written: " + err.Message());
  }
  tavmin::base::UniqueFd out = child->TakePipe(1);
  FdReader reader(out.get());
  auto reply = tavmin::macos::readNativeFrame(reader);
  DrainRenames(inotify);
  Print(reply.ok() ? "reply " + *reply : "no reply");
  std::fflush(stdout);
  auto ended = child->Wait(tavmin::base::Context::Background());
  if (!ended.ok()) return Print(ended.error().Message());
  Print("exit " + std::to_string(ended->status.signaled ? 128 + ended->status.value : ended->status.value));
  DrainRenames(inotify);
  return 0;
}

static std::string Describe(const tavmin::base::Error& err) {
  if (!err) return "ok";
  const auto code = tavmin::failure::Of(err);
  return code.empty() ? err.Message() : code.text();
}

static int Accounts(const std::string& cmd, int argc, char** argv) {
  namespace macos = tavmin::macos;
  const tavmin::base::Context ctx = tavmin::base::Context::Background();
  tavmin::base::Result<std::vector<macos::Inspection>> list = std::vector<macos::Inspection>{};
  if (cmd == "inspect") {
    auto one = macos::InspectAccount(ctx, argv[2]);
    if (!one.ok()) return Print(Describe(one.error()));
    list->push_back(std::move(*one));
  } else if (cmd == "audit") {
    list = macos::AuditLoginAccounts(ctx);
  } else {
    list = macos::LoginAccounts(ctx, argc == 3 && std::string(argv[2]) == "privileged");
  }
  if (!list.ok()) return Print(Describe(list.error()));
  for (const macos::Inspection& inspection : *list) Print(tavmin::strictjson::Marshal(inspection));
  return 0;
}

static int Perform(int argc, char** argv) {
  namespace macos = tavmin::macos;
  auto client = macos::NewAccessClient(argv[2]);
  if (!client.ok()) return Print(Describe(client.error()));
  macos::AccessRequest request;
  request.operation = argv[4];
  request.account = macos::Account{argv[5], static_cast<uint32_t>(std::stoul(argv[6])), argv[7]};
  if (argc == 10) {
    request.resource_id = argv[8];
    request.release_at = std::stoll(argv[9]);
  }
  auto state = (*client)->Perform(tavmin::base::Context::Background(), argv[3], request);
  if (!state.ok()) {
    const auto native = tavmin::failure::NativeFailureCode(state.error());
    return Print(native ? "failed " + *native : Describe(state.error()));
  }
  return Print(tavmin::strictjson::Marshal(*state));
}

static int Lease() {
  namespace macos = tavmin::macos;
  auto release = macos::BeginNetworkRemoval();
  if (!release.ok()) return Print(Describe(release.error()));
  Print(std::string("held ") + (macos::NetworkRemovalInProgress() ? "1" : "0"));
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  (*release)();
  return Print(std::string("released ") + (macos::NetworkRemovalInProgress() ? "1" : "0"));
}

static int NetworkCommand(const std::string& cmd, int argc, char** argv) {
  namespace macos = tavmin::macos;
  tavmin::base::Context ctx;
  tavmin::base::CancelFunc cancel;
  if (argc == 3 && std::string(argv[2]) == "running") {
    std::tie(ctx, cancel) = tavmin::base::WithCancel(ctx);
    std::jthread canceller([&cancel](std::stop_token stop) {
      for (int i = 0; i < 2000 && !stop.stop_requested() && !tavmin::macos::NetworkSaveRunning(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel();
    });
    return Print(Describe(macos::SaveNetworkFilter(ctx)));
  }
  if (argc == 3) {
    auto& clock = tavmin::base::SystemClock();
    std::tie(ctx, cancel) =
        tavmin::base::WithDeadline(ctx, clock, clock.Monotonic() + std::chrono::milliseconds(std::stoi(argv[2])));
  }
  if (cmd == "network-status") {
    auto state = macos::readNetworkConfiguration(ctx);
    return Print(state.ok() ? std::to_string(*state) : Describe(state.error()));
  }
  if (cmd == "network-save") return Print(Describe(macos::SaveNetworkFilter(ctx)));
  if (cmd == "deactivate") {
    auto [restore, err] = macos::DeactivateNetworkExtension(ctx);
    return Print(std::string(restore ? "restore " : "") + Describe(err));
  }
  if (cmd == "reactivate") return Print(Describe(macos::ReactivateNetworkExtension(ctx)));
  return Print(Describe(macos::RemoveOrphanNetworkConfiguration(ctx)));
}

static int Doctor() {
  namespace macos = tavmin::macos;
  const macos::DoctorFacts facts = macos::CollectDoctorFacts(tavmin::base::Context::Background(), "/");
  for (const macos::Check& check : macos::Evaluate(facts)) {
    Print(check.id + " " + check.status + (check.code.empty() ? "" : " " + check.code));
  }
  return 0;
}

static int RemoveInstallation() {
  namespace macos = tavmin::macos;
  auto [removed, err] = macos::RemoveInstallation(tavmin::base::Context::Background());
  for (const std::string& path : removed) Print(path);
  return Print(Describe(err));
}

static int Dispatch(int argc, char** argv) {
  namespace macos = tavmin::macos;
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "later" && argc > 2) {
    char c;
    while (::read(0, &c, 1) < 0 && errno == EINTR) {
    }
    return Dispatch(argc - 1, argv + 1);
  }
  if (cmd == "doctor" && argc == 2) return Doctor();
  if (cmd == "remove-installation" && argc == 2) return RemoveInstallation();
  if (cmd == "gate" && argc == 3) {
    const std::string which = argv[2];
    auto err = which == "service" ? macos::RequireServiceInstall() : macos::RequirePrivilegedInstall();
    return Print(err ? tavmin::failure::Of(err).text() : "ok");
  }
  if (cmd == "installed") {
    return Print(std::string(macos::runningInstalledCore() ? "1" : "0") + (macos::installedRootCore() ? "1" : "0"));
  }
  if (cmd == "helper-path") {
    auto path = macos::helperPath();
    return Print(path.ok() ? *path : path.error().Message());
  }
  if (cmd == "observe" && argc == 6) return Observe(argv);
  if (cmd == "access" && argc == 5) return Access(argv[2], argv[3], argv[4]);
  if ((cmd == "inspect" && argc == 3) || (cmd == "accounts" && argc <= 3) || (cmd == "audit" && argc == 2)) {
    return Accounts(cmd, argc, argv);
  }
  if (cmd == "perform" && (argc == 8 || argc == 10)) return Perform(argc, argv);
  if (cmd == "lease" && argc == 2) return Lease();
  if (cmd == "serve-network" && argc == 2) return ServeNetwork();
  if ((cmd == "network-status" || cmd == "network-save" || cmd == "deactivate" || cmd == "reactivate" ||
       cmd == "orphan") &&
      (argc == 2 || (argc == 3 && cmd == "network-save"))) {
    return NetworkCommand(cmd, argc, argv);
  }
  if (cmd == "connect" && (argc == 3 || argc == 4)) return Connect(argv[2], argc == 4 ? argv[3] : nullptr);
  if ((cmd == "helper" && argc >= 3) || (cmd == "broker" && argc == 2)) {
    auto path = macos::helperPath();
    if (!path.ok()) return Print(path.error().Message());
    tavmin::sim::Command c;
    c.path = *path;
    if (cmd == "broker") {
      c.args = {"execution-broker"};
    } else {
      c.args.assign(argv + 2, argv + argc);
    }
    c.fds[0] = tavmin::sim::Descriptor::Parent(0);
    c.fds[1] = tavmin::sim::Descriptor::Parent(1);
    c.fds[2] = tavmin::sim::Descriptor::Parent(2);
    auto out = tavmin::sim::Run({}, c);
    if (!out.ok()) return Print(out.error().Message());
    return out->status.signaled ? 128 + out->status.value : out->status.value;
  }
  std::fputs("usage: tavmind-testdriver gate privileged|service | installed | helper-path | helper ARGS... | access FENCE LOCK WATCH | broker | inspect NAME | accounts [privileged] | audit | lease | network-status | network-save [MS] | deactivate | reactivate | orphan | connect PATH [LINE] | doctor | remove-installation | serve-network\n", stderr);
  return 64;
}

int main(int argc, char** argv) { return Dispatch(argc, argv); }
