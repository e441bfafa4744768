/*
 * Tests the credential functions on real OpenSSL keys and certificates, without a network. Keys
 * and chains come from the testing PKI or from newKeyAndRequest. Refusals by the proof and chain
 * checks are matched to their exact errors with base::Is, so the rule that fired is tested along
 * with the refusal.
 */
#include "core/sync/credential.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include "core/sync/transport.h"
#include "testing/pki/test_pki.h"

namespace tavmin::core {
namespace {

// A fixed instant passed in as the present, so the validity windows built around it don't depend
// on when the tests run.
const base::Time kNow = base::Time::Unix(1767603600);
constexpr auto kDay = std::chrono::hours(24);

// The traditional form holds the bare EC key without the PKCS#8 wrapper, so ReadPkcs8 must refuse
// it although the key itself is good.
std::string Sec1Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

TEST(Base64URL, StrictRoundTrip) {
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\xfe\xfd\x00\x01"}) {
    std::string back;
    ASSERT_TRUE(DecodeBase64URL(EncodeBase64URL(s), back));
    EXPECT_EQ(back, s);
  }
  // Reaches both characters in which this alphabet differs from standard Base64, where the same
  // bytes give "+/8".
  EXPECT_EQ(EncodeBase64URL("\xfb\xff"), "-_8");
  std::string out = "untouched";
  // In turn: padding, a space, two characters of the standard alphabet, two lengths that leave a
  // lone character, nonzero spare bits, and a newline. In "Y3" the 3 stands for 55, binary 110111,
  // whose last four bits would have to be zero.
  for (const char* bad : {"Y2hh=", "Y2 h", "Y2h+", "Y2h/", "Y", "Y2hhb", "Y3", "Y2i\n"}) {
    EXPECT_FALSE(DecodeBase64URL(bad, out)) << bad;
  }
  EXPECT_EQ(out, "untouched");
}

TEST(Proof, SignsTheChallengeWithThePairingKey) {
  auto key = newKeyAndRequest();
  ASSERT_TRUE(key.ok());
  // The text is Base64url for the nine bytes of "challenge". The signature is verified against
  // those bytes, so a proof made over the text itself would fail.
  auto proof = proveChallenge(key->key_pem, "Y2hhbGxlbmdl");
  ASSERT_TRUE(proof.ok()) << proof.error().Message();
  std::string sig;
  ASSERT_TRUE(DecodeBase64URL(*proof, sig));
  BIO* bio = BIO_new_mem_buf(key->key_pem.data(), static_cast<int>(key->key_pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, pkey), 1);
  EXPECT_EQ(EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>("challenge"), 9),
            1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pkey);

  // Each call has one bad argument: a readable key of the wrong type, text without a PEM block,
  // then a padded challenge.
  testing::PkeyPtr rsa = testing::NewRsaKey();
  EXPECT_TRUE(base::Is(proveChallenge(testing::KeyPkcs8Pem(rsa.get()), "Y2hh").error(), ErrInvalidPairingKey));
  EXPECT_TRUE(base::Is(proveChallenge("no key", "Y2hh").error(), ErrKeyUnavailable));
  EXPECT_TRUE(base::Is(proveChallenge(key->key_pem, "Y2hh=").error(), ErrInvalidPairingChallenge));
}

TEST(VerifyCredential, RefusesEveryWrongChain) {
  testing::TestPki pki;
  testing::TestPki stranger;
  testing::PkeyPtr key = testing::NewP256Key();
  const std::string key_pem = testing::KeyPkcs8Pem(key.get());
  const std::string csr = testing::MakeCsrPem(key.get());
  auto issue = [&](testing::IssueOptions o) {
    auto chain = pki.IssueClient(csr, kNow.Add(-kDay), kNow.Add(90 * kDay), o);
    EXPECT_TRUE(chain.ok());
    return chain.ok() ? *chain : std::string();
  };
  const std::string good = issue({});
  // Re-encoding the first certificate gives its PEM length, used below as the offset of the
  // intermediate in good. That holds because good starts with the leaf in the same encoding.
  const std::string leaf_only = testing::CertPem(testing::ParseCertPem(good).get());
  testing::PkeyPtr rsa = testing::NewRsaKey();
  struct Row {
    const char* name;
    std::string authority, key, chain;
    // Left empty for a chain that must be accepted.
    base::Error want;
  } rows[] = {
      {"good chain of two", pki.client_ca_pem(), key_pem, good, {}},
      {"text before the blocks", pki.client_ca_pem(), "my key\n" + key_pem, "issued:\n" + good, {}},
      {"junk after", pki.client_ca_pem(), key_pem, issue({.junk_after = true}), ErrInvalidCredentialChain},
      {"junk between", pki.client_ca_pem(), key_pem, leaf_only + "x\n" + good.substr(leaf_only.size()),
       ErrInvalidCredentialChain},
      {"a key block after the leaf", pki.client_ca_pem(), key_pem, good + key_pem, ErrInvalidCredentialChain},
      {"other key", pki.client_ca_pem(), key_pem, issue({.other_key = true}), ErrCredentialKeyMismatch},
      {"foreign issuer", pki.client_ca_pem(), key_pem, issue({.foreign_issuer = true}), ErrCredentialIssuerMismatch},
      {"expired", pki.client_ca_pem(), key_pem, issue({.expired = true}), ErrCredentialIssuerMismatch},
      {"no client auth", pki.client_ca_pem(), key_pem, issue({.no_client_auth = true}), ErrCredentialIssuerMismatch},
      {"another authority", stranger.client_ca_pem(), key_pem, good, ErrCredentialIssuerMismatch},
      {"leaf without its intermediate", pki.client_ca_pem(), key_pem, leaf_only, ErrCredentialIssuerMismatch},
      {"rsa key", pki.client_ca_pem(), testing::KeyPkcs8Pem(rsa.get()), good, ErrInvalidCredentialKey},
      {"not pkcs8", pki.client_ca_pem(), Sec1Pem(key.get()), good, ErrKeyUnavailable},
      {"no key", pki.client_ca_pem(), "", good, ErrKeyUnavailable},
      {"empty authority", "", key_pem, good, ErrClientIssuerUnavailable},
      {"authority of keys only", key_pem, key_pem, good, ErrClientIssuerUnavailable},
      {"chain starts with a key", pki.client_ca_pem(), key_pem, key_pem + good, ErrInvalidCredentialChain},
      {"no chain", pki.client_ca_pem(), key_pem, "", ErrInvalidCredentialChain},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::Error err = verifyCredential(row.authority, row.key, row.chain, kNow);
    if (row.want) {
      EXPECT_TRUE(base::Is(err, row.want)) << err.Message();
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  // The intermediate alone is an anchor too.
  auto certs = good.substr(leaf_only.size());
  // Passes thanks to X509_V_FLAG_PARTIAL_CHAIN: by default OpenSSL looks for a self-signed root,
  // and the authority here holds just the intermediate.
  EXPECT_FALSE(verifyCredential(certs, key_pem, leaf_only, kNow));
  // Checked at the time given, not the machine's.
  EXPECT_TRUE(base::Is(verifyCredential(pki.client_ca_pem(), key_pem, good, kNow.Add(91 * kDay)),
                       ErrCredentialIssuerMismatch));
}

TEST(CredentialCertificate, FirstBlockOnly) {
  testing::TestPki pki;
  auto cred = pki.ReadyCredential(kNow, kNow.Add(kDay));
  auto leaf = credentialCertificate(cred.chain_pem);
  ASSERT_TRUE(leaf.ok());
  EXPECT_TRUE(NotAfter(leaf->get()).Equal(kNow.Add(kDay)));
  EXPECT_TRUE(NotBefore(leaf->get()).Equal(kNow));
  // No block and a block that isn't a certificate give different errors; the key block gets as far
  // as the DER parser before it is refused.
  EXPECT_TRUE(base::Is(credentialCertificate("").error(), ErrCredentialUnavailable));
  EXPECT_TRUE(base::Is(credentialCertificate(cred.key_pem).error(), ErrInvalidCredential));
}

}  // namespace
}  // namespace tavmin::core
