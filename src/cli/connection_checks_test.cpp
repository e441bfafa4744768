#include "cli/connection_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <string>

#include "base/unique_fd.h"
#include "core/sync/pem.h"
#include "pairing/pairing.h"
#include "testing/controller/controller.h"
#include "testing/fake_clock.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;
using macos::Check;

EnvLookup Lookup(Env env) {
  return [env = std::move(env)](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

constexpr std::string_view kProbeFailed = "Check internet access and the device server certificate.";
constexpr std::string_view kProbePassed =
    "Server certificate chain and hostname verified; no enrollment requested.";

// A loopback TCP socket bound to a free port; listening or not.
struct Peer {
  Peer(int family, bool listening) {
    fd = base::UniqueFd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return;
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        (listening && ::listen(fd.get(), 4) != 0) ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      fd = base::UniqueFd();
      return;
    }
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    ok = true;
  }

  // The next connection, waiting up to 30 s; the caller's peer address family in family.
  base::UniqueFd Accept(int* family = nullptr) {
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 30'000) != 1) return base::UniqueFd();
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    base::UniqueFd conn(::accept4(fd.get(), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC));
    if (family != nullptr) *family = from.ss_family;
    return conn;
  }

  base::UniqueFd fd;
  uint16_t port = 0;
  bool ok = false;
};

class ConnectionChecks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(controller_.Start()); }

  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    testing::WriteFileOrDie(path, text);
    return path;
  }

  std::string Pin(const std::string& pem) { return *pairing::Pin(core::ReadPemBlocks(pem).blocks.at(0).bytes); }

  testing::TempDir dir_;
  testing::TestPki pki_;
  testing::TestController controller_{pki_};
  testing::FakeClock clock_;
};

TEST_F(ConnectionChecks, StopAtTheFirstFailingStep) {
  const std::string client = File("client.pem", pki_.client_ca_pem());
  const std::string server = File("server.pem", pki_.server_ca_pem());
  const std::string origin = controller_.origin();
  const Check pairing_pass{.id = "pairing_origin", .status = "pass", .action = std::string(pairing::DefaultURL)};
  const Check device_pass{.id = "device_origin", .status = "pass", .action = origin};
  const Check trust_pass{.id = "package_trust", .status = "pass",
                         .action = "Bootstrap issuer pin: " + Pin(pki_.client_ca_pem())};
  struct Row {
    const char* name;
    Env env;
    std::vector<Check> want;
  } rows[] = {
      {"an unencrypted pairing origin off the loopback",
       {{"TAVMIN_PAIRING_URL", "http://pair.example"}},
       {{.id = "pairing_origin", .status = "fail", .code = "invalid_config"}}},
      {"a controller origin with a path",
       {{"TAVMIN_CONTROLLER_URL", "https://h.example/x"}},
       {pairing_pass,
        {.id = "device_origin",
         .status = "fail",
         .code = "invalid_config",
         .action = "TAVMIN_CONTROLLER_URL must be an https origin without credentials, path, query or fragment."}}},
      {"an unreadable server trust file",
       {{"TAVMIN_CONTROLLER_URL", origin}, {"TAVMIN_SERVER_CA_FILE", dir_.Join("missing.pem")}},
       {pairing_pass, {.id = "device_origin", .status = "fail", .code = "invalid_config"}}},
      {"a client issuer file with a key",
       {{"TAVMIN_CONTROLLER_URL", origin},
        {"TAVMIN_SERVER_CA_FILE", server},
        {"TAVMIN_CLIENT_CA_FILE", File("keyed.pem", pki_.client_ca_pem() + "-----BEGIN PRIVATE KEY-----\n")}},
       {pairing_pass, device_pass, {.id = "package_trust", .status = "fail", .code = "invalid_config"}}},
      {"all four against the loopback controller",
       {{"TAVMIN_PAIRING_URL", "http://localhost:8080/"},
        {"TAVMIN_CONTROLLER_URL", origin},
        {"TAVMIN_SERVER_CA_FILE", server},
        {"TAVMIN_CLIENT_CA_FILE", client}},
       {{.id = "pairing_origin", .status = "pass", .action = "http://localhost:8080/"},
        device_pass,
        trust_pass,
        {.id = "device_tls", .status = "pass", .action = std::string(kProbePassed)}}},
      {"a server trust that did not issue the controller's certificate",
       {{"TAVMIN_CONTROLLER_URL", origin}, {"TAVMIN_SERVER_CA_FILE", client}, {"TAVMIN_CLIENT_CA_FILE", client}},
       {pairing_pass, device_pass, trust_pass,
        {.id = "device_tls", .status = "fail", .code = "server_unreachable", .action = std::string(kProbeFailed)}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(connectionChecks(base::Context::Background(), Lookup(row.env), clock_), row.want);
  }
}

TEST_F(ConnectionChecks, WithoutIssuerPinsTrustIsUnavailable) {
  if (!pairing::ProductionPins().empty()) GTEST_SKIP() << "this build carries a package issuer certificate";
  const std::string server = File("server.pem", pki_.server_ca_pem());
  auto checks = connectionChecks(base::Context::Background(),
                                 Lookup({{"TAVMIN_CONTROLLER_URL", controller_.origin()}, {"TAVMIN_SERVER_CA_FILE", server}}),
                                 clock_);
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[2], (Check{.id = "package_trust", .status = "fail", .code = "trust_unavailable"}));
}

TEST_F(ConnectionChecks, TheProbeVerifiesANameAsWellAsAnAddress) {
  auto pool = TrustPool::FromPEM(pki_.server_ca_pem());
  ASSERT_TRUE(pool);
  const std::string port = std::to_string(controller_.port());
  EXPECT_FALSE(probeDeviceTLS(base::Context::Background(), "https://localhost:" + port, &*pool, clock_));
  EXPECT_FALSE(probeDeviceTLS(base::Context::Background(), "https://127.0.0.1:" + port + "/", &*pool, clock_));
  // The system's roots know nothing of the test authority.
  EXPECT_TRUE(probeDeviceTLS(base::Context::Background(), "https://127.0.0.1:" + port, nullptr, clock_));
  EXPECT_FALSE(TrustPool::FromPEM("no certificate"));
  EXPECT_FALSE(TrustPool::FromPEM("-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n"));
}

TEST_F(ConnectionChecks, AClosedPortFailsAtOnce) {
  Peer closed(AF_INET, false);
  ASSERT_TRUE(closed.ok);
  // The fake clock never moves, so only the refusal itself can end the probe.
  base::Error err = probeDeviceTLS(base::Context::Background(), "https://127.0.0.1:" + std::to_string(closed.port),
                                   nullptr, clock_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsErrno(err, ECONNREFUSED)) << err.Message();
}

TEST_F(ConnectionChecks, ASilentPeerEndsAfterEightSeconds) {
  Peer silent(AF_INET, true);
  ASSERT_TRUE(silent.ok);
  auto probe = std::async(std::launch::async, [&] {
    return probeDeviceTLS(base::Context::Background(), "https://127.0.0.1:" + std::to_string(silent.port), nullptr,
                          clock_);
  });
  base::UniqueFd conn = silent.Accept();
  ASSERT_GE(conn.get(), 0);
  clock_.Advance(kProbeLimit - 1ms);
  EXPECT_EQ(probe.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(base::Is(probe.get(), base::DeadlineExceeded()));
}

TEST_F(ConnectionChecks, ASilentPeerEndsWithTheCommand) {
  Peer silent(AF_INET, true);
  ASSERT_TRUE(silent.ok);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto probe = std::async(std::launch::async, [&, ctx = ctx] {
    return probeDeviceTLS(ctx, "https://127.0.0.1:" + std::to_string(silent.port), nullptr, clock_);
  });
  base::UniqueFd conn = silent.Accept();
  ASSERT_GE(conn.get(), 0);
  cancel();
  ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(base::Is(probe.get(), base::Canceled()));
}

TEST_F(ConnectionChecks, AnIPv6OriginIsDialledAtItsAddress) {
  Peer v6(AF_INET6, true);
  if (!v6.ok) GTEST_SKIP() << "no IPv6 loopback here";
  auto probe = std::async(std::launch::async, [&] {
    return probeDeviceTLS(base::Context::Background(), "https://[::1]:" + std::to_string(v6.port), nullptr, clock_);
  });
  int family = 0;
  base::UniqueFd conn = v6.Accept(&family);
  ASSERT_GE(conn.get(), 0);
  EXPECT_EQ(family, AF_INET6);
  conn = base::UniqueFd();  // hang up before any answer
  ASSERT_EQ(probe.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(probe.get());
}

// The update check, with the daemon's calls played by the test.
class UpdateCheck : public ::testing::Test {
 protected:
  updateCalls Calls(base::Result<localcontrol::Response> control, base::Result<localcontrol::Response> status,
                    bool administrator) {
    return {.call =
                [this, control](const base::Context&, std::string_view directory) {
                  asked.push_back("control " + std::string(directory));
                  return control;
                },
            .callStatus =
                [this, status](const base::Context&, std::string_view directory) {
                  asked.push_back("status " + std::string(directory));
                  return status;
                },
            .administrator = [administrator] { return administrator; }};
  }

  static localcontrol::Response With(std::string data) {
    return {.version = "1.0", .request_id = "x", .status = "completed", .code = "", .data = {std::move(data)}};
  }

  void SetUp() override { c_.env = Lookup({{"TAVMIN_STATE_DIR", "/s"}}); }

  cli c_;
  std::vector<std::string> asked;
};

TEST_F(UpdateCheck, TheUpdaterStateBecomesTheCheck) {
  const std::string site = pairing::ValidateOrigin(pairing::DefaultURL)->Host();
  struct Row {
    const char* data;
    std::optional<Check> want;
  } rows[] = {
      {R"({"update":{"state":"failed","code":"download_failed"}})",
       Check{.id = "software_update", .status = "warn", .code = "download_failed",
             .action = "Tavmin could not update itself and tries again within a day. Keep this computer online."}},
      {R"({"enrolled":true,"update":{"state":"unavailable","code":"no_repository","version":""}})",
       Check{.id = "software_update", .status = "warn", .code = "no_repository",
             .action = "This installation has no Tavmin package repository. Install Tavmin from " + site +
                       " to get automatic updates."}},
      {R"({"update":{"state":"unavailable","code":"no_package"}})",
       Check{.id = "software_update", .status = "warn", .code = "no_package",
             .action = "No signed package for this computer is published yet; automatic updates start with the first "
                       "one."}},
      {R"({"update":{"state":"current","version":"1.2.3","checked_at":"2026-01-05T09:00:00Z"}})",
       Check{.id = "software_update", .status = "pass"}},
      {R"({"enrolled":true})", std::nullopt},
      {R"({"update":null})", std::nullopt},
      {R"({"update":"current"})", std::nullopt},
      {R"(["update"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data);
    asked.clear();
    EXPECT_EQ(updateCheck(c_, base::Context::Background(), Calls(With(row.data), base::New("unused"), true)), row.want);
    EXPECT_EQ(asked, std::vector<std::string>{"control /s"});
  }
}

TEST_F(UpdateCheck, TheStatusSocketIsAskedOnlyForAnAdministrator) {
  const base::Error down = base::New("local_control_unavailable");
  const std::string data = R"({"update":{"state":"failed"}})";

  auto admin = updateCheck(c_, base::Context::Background(), Calls(down, With(data), true));
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->status, "warn");
  EXPECT_EQ(asked, (std::vector<std::string>{"control /s", "status /s"}));

  asked.clear();
  EXPECT_EQ(updateCheck(c_, base::Context::Background(), Calls(down, With(data), false)), std::nullopt);
  EXPECT_EQ(asked, std::vector<std::string>{"control /s"});

  asked.clear();
  EXPECT_EQ(updateCheck(c_, base::Context::Background(), Calls(down, down, true)), std::nullopt);

  // No state directory (not the installed program, no setting): nothing is asked.
  asked.clear();
  cli bare;
  EXPECT_EQ(updateCheck(bare, base::Context::Background(), Calls(With(data), With(data), true)), std::nullopt);
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace tavmin::cli
