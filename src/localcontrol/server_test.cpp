/*
 * These tests drive the local control server over real Unix sockets, in root's simulated file tree
 * and, where its five-second deadline matters, on a clock the test advances. ServerTest runs one
 * server on a thread of its own and looks at what clients read back, which handler calls happened
 * and what Run returned. Later tests start a helper program so that the peer is another executable
 * or another user, and AdmissionTest checks a whole table of sockets, peers and operations. An
 * empty string read by a client means that the server closed without a reply.
 */
#include "localcontrol/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "sim/root.h"
#include "sim/subprocess.h"
#include "testing/fake_clock.h"
#include "testing/fake_root.h"
#include "testing/signer.h"

namespace tavmin::localcontrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The id goes into each request built by Line, and the expected replies repeat it, so both sides
// must use this one constant.
const std::string kId = "00112233445566778899aabbccddeeff";

// The extra text is pasted unescaped before the closing brace, so it must bring its own leading
// comma, as in ,"endpoint":"/e". That also lets a test build a line with a duplicate or unknown
// key. No newline is added: callers append it, or leave it out on purpose.
std::string Line(std::string_view op, std::string_view extra = "") {
  return R"({"version":"1.0","request_id":")" + kId + R"(","operation":")" + std::string(op) + "\"" +
         std::string(extra) + "}";
}

// A connected client socket, or -1.
base::UniqueFd Dial(const std::string& path) {
  // A failed dial becomes an empty descriptor, whose get() is -1, so a test can expect a refused
  // connection as easily as a successful one.
  auto fd = dialPath(base::Context::Background(), path);
  return fd.ok() ? std::move(*fd) : base::UniqueFd();
}

// Everything the server sends until it closes, waiting at most 30 s; "timeout" if it never closes.
std::string ReadAll(int fd) {
  std::string out;
  // The limit is real time, not the fake clock, because it guards against a server that never
  // closes. It covers the whole reply: each round polls only for what is left of the 30 s.
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    struct ::pollfd p = {fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return out + "timeout";
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Nothing to read yet is not the end: go round again, still under the same deadline.
    if (n < 0 && errno == EAGAIN) continue;
    // An orderly end and a receive error both count as the server having closed. Linux reports a
    // reset when a Unix socket is closed with unread bytes in it, which can happen when a request
    // is refused before it is read in full.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Ask(const std::string& path, const std::string& bytes) {
  base::UniqueFd fd = Dial(path);
  if (fd.get() < 0) return "dial failed";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the whole test program.
  if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return "send failed";
  }
  return ReadAll(fd.get());
}

// The fixture owns one server and the thread that runs it. The server is declared before the
// thread, and Stop joins the thread before the server is closed or destroyed, so Run never
// outlives the object it works on.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folders are root's";
    state_ = root_.Path("/Library/Application Support/Quorvane/Tavmin");
    fs::create_directories(state_);
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  }
  void TearDown() override { Stop(); }

  void Start(Handler handler, bool status = false) {
    // Both kinds of server take their deadlines from the fake clock, so a request can time out
    // only when a test advances it.
    auto s = status ? NewStatusServer(state_, std::move(handler), {.clock = &clock_})
                    : NewServer(state_, std::move(handler), {.clock = &clock_});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // The context is assigned before the thread starts because the thread reads it. The error is
    // written by that thread, so a test may look at it only after joining the runner.
    runner_ = std::jthread([this] { run_error_ = server_->Run(ctx_); });
  }
  void Stop() {
    // Cancelling comes first, or the join would wait for a Run that has no reason to return. A
    // test may already have joined the thread or closed the server, hence the joinable check and
    // the reliance on Close being repeatable.
    cancel_();
    if (runner_.joinable()) runner_.join();
    if (server_) server_->Close();
  }

  testing::FakeRoot root_;
  testing::FakeClock clock_;
  std::string state_;
  std::unique_ptr<Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  base::Error run_error_;
};

Response Completed(std::string data = "") {
  Response r;
  r.status = kCompleted;
  r.data.text = std::move(data);
  return r;
}

TEST_F(ServerTest, AnswersWithTheRequestsIdAndVersion) {
  std::mutex mu;
  std::vector<Actor> actors;
  Start([&](const base::Context& ctx, const Actor& actor, const Request& request) {
    std::lock_guard lock(mu);
    actors.push_back(actor);
    // The comparison can be exact because the fake clock has not moved since the connection was
    // accepted: the handler still has the full five seconds.
    EXPECT_EQ(ctx.Remaining(), base::nanoseconds(5s));
    Response r = Completed(R"({"operation":")" + request.operation + "\"}");
    // The handler sets a wrong version and id on purpose. The reply expected below carries the
    // request's own values, which shows that the server overwrites whatever a handler puts there.
    r.version = "9.9";
    r.request_id = "ffffffffffffffffffffffffffffffff";
    return r;
  });
  EXPECT_EQ(Ask(server_->path(), Line("doctor") + "\n"),
            R"({"version":"1.0","request_id":")" + kId +
                R"(","status":"completed","data":{"operation":"doctor"}})" "\n");
  // The handler filled the list on a connection task, so it is read under the same mutex.
  std::lock_guard lock(mu);
  ASSERT_EQ(actors.size(), 1u);
  EXPECT_EQ(actors[0], (Actor{"uid:0", true}));
}

TEST_F(ServerTest, BadRequestsEndTheConnectionWithoutAReply) {
  std::atomic<int> handled{0};
  Start([&](const base::Context&, const Actor&, const Request&) {
    ++handled;
    return Completed();
  });
  const std::string setup = R"(,"endpoint":"/e")";
  // A line of exactly 4,096 bytes with its newline is read; one more byte is not.
  std::string padded = Line("status");
  // The bare line is 86 bytes, so 4,009 spaces go in just before the closing brace, where JSON
  // allows whitespace. That makes 4,095 bytes, and the newline brings it to 4,096.
  padded.insert(padded.size() - 1, std::string(4095 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 4095u);
  EXPECT_NE(Ask(server_->path(), padded + "\n"), "");
  EXPECT_EQ(handled.load(), 1);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"4,097 bytes", padded + " \n"},
      {"unknown key", Line("status", R"(,"extra":true)") + "\n"},
      {"duplicate key", Line("status", R"(,"operation":"status")") + "\n"},
      {"version 1.1", R"({"version":"1.1","request_id":")" + kId + R"(","operation":"status"})" "\n"},
      {"status with endpoint", Line("status", setup) + "\n"},
      {"mac_setup with erase_data", Line("mac_setup", setup + R"(,"erase_data":true)") + "\n"},
      {"129-byte endpoint", Line("mac_uninstall", R"(,"endpoint":")" + std::string(129, 'e') + "\"") + "\n"},
      {"no newline", Line("status")},
      {"not JSON", "status\n"},
      {"trailing data", Line("status") + " {}\n"},
  };
  for (const auto& [name, bytes] : cases) {
    base::UniqueFd fd = Dial(server_->path());
    ASSERT_EQ(::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    // The request is complete JSON but lacks its newline, so the server would go on waiting. The
    // fake clock never reaches the deadline here; shutting down the write side is what tells the
    // server that no more bytes will come.
    if (name == "no newline") ::shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(ReadAll(fd.get()), "") << name;
  }
  // The count is still the one from the padded request above, so none of the bad lines reached the
  // handler.
  EXPECT_EQ(handled.load(), 1);
}

TEST_F(ServerTest, ASilentClientIsDroppedAfterFiveSeconds) {
  Start([](const base::Context&, const Actor&, const Request&) { return Completed(); });
  base::UniqueFd fd = Dial(server_->path());
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::send(fd.get(), "{", 1, MSG_NOSIGNAL), 1);
  // Wait until the server has set its deadline on the fake clock. Advancing earlier would start
  // the five seconds from a later moment, and the two steps of 4,999 ms and 1 ms would no longer
  // add up to it.
  clock_.AwaitTimers(1);
  clock_.Advance(4999ms);
  struct ::pollfd p = {fd.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 50), 0);  // still waiting for the line
  clock_.Advance(1ms);
  EXPECT_EQ(ReadAll(fd.get()), "");
}

TEST_F(ServerTest, TooLargeAResponseIsNotSent) {
  Start([](const base::Context&, const Actor&, const Request& r) {
    // The two sizes lie on either side of the limit once the reply is wrapped. For doctor, 262,000
    // characters, two quotes and 95 bytes of envelope and newline make 262,097 bytes, which is
    // sent. For status the data alone is 262,146 bytes, and the client gets nothing although the
    // handler completed.
    return Completed("\"" + std::string(r.operation == "status" ? 262144 : 262000, 'x') + "\"");
  });
  EXPECT_EQ(Ask(server_->path(), Line("status") + "\n"), "");
  const std::string near = Ask(server_->path(), Line("doctor") + "\n");
  EXPECT_GT(near.size(), 262000u);
  EXPECT_EQ(near.back(), '\n');
}

TEST_F(ServerTest, ANinthClientIsClosedAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int waiting = 0;
  bool release = false;
  Start([&](const base::Context&, const Actor&, const Request&) {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    // Waiting gives up the mutex, so the other handlers can get in and be counted while this one
    // keeps its connection open.
    cv.wait(lock, [&] { return release; });
    return Completed();
  });
  std::vector<base::UniqueFd> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(Dial(server_->path()));
    const std::string line = Line("status") + "\n";
    ASSERT_EQ(::send(eight.back().get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  {
    std::unique_lock lock(mu);
    // The ninth client must not dial until all eight are inside the handler; before that the
    // server might not yet have accepted them all.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return waiting == 8; }));
  }
  {
    // The server may close the ninth before its request is even written: the write then finds
    // the connection gone, and what the client reads is still the end without a reply.
    base::UniqueFd ninth = Dial(server_->path());
    ASSERT_GE(ninth.get(), 0);
    const std::string line = Line("status") + "\n";
    const ssize_t n = ::send(ninth.get(), line.data(), line.size(), MSG_NOSIGNAL);
    // Keep errno at once, since the calls made by the checks below may change it.
    const int send_errno = errno;
    EXPECT_TRUE(n == static_cast<ssize_t>(line.size()) || (n < 0 && (send_errno == EPIPE || send_errno == ECONNRESET)))
        << "send: " << n << ", " << std::strerror(send_errno);
    EXPECT_EQ(ReadAll(ninth.get()), "");
  }
  {
    std::lock_guard lock(mu);
    // The flag stays true, so the handler for the last client of this test returns without
    // waiting.
    release = true;
  }
  cv.notify_all();
  for (auto& fd : eight) EXPECT_NE(ReadAll(fd.get()), "");
  // The ninth request never reached the handler, or the count would be nine.
  EXPECT_EQ(waiting, 8);
  // Slots come back: the next client is served.
  EXPECT_NE(Ask(server_->path(), Line("status") + "\n"), "");
}

TEST_F(ServerTest, CancelEndsOpenConnectionsAndRunWaitsForThem) {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  Start([&](const base::Context& ctx, const Actor&, const Request&) {
    ++started;
    // The context's descriptor becomes readable when the context ends, so the handler sits here
    // without a time limit until the test cancels.
    struct ::pollfd p = {ctx.WaitFd(), POLLIN, 0};
    ::poll(&p, 1, -1);
    std::this_thread::sleep_for(20ms);  // a handler that is slow to notice
    ++ended;
    return Completed();
  });
  std::vector<base::UniqueFd> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(Dial(server_->path()));
    const std::string line = Line("status") + "\n";
    ASSERT_EQ(::send(clients.back().get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
  }
  while (started < 2) std::this_thread::sleep_for(1ms);
  const std::string path = server_->path();
  cancel_();
  runner_.join();
  EXPECT_TRUE(base::Is(run_error_, base::Canceled())) << run_error_.Message();
  // The count goes up only after each handler's extra sleep, so finding both here right after the
  // join proves that Run waited for them.
  EXPECT_EQ(ended.load(), 2);
  // Both handlers returned a completed response, yet the clients read nothing: once the context
  // has ended, no reply is sent.
  for (auto& fd : clients) EXPECT_EQ(ReadAll(fd.get()), "");
  // The socket stays until Close, refusing; Close releases it once.
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
  EXPECT_EQ(Dial(path).get(), -1);
  server_->Close();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  server_->Close();
  // The socket can be claimed again at once.
  auto again = NewServer(state_, [](const base::Context&, const Actor&, const Request&) { return Completed(); });
  EXPECT_TRUE(again.ok()) << again.error().Message();
}

TEST_F(ServerTest, CloseStopsARunningServer) {
  Start([](const base::Context&, const Actor&, const Request&) { return Completed(); });
  // A served request proves that Run is already accepting, so the Close that follows interrupts a
  // running server and not one that has yet to start.
  EXPECT_NE(Ask(server_->path(), Line("status") + "\n"), "");
  server_->Close();
  runner_.join();
  EXPECT_TRUE(run_error_) << "Run returns the accept error";
  EXPECT_FALSE(base::Is(run_error_, base::Canceled()));
  server_->Close();
}

TEST_F(ServerTest, MissingHandler) {
  auto s = NewServer(state_, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "invalid_local_handler");
  EXPECT_EQ(NewStatusServer(state_, nullptr).error().Message(), "invalid_local_handler");
}

// The desktop application's check: only the signed application of our team passes.
TEST_F(ServerTest, SignedApplicationPeer) {
  testing::Signer signer;
  signer.InstallAnchor(root_);
  // The application and a copy signed by another team where the application is installed; the
  // others where nothing of ours is.
  const std::map<std::string, std::string> programs = {{"app", std::string(sim::kInstalledHelper)},
                                                       {"other-team", std::string(sim::kApplicationsExecutable)},
                                                       {"other-id", "/usr/local/bin/other-id"},
                                                       {"unsigned", "/usr/local/bin/unsigned"}};
  // The same helper binary goes to all four paths, so the programs differ only in where they lie
  // and how they are signed.
  for (const auto& [name, path] : programs) root_.Install(TAVMIN_TESTPEER, path, 0755);
  signer.Sign(root_.Path(programs.at("app")), "com.quorvane.tavmin.macos", "QJ4RT7WK2M");
  signer.Sign(root_.Path(programs.at("other-team")), "com.quorvane.tavmin.macos", "ZZ9ZZ9ZZ9Z");
  signer.Sign(root_.Path(programs.at("other-id")), "com.quorvane.tavmin.other", "QJ4RT7WK2M");
  std::atomic<int> handled{0};
  auto s = NewStatusServer(state_, [&](const base::Context&, const Actor&, const Request&) {
    ++handled;
    return Completed();
  });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  server_ = std::move(*s);
  // The check has to be in place before Run starts, which is why this test builds its server by
  // hand instead of calling Start.
  server_->SetMacActionPeer(signedTavminPeer);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  runner_ = std::jthread([this] { run_error_ = server_->Run(ctx_); });

  const std::string line = Line("mac_setup", R"(,"endpoint":"/e")");
  for (const auto& [program, want] : std::vector<std::pair<std::string, std::string>>{
           {"app", R"("status":"completed")"},
           {"other-team", R"("code":"administrator_required")"},
           {"other-id", R"("code":"administrator_required")"},
           {"unsigned", R"("code":"administrator_required")"}}) {
    // No uid is set for any of the four programs, so the different answers come from the program
    // and its signature, not from the user. Being root is not enough here.
    sim::Command c;
    c.path = root_.Path(programs.at(program));
    c.args = {"ask", server_->path(), line};
    auto out = sim::Run(base::Context::Background(), c);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_NE(out->out.find(want), std::string::npos) << program << ": " << out->out;
  }
  EXPECT_EQ(handled.load(), 1);
  // A connection that is not a Unix stream is never the application.
  base::UniqueFd dgram(::socket(AF_UNIX, SOCK_DGRAM, 0));
  EXPECT_FALSE(signedTavminPeer(dgram.get()));
}

// A program of tvmtest1 that connects, forks a child to keep the connection and then replaces
// itself by the signed application is not the application: the child speaks for it.
TEST_F(ServerTest, AProgramThatBecomesTheApplicationAfterConnectingIsNotIt) {
  const auto uid = testing::TestAccount("tvmtest1");
  if (!uid) GTEST_SKIP() << "tvmtest1 is missing";
  testing::Signer signer;
  signer.InstallAnchor(root_);
  root_.Install(TAVMIN_TESTPEER, sim::kInstalledHelper, 0755);
  const std::string app = root_.Path(sim::kInstalledHelper);
  signer.Sign(app, "com.quorvane.tavmin.macos", "QJ4RT7WK2M");
  const std::string home = root_.Path("/Users/tvmtest1");
  fs::create_directories(home);
  const std::string program = home + "/handoff";
  fs::copy_file(TAVMIN_TESTPEER, program);
  ASSERT_EQ(::chown(program.c_str(), *uid, *uid), 0);
  // The first argument is the program and the rest are its arguments. Standard input is a pipe so
  // that a program told to wait stays alive until the pipe is closed; standard error is a pipe for
  // the "handed" message.
  auto run = [&](std::vector<std::string> args) {
    sim::Command c;
    c.path = args.front();
    c.args.assign(args.begin() + 1, args.end());
    c.uid = *uid;
    c.gid = *uid;
    c.fds[0] = sim::Descriptor::Pipe();
    c.fds[2] = sim::Descriptor::Pipe();
    auto p = sim::Subprocess::Start(c);
    EXPECT_TRUE(p.ok()) << p.error().Message();
    return std::move(*p);
  };
  auto await_handed = [](sim::Subprocess& p) {
    base::UniqueFd err = p.TakePipe(2);
    std::string said;
    char buf[64];
    struct ::pollfd pfd = {err.get(), POLLIN, 0};
    // The helper's child says "handed" only after a close-on-exec pipe has closed, that is, once
    // its parent has become the other program. The text may arrive in pieces, so it is collected
    // until the whole word is there.
    while (said.find("handed\n") == std::string::npos && ::poll(&pfd, 1, 10000) == 1) {
      const ssize_t n = ::read(err.get(), buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    EXPECT_NE(said.find("handed\n"), std::string::npos) << said;
  };

  // Judged once the exec is done, as a check slower than the program would judge it: the pid that
  // connected now runs the application, but the child holding the connection does not.
  const std::string path = root_.Path("/private/tmp/handoff.sock");
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path is copied without its terminating zero; the zero-initialised address supplies it.
  std::memcpy(addr.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr), 0);
  // Connecting to a Unix socket needs write permission on it, and the peers here run as tvmtest1,
  // not as root.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  {
    // The empty line makes the child hold the connection without sending anything. What follows is
    // the program to become and its argument, so the application ends up running its wait command.
    sim::Subprocess handoff = run({program, "handoff", path, "", app, "wait"});
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(conn.get(), 0);
    await_handed(handoff);
    EXPECT_EQ(tavmin_signed_peer(conn.get()), 0);
  }
  {
    // The application itself on the same socket passes.
    sim::Subprocess genuine = run({app, "ask", path, "x"});
    base::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(conn.get(), 0);
    EXPECT_EQ(tavmin_signed_peer(conn.get()), 1);
  }

  // On the status socket the administrator action is refused however the race falls.
  std::atomic<int> handled{0};
  auto s = NewStatusServer(state_, [&](const base::Context&, const Actor&, const Request&) {
    ++handled;
    return Completed();
  });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  server_ = std::move(*s);
  server_->SetMacActionPeer(signedTavminPeer);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  runner_ = std::jthread([this] { run_error_ = server_->Run(ctx_); });
  sim::Subprocess handoff = run({program, "handoff", server_->path(), Line("mac_setup", R"(,"endpoint":"/e")"), app, "wait"});
  base::UniqueFd input = handoff.TakePipe(0);  // the application waits until it is closed
  auto [wait_ctx, cancel_wait] = base::WithTimeout(base::Context::Background(), 10s);
  // The child prints the reply; the application waits on its input.
  await_handed(handoff);
  std::string reply;
  {
    base::UniqueFd out = handoff.TakePipe(1);
    // The application shares standard output with the child. Unless its input is closed first, it
    // would keep that pipe open and the loop below would see no end, only the 10 s poll timeout.
    input.reset();
    char buf[512];
    struct ::pollfd pfd = {out.get(), POLLIN, 0};
    while (::poll(&pfd, 1, 10000) == 1) {
      const ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_NE(reply.find(R"("code":"administrator_required")"), std::string::npos) << reply;
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(handoff.Wait(wait_ctx).ok());
}

// Peers of four kinds ask the ten operations of three servers: a daemon serving as uid 4501 on its
// control socket, on its status socket, and on a status socket whose mac-action check passes root.
class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "peers of other uids need root";
    for (const char* name : {"tvmtest1", "tvmtest2", "tvmtest3"}) {
      if (!testing::TestAccount(name)) GTEST_SKIP() << name << " is missing";
    }
    // The expected table depends on these memberships: 4503 must count as an administrator, while
    // 4501 and 4502 must not.
    if (!administratorUID(4503) || administratorUID(4501) || administratorUID(4502)) {
      GTEST_SKIP() << "group 80 must hold tvmtest3 alone";
    }
  }

  // A folder of uid 4501 and a daemon serving it as that uid.
  std::string Serve(const std::string& name, const std::string& kind) {
    const std::string dir = root_.Path("/Users/" + name);
    fs::create_directories(dir);
    EXPECT_EQ(::chown(dir.c_str(), 4501, 4501), 0);
    EXPECT_EQ(::chmod(dir.c_str(), 0700), 0);
    sim::Command c;
    c.path = TAVMIN_TESTPEER;
    c.args = {"serve", root_.path(), dir, kind};
    c.uid = 4501;
    c.gid = 4501;
    auto p = sim::Subprocess::Start(c);
    EXPECT_TRUE(p.ok());
    daemons_.push_back(std::move(*p));
    // The helper prints this line once its socket listens, so clients can connect from here on,
    // even if they have to queue until Run accepts them.
    EXPECT_EQ(FirstLine(daemons_.back()), "serving");
    return kind == "control" ? *endpoint(dir) : *statusEndpoint(dir);
  }

  // The first line a child prints: its standard output is kept open after it, so the child never
  // blocks on a full pipe.
  std::string FirstLine(sim::Subprocess& p) {
    pipes_.push_back(p.TakePipe(1));
    // Reading one byte at a time takes nothing beyond the newline.
    std::string line;
    char ch;
    while (::read(pipes_.back().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    return line;
  }

  testing::FakeRoot root_;
  std::vector<sim::Subprocess> daemons_;
  std::vector<base::UniqueFd> pipes_;
};

TEST_F(AdmissionTest, SocketPeerAndOperation) {
  const std::vector<std::string> ops = {"status",
                                        "doctor",
                                        "pairing_status",
                                        "operator_stop",
                                        "planned_stop",
                                        "network_deactivation_status",
                                        "mac_activate_runtime",
                                        "mac_setup",
                                        "mac_approve_setup",
                                        "mac_uninstall"};
  // H: the handler answers with the peer's actor; N: no reply; A: "administrator_required";
  // S: "status_only"; U: "unsupported_capability".
  const std::map<std::string, std::map<uid_t, std::string>> want = {
      {"control", {{0, "HHHHHHHUUU"}, {4501, "HHHAAHHUUU"}, {4503, "NNNNNNNNNN"}, {4502, "NNNNNNNNNN"}}},
      {"status", {{0, "HSHSSHSUUU"}, {4501, "HSHAAHSUUU"}, {4503, "HSHSSHSUUU"}, {4502, "ASHAAHSUUU"}}},
      {"checked", {{0, "HSHSSHHHHH"}, {4501, "HSHAAHAAAA"}, {4503, "HSHSSHAAAA"}, {4502, "ASHAAHAAAA"}}},
  };
  const std::map<uid_t, std::string> actors = {{0, R"("actor":"uid:0","administrator":true)"},
                                               {4501, R"("actor":"uid:4501","administrator":false)"},
                                               {4503, R"("actor":"uid:4503","administrator":true)"},
                                               {4502, R"("actor":"uid:4502","administrator":false)"}};
  // The control and status daemons share one state directory, each on its own socket. The checked
  // daemon is a second status server, so it needs a directory of its own.
  const std::map<std::string, std::string> paths = {{"control", Serve("a", "control")},
                                                    {"status", Serve("a", "status")},
                                                    {"checked", Serve("c", "checked")}};
  // The control socket's folder keeps other users out already; opened up here, the server's own
  // rule is what refuses them.
  const std::string& control = paths.at("control");
  // Without these two changes the other users could not connect at all; the helper would print a
  // connect error, which matches none of the letters in the table.
  ASSERT_EQ(::chmod(control.substr(0, control.rfind('/')).c_str(), 0711), 0);
  ASSERT_EQ(::chmod(control.c_str(), 0666), 0);
  std::vector<std::string> lines;
  for (const std::string& op : ops) {
    // The three setup and uninstall operations are sent with an endpoint; mac_activate_runtime and
    // the others are sent without one.
    lines.push_back(Line(op, op.starts_with("mac_") && op != "mac_activate_runtime" ? R"(,"endpoint":"/e")" : ""));
  }
  for (const auto& [socket, by_peer] : want) {
    for (const auto& [uid, expected] : by_peer) {
      sim::Command c;
      c.path = TAVMIN_TESTPEER;
      c.args = {"ask", paths.at(socket)};
      // One process asks all ten operations, each on a new connection, and prints one line for
      // each in the same order.
      c.args.insert(c.args.end(), lines.begin(), lines.end());
      if (uid != 0) {
        c.uid = uid;
        c.gid = uid;
      }
      auto out = sim::Run(base::Context::Background(), c);
      ASSERT_TRUE(out.ok()) << out.error().Message();
      std::istringstream replies(out->out);
      std::string reply;
      for (size_t i = 0; i < ops.size(); ++i) {
        ASSERT_TRUE(std::getline(replies, reply)) << socket << " " << uid << ": " << out->out;
        // A reply that fits no known kind stays "?", which is in no expected string, so the check
        // fails and shows the text.
        std::string got = "?";
        if (reply == "none") {
          got = "N";
        } else if (reply.find(actors.at(uid)) != std::string::npos && reply.find(R"("status":"completed")") != std::string::npos) {
          got = "H";
        } else if (reply.find(R"("code":"administrator_required")") != std::string::npos) {
          got = "A";
        } else if (reply.find(R"("code":"status_only")") != std::string::npos) {
          got = "S";
        } else if (reply.find(R"("code":"unsupported_capability")") != std::string::npos) {
          got = "U";
        }
        // Position i of the string belongs to operation i. For uid 4501 on the control socket,
        // "HHHAAHHUUU" has A at index 3, so operator_stop must be answered with
        // "administrator_required", while root's string has H there.
        EXPECT_EQ(got, expected.substr(i, 1)) << socket << ", uid " << uid << ", " << ops[i] << ": " << reply;
      }
    }
  }
}

}  // namespace
}  // namespace tavmin::localcontrol
