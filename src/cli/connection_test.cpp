#include "cli/connection.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/frame.h"
#include "core/sync/pem.h"
#include "pairing/pairing.h"
#include "testing/pki/test_pki.h"
#include "testing/temp_dir.h"

namespace tavmin::cli {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup Lookup(Env env) {
  return [env = std::move(env)](std::string_view name) {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::string() : it->second;
  };
}

std::string FirstPin(const std::string& pem) { return *pairing::Pin(core::ReadPemBlocks(pem).blocks.at(0).bytes); }

constexpr std::string_view kKeyBlock = "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";

class Trust : public ::testing::Test {
 protected:
  std::string File(const std::string& name, const std::string& text) {
    const std::string path = dir_.Join(name);
    testing::WriteFileOrDie(path, text);
    return path;
  }

  testing::TempDir dir_;
  testing::TestPki pki_;
};

TEST_F(Trust, ReadPemAcceptsOnlyAPublicCertificateFile) {
  const std::string cert = pki_.server_ca_pem();
  const std::string headed = "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" +
                             cert.substr(cert.find('\n') + 1);
  std::string at_limit = cert + std::string(pairing::kMaxPemBytes - cert.size(), '\n');
  struct Row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"a certificate", cert, true},
      {"two certificates", cert + pki_.client_ca_pem(), true},
      {"exactly 65,536 bytes", at_limit, true},
      {"65,537 bytes", at_limit + "\n", false},
      {"a certificate and its key", cert + std::string(kKeyBlock), false},
      {"the words PRIVATE KEY in a comment", "not a PRIVATE KEY\n" + cert, false},
      {"only a block with headers", headed, false},
      {"a block with headers, then a plain one", headed + cert, true},
      {"a CERTIFICATE block that is not one", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n", false},
      {"no block", "text\n", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pemFile got = readPEM(File("ca.pem", row.text));
    if (row.ok) {
      EXPECT_FALSE(got.failed);
      EXPECT_EQ(got.text, row.text);
    } else {
      ASSERT_TRUE(got.failed);
      EXPECT_EQ(*got.failed, SetupStep{.code = "invalid_config"});
    }
  }
  pemFile missing = readPEM(dir_.Join("missing.pem"));
  ASSERT_TRUE(missing.failed);
  EXPECT_EQ(missing.failed->code, "invalid_config");
}

TEST_F(Trust, CoreConnectionFromTheSettings) {
  const std::string client = File("client.pem", pki_.client_ca_pem());
  const std::string server = File("server.pem", pki_.server_ca_pem());
  const std::string keyed = File("keyed.pem", pki_.client_ca_pem() + std::string(kKeyBlock));

  // Without a server trust file the server trust is the client issuer trust; the origin is kept
  // as given.
  auto shared = coreConnection(Lookup({{"TAVMIN_CONTROLLER_URL", "HTTPS://127.0.0.1:8443/"},
                                       {"TAVMIN_CLIENT_CA_FILE", client}}));
  ASSERT_TRUE(shared.ok()) << shared.error().Message();
  EXPECT_EQ(shared->origin, "HTTPS://127.0.0.1:8443/");
  EXPECT_EQ(shared->client_ca_pem, pki_.client_ca_pem());
  EXPECT_EQ(shared->server_ca_pem, pki_.client_ca_pem());
  EXPECT_TRUE(shared->key_pem.empty());
  EXPECT_TRUE(shared->enrollment.enrollment_id.empty());

  auto split = coreConnection(Lookup({{"TAVMIN_CONTROLLER_URL", "https://h.example"},
                                      {"TAVMIN_CLIENT_CA_FILE", client},
                                      {"TAVMIN_SERVER_CA_FILE", server}}));
  ASSERT_TRUE(split.ok());
  EXPECT_EQ(split->server_ca_pem, pki_.server_ca_pem());

  struct Row {
    const char* name;
    Env env;
    std::string message;
  } rows[] = {
      {"origin with a path", {{"TAVMIN_CONTROLLER_URL", "https://h.example/x"}, {"TAVMIN_CLIENT_CA_FILE", client}},
       "Install a package with a device endpoint or set TAVMIN_CONTROLLER_URL."},
      {"http origin", {{"TAVMIN_CONTROLLER_URL", "http://127.0.0.1"}, {"TAVMIN_CLIENT_CA_FILE", client}},
       "Install a package with a device endpoint or set TAVMIN_CONTROLLER_URL."},
      {"client file with a key", {{"TAVMIN_CONTROLLER_URL", "https://h"}, {"TAVMIN_CLIENT_CA_FILE", keyed}},
       "Client issuer trust is unavailable."},
      {"server file with a key",
       {{"TAVMIN_CONTROLLER_URL", "https://h"}, {"TAVMIN_CLIENT_CA_FILE", client}, {"TAVMIN_SERVER_CA_FILE", keyed}},
       "Server trust is unavailable."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = coreConnection(Lookup(row.env));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), row.message);
  }
}

TEST_F(Trust, PackagedOnlyIgnoresTheEnvironment) {
  const std::string client = File("client.pem", pki_.client_ca_pem());
  cli c;
  c.env = Lookup({{"TAVMIN_CONTROLLER_URL", "https://elsewhere.example"},
                  {"TAVMIN_CLIENT_CA_FILE", client},
                  {"TAVMIN_STATE_DIR", dir_.path()}});
  c.state = dir_.path();
  c.packagedOnly();
  EXPECT_EQ(c.Env("TAVMIN_STATE_DIR"), "");
  EXPECT_EQ(c.state, installedStateDirectory());
  auto got = coreConnection(c.env);
  if (pairing::ServerCABase64.empty()) {
    // The built-in origin is valid, so only the missing built-in certificate can stop it.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "Install the package issuer certificate or set TAVMIN_CLIENT_CA_FILE.");
  } else {
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->origin, pairing::ControllerURL);
    EXPECT_EQ(got->client_ca_pem, *pairing::PackageCA());
  }
}

TEST_F(Trust, PinsOfTheClientIssuerFile) {
  const std::string both = File("both.pem", pki_.client_ca_pem() + std::string(kKeyBlock));
  const std::string two = File("two.pem", pki_.server_ca_pem() + pki_.client_ca_pem());
  issuerPins got = pairingPins(Lookup({{"TAVMIN_CLIENT_CA_FILE", two}}));
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.pins, (std::vector<std::string>{FirstPin(pki_.server_ca_pem()), FirstPin(pki_.client_ca_pem())}));

  issuerPins keyed = pairingPins(Lookup({{"TAVMIN_CLIENT_CA_FILE", both}}));
  ASSERT_TRUE(keyed.failed);
  EXPECT_EQ(*keyed.failed, SetupStep{.code = "invalid_config"});

  issuerPins built_in = pairingPins(Lookup({}));
  EXPECT_EQ(built_in.pins, pairing::ProductionPins());
  if (built_in.pins.empty()) {
    ASSERT_TRUE(built_in.failed);
    EXPECT_EQ(*built_in.failed, (SetupStep{.step = "authorize", .result = "blocked", .code = "trust_unavailable"}));
  }
}

TEST_F(Trust, OverridesOfTheDoctor) {
  const std::string server = File("server.pem", pki_.server_ca_pem());
  trustOverrides path = pairingOverrides(Lookup({{"TAVMIN_CONTROLLER_URL", "https://h.example/x"}}));
  ASSERT_TRUE(path.failed);
  EXPECT_EQ(*path.failed,
            (SetupStep{.step = "init",
                       .result = "blocked",
                       .code = "invalid_config",
                       .action = "TAVMIN_CONTROLLER_URL must be an https origin without credentials, path, query or "
                                 "fragment."}));

  trustOverrides none = pairingOverrides(Lookup({}));
  EXPECT_FALSE(none.failed);
  EXPECT_EQ(none.controller, "");
  EXPECT_EQ(none.server_ca, "");

  trustOverrides both = pairingOverrides(Lookup({{"TAVMIN_CONTROLLER_URL", "https://h/"}, {"TAVMIN_SERVER_CA_FILE", server}}));
  EXPECT_FALSE(both.failed);
  EXPECT_EQ(both.controller, "https://h/");
  EXPECT_EQ(both.server_ca, pki_.server_ca_pem());

  trustOverrides missing = pairingOverrides(Lookup({{"TAVMIN_SERVER_CA_FILE", dir_.Join("missing.pem")}}));
  ASSERT_TRUE(missing.failed);
  EXPECT_EQ(*missing.failed, SetupStep{.code = "invalid_config"});
}

}  // namespace
}  // namespace tavmin::cli
