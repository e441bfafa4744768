/*
 * Exercises the client calls against several kinds of peer: a real Server on a thread, a
 * socketpair that plays back fixed bytes, a bare listener that only counts connections, and helper
 * processes under another uid. The fixture supplies the state directory and the first two peers.
 * Its tests need root and are skipped otherwise. Handlers often capture a local answer by
 * reference, so a test changes that variable between calls instead of starting another server.
 */
#include "localcontrol/client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "localcontrol/endpoint.h"
#include "localcontrol/server.h"
#include "sim/subprocess.h"
#include "testing/fake_root.h"

namespace tavmin::localcontrol {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(NewRequestTest, SixteenRandomBytesInLowerHex) {
  auto a = newRequest("status");
  auto b = newRequest("status");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->Valid());
  EXPECT_EQ(a->request_id.size(), 32u);
  EXPECT_EQ(a->request_id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // With 128 random bits a chance match is out of the question, so equal ids would mean the bytes
  // are not drawn anew for each request.
  EXPECT_NE(a->request_id, b->request_id);
}

// Holds one state directory and at most one running server per test. Serve starts the server and
// TearDown stops it; Scripted needs no server at all.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the socket folders are root's";
    state_ = root_.Path("/Library/Application Support/Quorvane/Tavmin");
    fs::create_directories(state_);
    // Sets the mode exactly, whatever the umask left of it when the directory was created.
    ASSERT_EQ(::chmod(state_.c_str(), 0700), 0);
  }
  void TearDown() override {
    cancel_();
    // The cancel has to come first, since the join waits for Run to return; the server is closed
    // only once its thread has ended. A test that never called Serve has neither thread nor
    // server, hence the two checks.
    if (runner_.joinable()) runner_.join();
    if (server_) server_->Close();
  }

  void Serve(Handler handler, bool status, Server::PeerCheck check = nullptr) {
    auto s = status ? NewStatusServer(state_, std::move(handler)) : NewServer(state_, std::move(handler));
    // A failed assertion leaves Serve but not the test that called it.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    if (check) server_->SetMacActionPeer(std::move(check));
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    // The peer check and ctx_ are in place before the thread starts, because the thread uses both
    // server_ and ctx_ through this.
    runner_ = std::jthread([this] { static_cast<void>(server_->Run(ctx_)); });
  }

  // A socket that answers one connection with the given bytes after reading its request line.
  Connect Scripted(std::string reply) {
    // pair[0] becomes the client's connection and pair[1] belongs to the answering thread, which
    // closes it after the reply so that the client sees the end of the stream.
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    answer_ = std::jthread([fd = pair[1], reply = std::move(reply), this] {
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) seen_.assign(buf, static_cast<size_t>(n));
      // MSG_NOSIGNAL turns a client that has hung up into an error return instead of a SIGPIPE
      // that would end the test program. The added mark then makes the comparison of seen_ fail.
      if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) seen_ += "(send failed)";
      ::close(fd);
    });
    return [fd = pair[0]](const base::Context&) -> base::Result<base::UniqueFd> {
      // Only the client's end becomes non-blocking. The thread's end still blocks, so a large
      // reply waits for room in the socket buffer.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
      // Ownership of the descriptor passes to the caller here, so the returned Connect is good for
      // one call.
      return base::UniqueFd(fd);
    };
  }

  testing::FakeRoot root_;
  std::string state_;
  std::unique_ptr<Server> server_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread runner_;
  std::jthread answer_;
  // Written by the answer_ thread; read it only after joining that thread.
  std::string seen_;
};

TEST_F(ClientTest, CallsOverBothSockets) {
  Serve(
      [](const base::Context&, const Actor& actor, const Request& r) {
        Response resp;
        resp.status = r.operation == "doctor" ? "unchanged" : "completed";
        resp.data.text = R"({"who":")" + actor.id + "\"}";
        return resp;
      },
      false);
  // "unchanged" reaches the caller as it was sent, since Call does not judge the status. The actor
  // is "uid:0" because the test itself runs as root.
  auto r = Call({}, state_, "doctor");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, "unchanged");
  EXPECT_EQ(r->data.text, R"({"who":"uid:0"})");
  // Both are refused by the client's own Valid check; the handler above would have answered
  // "completed".
  EXPECT_EQ(Call({}, state_, "mac_setup").error().Message(), "invalid_local_request");
  EXPECT_EQ(Call({}, state_, "nonsense").error().Message(), "invalid_local_request");

  // Nobody on the status socket: unavailable, with the cause kept.
  auto missing = CallStatus({}, state_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(failure::Is(missing.error(), ErrUnavailable));
  EXPECT_EQ(failure::Of(missing.error()).text(), "local_control_unavailable");
  // Only the control socket is served, so the path of the status socket does not exist.
  EXPECT_TRUE(base::IsErrno(missing.error(), ENOENT)) << missing.error().Message();
  EXPECT_TRUE(missing.error().Message().starts_with("local_control_unavailable\n"));
}

TEST_F(ClientTest, RepliesThatBreakTheProtocol) {
  auto request = newRequest("status");
  ASSERT_TRUE(request.ok());
  const std::string id = request->request_id;
  const std::string head = R"({"version":"1.0","request_id":")";
  struct Case {
    std::string reply;
    std::string code;  // empty: accepted
  };
  // Each refused reply departs from an acceptable one in a single way. The sixth lacks its
  // newline, so the stream ends inside the frame. The seventh has an unknown field, and "?" asks
  // only for some error. The last is valid JSON, since trailing spaces are allowed, but 262144 of
  // them push the line over the response limit.
  const std::vector<Case> cases = {
      {head + id + R"(","status":"failed","code":"x"})" "\n", ""},
      {head + id + R"(","status":"cancelled","data":[1]})" "\n", ""},
      {head + "ffffffffffffffffffffffffffffffff" + R"(","status":"completed"})" "\n", "local_response_mismatch"},
      {R"({"version":"2.0","request_id":")" + id + R"(","status":"completed"})" "\n", "local_response_mismatch"},
      {head + id + R"(","status":"pending"})" "\n", "invalid_local_response"},
      {head + id + R"(","status":"completed"})", "invalid_local_frame"},
      {head + id + R"(","status":"completed","more":1})" "\n", "?"},
      {head + id + R"(","status":"completed"})" + std::string(262144, ' ') + "\n", "invalid_local_frame"},
  };
  for (const Case& c : cases) {
    auto r = exchange({}, *request, Scripted(c.reply));
    // The join makes the thread's write to seen_ visible to the comparison below and leaves
    // answer_ free for the next case.
    answer_.join();
    EXPECT_EQ(seen_, strictjson::Marshal(*request) + "\n");
    if (c.code.empty()) {
      EXPECT_TRUE(r.ok()) << c.reply << ": " << r.error().Message();
    } else if (c.code == "?") {
      EXPECT_FALSE(r.ok()) << c.reply;
    } else {
      ASSERT_FALSE(r.ok()) << c.reply;
      EXPECT_EQ(r.error().Message(), c.code) << c.reply;
    }
  }
}

TEST_F(ClientTest, ActivateMacRuntimeSucceedsOnlyWhenItActed) {
  std::string status = "failed";
  // The last argument replaces the server's peer check with one that accepts every caller, so the
  // status is the only thing that varies between the four calls.
  Serve(
      [&](const base::Context&, const Actor&, const Request&) {
        Response r;
        r.status = status;
        return r;
      },
      true, [](int) { return true; });
  EXPECT_TRUE(failure::Is(ActivateMacRuntime({}, state_), ErrUnavailable));
  status = "completed";
  EXPECT_TRUE(ActivateMacRuntime({}, state_).ok());
  status = "unchanged";
  EXPECT_TRUE(ActivateMacRuntime({}, state_).ok());
  status = "cancelled";
  EXPECT_TRUE(failure::Is(ActivateMacRuntime({}, state_), ErrUnavailable));
}

TEST_F(ClientTest, PairingStatusIsZeroOnEveryFailure) {
  EXPECT_FALSE(PairingStatus({}, state_).answered);  // nobody listens
  Response answer;
  Serve([&](const base::Context&, const Actor&, const Request&) { return answer; }, true);
  answer.status = "failed";
  EXPECT_FALSE(PairingStatus({}, state_).answered);
  answer.status = "completed";
  // A string where the record has a bool fails to decode, and so does the array below in place of
  // an object. Either way a "completed" reply yields the zero state.
  answer.data.text = R"({"needs_setup":"yes"})";
  EXPECT_FALSE(PairingStatus({}, state_).answered);
  answer.data.text = R"([true])";
  EXPECT_FALSE(PairingStatus({}, state_).answered);

  answer.code = "enrollment_revoked";
  // The unknown field is ignored in lenient mode, so a newer daemon can add fields without
  // breaking this client. The recovery value comes from the reply's code, not from this record.
  answer.data.text = R"({"needs_setup":true,"from_a_later_daemon":1})";
  PairingState s = PairingStatus({}, state_);
  EXPECT_TRUE(s.answered);
  EXPECT_TRUE(s.needs_setup);
  EXPECT_EQ(s.recovery, "enrollment_revoked");
  // No text at all still counts as answered, with needs_setup at its default of false.
  answer.data.text.clear();
  s = PairingStatus({}, state_);
  EXPECT_TRUE(s.answered);
  EXPECT_FALSE(s.needs_setup);
}

// Requests the rules refuse never reach a socket: a plain listener in the status socket's place
// sees no connection for them, and one for a request that passes.
TEST_F(ClientTest, MacActionsTheRulesRefuseAreNeverSent) {
  auto path = statusEndpoint(state_);
  ASSERT_TRUE(path.ok());
  fs::create_directories(fs::path(*path).parent_path());
  // Non-blocking, so that the accept loop below ends when the queue is empty instead of waiting
  // for another client.
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  struct ::sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // Strictly less, which leaves a zero byte after the path in the zeroed address.
  ASSERT_LT(path->size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path->data(), path->size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const struct ::sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 16), 0);
  // Counts the connections waiting in the backlog and closes each one, so a later count starts
  // from zero. A client's connect succeeds before anyone accepts it, which is why counting
  // afterwards misses none.
  auto connections = [&] {
    int n = 0;
    for (base::UniqueFd c; (c = base::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))).get() >= 0;) ++n;
    return n;
  };

  const std::vector<uint8_t> form(32, 7);
  struct Case {
    const char* name;
    std::string operation;
    std::string endpoint;
    std::vector<uint8_t> authorization;
    bool erase;
  };
  // Each row breaks one rule: "/" and 128 letters make an endpoint of 129 bytes, one over the
  // limit, and 65 bytes of authorization are one over 64. The last two rows fail on the operation
  // alone.
  const std::vector<Case> refused = {
      {"setup with erase", "mac_setup", "/tmp/w/s", form, true},
      {"approval with erase", "mac_approve_setup", "/x", form, true},
      {"endpoint of 129 bytes", "mac_uninstall", "/" + std::string(128, 'e'), form, false},
      {"no endpoint", "mac_uninstall", "", form, false},
      {"authorization of 65 bytes", "mac_uninstall", "/tmp/w/s", std::vector<uint8_t>(65, 1), false},
      {"not an administrator action", "status", "/tmp/w/s", form, false},
      {"runtime activation", "mac_activate_runtime", "/tmp/w/s", form, false},
  };
  // Bounds the wait if a row were sent after all, as this listener never replies.
  const auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
  for (const Case& c : refused) {
    auto r = CallMacAction(ctx, state_, c.operation, c.endpoint, c.authorization, true, c.erase);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), "invalid_local_request") << c.name;
  }
  EXPECT_EQ(connections(), 0);

  // At the limits the request goes out (and finds nobody answering here).
  const auto [brief, end] = base::WithTimeout(base::Context::Background(), 200ms);
  // "/" and 127 letters make exactly 128 bytes, and the authorization has exactly 64. The result
  // is dropped because the exchange can only fail here; the connection is what counts.
  static_cast<void>(CallMacAction(brief, state_, "mac_uninstall", "/" + std::string(127, 'e'),
                                  std::vector<uint8_t>(64, 1), false, true));
  EXPECT_EQ(connections(), 1);
}

TEST_F(ClientTest, NetworkDeactivationIsConfirmedOnlyWhenCompleted) {
  Response answer;
  Serve([&](const base::Context&, const Actor&, const Request& r) {
    EXPECT_EQ(r.operation, "network_deactivation_status");
    return answer;
  }, true);
  answer.status = "completed";
  EXPECT_TRUE(ConfirmNetworkDeactivation({}, state_).ok());
  // The code in the reply does not reach the caller, who sees the same error for any status but
  // "completed".
  answer = Failed("uninstall_required");
  EXPECT_EQ(ConfirmNetworkDeactivation({}, state_).Message(), "local_control_unauthorized");
  answer.status = "unchanged";
  answer.code.clear();
  EXPECT_EQ(ConfirmNetworkDeactivation({}, state_).Message(), "local_control_unauthorized");
  server_->Close();
  // With the server gone the error is the one from exchange, so a caller can tell an absent daemon
  // from one that did not confirm. TearDown closes the server again, so Close must bear a second
  // call.
  EXPECT_TRUE(failure::Is(ConfirmNetworkDeactivation({}, state_), ErrUnavailable));
}

// The server's uid decides whom a client talks to: a daemon of uid 4501 serves its own user, never
// root's root-only operations.
TEST_F(ClientTest, TheServerMustBeRootOrTheCallersOwnUser) {
  if (!testing::TestAccount("tvmtest1") || !testing::TestAccount("tvmtest2")) GTEST_SKIP() << "test accounts missing";
  const std::string dir = root_.Path("/Users/tvmtest1");
  fs::create_directories(dir);
  // The directory belongs to the daemon's uid, as a user's own state directory would, and mode
  // 0700 shuts out other ordinary users.
  ASSERT_EQ(::chown(dir.c_str(), 4501, 4501), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  std::vector<sim::Subprocess> daemons;
  std::vector<base::UniqueFd> outputs;
  // One process for each socket, so that the calls below are refused for the server's uid and not
  // for want of a listener.
  for (const char* kind : {"control", "status"}) {
    sim::Command c;
    c.path = TAVMIN_TESTPEER;
    c.args = {"serve", root_.path(), dir, kind};
    c.uid = 4501;
    c.gid = 4501;
    auto p = sim::Subprocess::Start(c);
    ASSERT_TRUE(p.ok());
    daemons.push_back(std::move(*p));
    // It says so once its socket listens.
    outputs.push_back(daemons.back().TakePipe(1));
    // Read byte by byte up to the newline. A daemon that dies early ends the loop too, and the
    // comparison then fails instead of hanging.
    std::string line;
    char ch;
    while (::read(outputs.back().get(), &ch, 1) == 1 && ch != '\n') line.push_back(ch);
    ASSERT_EQ(line, "serving") << kind;
  }

  // Root asks: the server is neither root nor root's own user.
  EXPECT_TRUE(failure::Is(ActivateMacRuntime({}, dir), ErrUnauthorized));
  // "status" is not a root-only operation, yet it is refused as well: 4501 is neither 0 nor the
  // caller's uid, which is 0.
  EXPECT_TRUE(failure::Is(CallStatus({}, dir).error(), ErrUnauthorized));
  EXPECT_FALSE(PairingStatus({}, dir).answered);
  EXPECT_TRUE(failure::Is(ConfirmNetworkDeactivation({}, dir), ErrUnauthorized));

  // Runs the client in a process of its own under the given uid, because exchange compares the
  // server with the effective uid of the process it runs in.
  auto as = [&](uid_t uid, const std::string& op) {
    sim::Command c;
    c.path = TAVMIN_TESTPEER;
    c.args = {"call", root_.path(), dir, op};
    c.uid = uid;
    c.gid = uid;
    auto out = sim::Run(base::Context::Background(), c);
    return out.ok() ? out->out : out.error().Message();
  };
  // Here caller and server are both 4501, which is enough for the first two operations; the next
  // two accept no server but root's.
  EXPECT_EQ(as(4501, "status-socket"), "completed ");
  EXPECT_EQ(as(4501, "doctor"), "completed ");
  EXPECT_EQ(as(4501, "activate"), "local_control_unauthorized");
  EXPECT_EQ(as(4501, "network_deactivation_status"), "local_control_unauthorized");
  // Another user reaches the status socket but the server is not theirs either.
  EXPECT_EQ(as(4502, "status-socket"), "local_control_unauthorized");
}

}  // namespace
}  // namespace tavmin::localcontrol
