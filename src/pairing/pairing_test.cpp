#include "pairing/pairing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/bytes.h"
#include "core/sync/pem.h"
#include "testing/pki/test_pki.h"

namespace tavmin::pairing {
namespace {

constexpr std::string_view kShape = "must be an https origin without credentials, path, query or fragment";
constexpr std::string_view kBaseShape =
    "the pairing URL must be an origin without credentials, path, query or fragment";
constexpr std::string_view kOffLoopback = "the pairing URL must use https (http only on loopback)";
constexpr std::string_view kNotHttps = "the pairing URL must use https";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A self-signed P-256 issuer as a production package carries one (its key was not kept).
std::string CommittedIssuer() { return ReadFile(std::string(TAVMIN_SOURCE_DIR) + "/src/pairing/testdata/package_ca.pem"); }

TEST(Origin, BothValidatorsOnOneTable) {
  const std::string long_ok = "https://" + std::string(kMaxOriginBytes - 8, 'h');
  struct Row {
    std::string raw;
    std::string origin;  // ValidateOrigin's String(), or empty when it refuses
    std::string base;    // ValidateBaseURL's String(), or its error text
  } rows[] = {
      {"https://h/", "https://h", "https://h"},
      {"HTTPS://h", "https://h", "https://h"},
      {"hTtPs://Host.Example:443", "https://Host.Example:443", "https://Host.Example:443"},
      {"https://[::1]:8443", "https://[::1]:8443", "https://[::1]:8443"},
      {"https://[2001:db8::7]/", "https://[2001:db8::7]", "https://[2001:db8::7]"},
      {"http://127.1.2.3:80", "", "http://127.1.2.3:80"},
      {"http://localhost", "", "http://localhost"},
      {"HTTP://localhost:8080/", "", "http://localhost:8080"},
      {"http://[::1]", "", "http://[::1]"},
      {"http://h.example", "", std::string(kOffLoopback)},
      {"http://LOCALHOST", "", std::string(kOffLoopback)},
      {"http://128.0.0.1", "", std::string(kOffLoopback)},
      {"http://[::2]", "", std::string(kOffLoopback)},
      {"http://[::ffff:127.0.0.1]", "", std::string(kOffLoopback)},
      {"http://localhost.example", "", std::string(kOffLoopback)},
      {"ftp://h", "", std::string(kNotHttps)},
      {"wss://localhost", "", std::string(kNotHttps)},
      {"https://h/x", "", std::string(kBaseShape)},
      {"https://h//", "", std::string(kBaseShape)},
      {"https://u@h", "", std::string(kBaseShape)},
      {"https://u:p@h", "", std::string(kBaseShape)},
      {"https://h?q=1", "", std::string(kBaseShape)},
      {"https://h?", "", std::string(kBaseShape)},
      {"https://h/?", "", std::string(kBaseShape)},
      {"https://h#f", "", std::string(kBaseShape)},
      {"https://h#", "", std::string(kBaseShape)},
      {"https://:443", "", std::string(kBaseShape)},
      {"https://h:x", "", std::string(kBaseShape)},
      {"https://h:", "", std::string(kBaseShape)},
      {"https://h:65536", "", std::string(kBaseShape)},
      {"https://h:-1", "", std::string(kBaseShape)},
      {"https:h", "", std::string(kBaseShape)},
      {"https:/h", "", std::string(kBaseShape)},
      {"https:///", "", std::string(kBaseShape)},
      {"h.example", "", std::string(kBaseShape)},
      {"//h.example", "", std::string(kBaseShape)},
      {"", "", std::string(kBaseShape)},
      {"https://[::1", "", std::string(kBaseShape)},
      {"https://[zz]", "", std::string(kBaseShape)},
      {"https://[]", "", std::string(kBaseShape)},
      {"https://[::1]x", "", std::string(kBaseShape)},
      {"https://[fe80::1%25eth0]", "", std::string(kBaseShape)},
      {"https://h%2eexample", "", std::string(kBaseShape)},
      {"https://h example", "", std::string(kBaseShape)},
      {"https://h\\@evil", "", std::string(kBaseShape)},
      {"1https://h", "", std::string(kBaseShape)},
      {long_ok, long_ok, long_ok},
      {long_ok + "h", "", std::string(kBaseShape)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.raw.size() > 60 ? "(long) " + std::to_string(row.raw.size()) : row.raw);
    auto origin = ValidateOrigin(row.raw);
    if (row.origin.empty()) {
      ASSERT_FALSE(origin.ok());
      EXPECT_EQ(origin.error().Message(), kShape);
    } else {
      ASSERT_TRUE(origin.ok()) << origin.error().Message();
      EXPECT_EQ(origin->String(), row.origin);
    }
    auto base = ValidateBaseURL(row.raw);
    EXPECT_EQ(base.ok() ? base->String() : base.error().Message(), row.base);
  }
}

TEST(Origin, PartsOfAnAcceptedOrigin) {
  auto v6 = ValidateOrigin("https://[::1]:8443/");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->hostname, "::1");
  EXPECT_EQ(v6->port, "8443");
  EXPECT_EQ(v6->Host(), "[::1]:8443");
  auto plain = ValidateOrigin("https://tavmin.example");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Host(), "tavmin.example");
  EXPECT_EQ(plain->port, "");
}

TEST(Origin, TheBuiltInOriginsAreOrigins) {
  EXPECT_TRUE(ValidateOrigin(ControllerURL).ok()) << ControllerURL;
  EXPECT_TRUE(ValidateOrigin(DefaultURL).ok()) << DefaultURL;
}

TEST(PackageCA, OnlyOneCertificateAuthorityBlock) {
  const std::string issuer = CommittedIssuer();
  ASSERT_FALSE(issuer.empty());
  testing::TestPki pki;
  const std::string leaf = testing::CertPem(pki.server_cert());
  const std::string key_block = "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";
  const std::string junk_cert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  struct Row {
    const char* name;
    std::string pem;
    bool ok;
  } rows[] = {
      {"the issuer", issuer, true},
      {"the issuer and blank lines", issuer + "\n \t\r\n", true},
      {"a comment before the block", "Package issuer\n" + issuer, true},
      {"the client root of the test authority", pki.client_ca_pem(), true},
      {"a server certificate, no authority", leaf, false},
      {"trailing text", issuer + "and more\n", false},
      {"two blocks", issuer + issuer, false},
      {"a key after the certificate", issuer + key_block, false},
      {"a key", key_block, false},
      {"a block that is no certificate", junk_cert, false},
      {"no block", "just text\n", false},
      {"over 65,536 bytes", std::string(kMaxPemBytes, '#') + "\n" + issuer, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = packageCA(base::Base64(row.pem));
    if (row.ok) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, row.pem);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(failure::Is(got.error(), ErrUntrusted));
      EXPECT_EQ(got.error().Message(), "untrusted_issuer");
    }
  }
}

TEST(PackageCA, TheEncodingItselfMustBeStrict) {
  const std::string encoded = base::Base64(CommittedIssuer());
  auto none = packageCA("");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  for (const std::string& bad : {encoded.substr(0, encoded.size() - 1), encoded + "\n", "!" + encoded.substr(1),
                                 encoded.substr(0, 64) + "\n" + encoded.substr(64)}) {
    auto got = packageCA(bad);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(failure::Is(got.error(), ErrUntrusted));
  }
}

TEST(Pin, KnownAnswerOfTheCommittedIssuer) {
  const core::PemBlocks blocks = core::ReadPemBlocks(CommittedIssuer());
  ASSERT_EQ(blocks.blocks.size(), 1u);
  // openssl x509 -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(Pin(blocks.blocks[0].bytes), "sha256/5LKpnAqrpnTePS6Z2PcpXjMiCaoHRfbDTjczAc9Cd4k=");
  EXPECT_EQ(Pin("hello"), std::nullopt);
  EXPECT_EQ(Pin(blocks.blocks[0].bytes + "x"), std::nullopt);
}

}  // namespace
}  // namespace tavmin::pairing
