#include "testing/pki/test_pki.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <vector>

namespace tavmin::testing {
namespace {

std::vector<X509Ptr> ParseAll(std::string_view pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

// Verifies chain (leaf first) for client authentication against the client authority at when.
int Verify(const TestPki& pki, const std::string& chain, base::Time when) {
  auto certs = ParseAll(chain);
  if (certs.empty()) return -1;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, pki.client_root());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted, certs[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, certs[0].get(), untrusted);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(when.UnixSeconds()));
  int ok = X509_verify_cert(ctx);
  int err = ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return err;
}

std::string PubkeyDer(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string PubkeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

const base::Time kNow = base::Time::Unix(1767603600);  // 2026-01-05T09:00:00Z
const auto kDay = std::chrono::hours(24);

TEST(TestPki, IssuesAClientChainThatVerifiesForClientAuthentication) {
  for (bool intermediate : {true, false}) {
    TestPki pki(intermediate);
    PkeyPtr key = NewP256Key();
    auto chain = pki.IssueClient(MakeCsrPem(key.get()), kNow.Add(-kDay), kNow.Add(90 * kDay));
    ASSERT_TRUE(chain.ok()) << chain.error().Message();
    auto certs = ParseAll(*chain);
    ASSERT_EQ(certs.size(), intermediate ? 2u : 1u);
    EXPECT_EQ(PubkeyDer(certs[0].get()), PubkeyDer(key.get()));
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(certs[0].get())), 0);
    EXPECT_EQ(Verify(pki, *chain, kNow), X509_V_OK);
    // The chain must not verify for a server: the leaf is for client authentication only.
    EXPECT_EQ(X509_check_purpose(certs[0].get(), X509_PURPOSE_SSL_SERVER, 0), 0);
  }
}

TEST(TestPki, BadOptionsEachFailVerification) {
  TestPki pki;
  PkeyPtr key = NewP256Key();
  const std::string csr = MakeCsrPem(key.get());
  struct Case {
    const char* name;
    IssueOptions options;
    int verify;  // expected X509_verify_cert error, or -2 when the leaf key must differ
  } cases[] = {
      {"no client auth", {.no_client_auth = true}, X509_V_ERR_INVALID_PURPOSE},
      {"foreign issuer", {.foreign_issuer = true}, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"expired", {.expired = true}, X509_V_ERR_CERT_HAS_EXPIRED},
      {"other key", {.other_key = true}, -2},
      {"junk after", {.junk_after = true}, X509_V_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = pki.IssueClient(csr, kNow.Add(-kDay), kNow.Add(90 * kDay), c.options);
    ASSERT_TRUE(chain.ok());
    if (c.verify == -2) {
      EXPECT_EQ(Verify(pki, *chain, kNow), X509_V_OK);
      EXPECT_NE(PubkeyDer(ParseAll(*chain)[0].get()), PubkeyDer(key.get()));
      continue;
    }
    EXPECT_EQ(Verify(pki, *chain, kNow), c.verify);
    if (c.options.junk_after) {
      EXPECT_TRUE(chain->ends_with("junk after the chain\n"));
    }
  }
}

TEST(TestPki, RefusesRequestsAClientMustNotSend) {
  TestPki pki;
  PkeyPtr key = NewP256Key();
  PkeyPtr other = NewP256Key();
  // Signed by one key while carrying another: the signature does not verify.
  X509_REQ* req = X509_REQ_new();
  X509_REQ_set_pubkey(req, other.get());
  X509_REQ_sign(req, key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_REQ(bio, req);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string forged(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_REQ_free(req);

  PkeyPtr rsa = NewRsaKey();
  struct Case {
    const char* name;
    std::string csr;
    const char* error;
  } cases[] = {
      {"bad signature", forged, "certificate request signature invalid"},
      {"rsa key", MakeCsrPem(rsa.get()), "certificate request key is not P-256"},
      {"subject", MakeCsrPem(key.get(), "device"), "certificate request subject not empty"},
      {"not a request", "garbage", "unreadable certificate request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = pki.IssueClient(c.csr, kNow, kNow.Add(kDay));
    ASSERT_FALSE(chain.ok());
    EXPECT_EQ(chain.error().Message(), c.error);
  }
}

TEST(TestPki, DueCredentialIsNinetyDaysLongAndSixtyDaysOld) {
  TestPki pki;
  TestCredential c = pki.DueCredential(kNow);
  auto leaf = ParseCertPem(c.chain_pem);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(c.not_after.Sub(c.not_before), 90 * kDay);
  EXPECT_EQ(kNow.Sub(c.not_before), 60 * kDay);
  EXPECT_EQ(Verify(pki, c.chain_pem, kNow), X509_V_OK);
  EXPECT_TRUE(c.key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

}  // namespace
}  // namespace tavmin::testing
