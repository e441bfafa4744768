/*
 * Makes EC keys with their requests, signs pairing challenges, and decides whether an issued chain
 * belongs to a given key and authority. PEM text enters through ReadPemBlocks and becomes OpenSSL
 * objects in ParseDer and ReadPkcs8, which accept a block only if the DER structure fills it
 * exactly. Those objects sit in unique_ptrs, so the many early returns release them. The state
 * shared between calls is OpenSSL's per-thread error queue, emptied after failed parsing and
 * signing so that later calls on the thread don't report a stale error.
 */
#include "core/sync/credential.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <vector>

#include "core/sync/pem.h"
#include "core/sync/transport.h"

namespace tavmin::core {

const base::Error ErrClientIssuerUnavailable = base::New("client issuer unavailable");
const base::Error ErrKeyUnavailable = base::New("key unavailable");
const base::Error ErrInvalidCredentialKey = base::New("invalid credential key");
const base::Error ErrInvalidCredentialChain = base::New("invalid credential chain");
const base::Error ErrCredentialKeyMismatch = base::New("credential key mismatch");
const base::Error ErrCredentialIssuerMismatch = base::New("credential issuer mismatch");
const base::Error ErrInvalidCredential = base::New("invalid credential");
const base::Error ErrInvalidPairingKey = base::New("invalid pairing key");
const base::Error ErrInvalidPairingChallenge = base::New("invalid pairing challenge");

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct StackFree {
  void operator()(STACK_OF(X509)* p) const { sk_X509_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// d2i_X509 moves p past the bytes it consumed, so a p short of the end means trailing bytes, and
// the certificate is dropped. Clearing the error queue is left to the callers.
Certificate ParseDer(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  return cert;
}

// The key of the first PEM block, which must hold PKCS#8 whatever its label says.
Pkey ReadPkcs8(std::string_view key_pem) {
  PemBlocks blocks = ReadPemBlocks(key_pem);
  if (blocks.blocks.empty()) return nullptr;
  const std::string& der = blocks.blocks.front().bytes;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  // Trailing bytes make the key unusable, as in ParseDer. The EVP_PKEY doesn't depend on info,
  // which can be freed at once; key is null here if OpenSSL can't convert the contents.
  bool whole = p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
  Pkey key(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  ERR_clear_error();
  return whole ? std::move(key) : nullptr;
}

// Writes the SubjectPublicKeyInfo encoding, which names the algorithm as well as the key, so two
// keys can be compared as byte strings. OpenSSL allocates the buffer because der starts null,
// hence the explicit free. On failure out is untouched.
bool PublicDer(EVP_PKEY* key, std::string& out) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return false;
  out.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return true;
}

base::Time AsnTime(const ASN1_TIME* t) {
  std::tm tm{};
  // ASN1_TIME_to_tm takes a null pointer to mean the current time, so null has to be caught first.
  // Both failures yield the zero Time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::Time();
  return base::Time::Unix(static_cast<int64_t>(timegm(&tm)));
}

// A character's position is its six-bit value; the branches in DecodeBase64URL must keep the same
// order.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

base::Result<KeyAndRequest> newKeyAndRequest() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return base::New("key generation failed");
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_pubkey(req.get(), key.get()) != 1 ||
      X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) {
    ERR_clear_error();
    return base::New("certificate request failed");
  }
  Bio csr(BIO_new(BIO_s_mem()));
  Bio pk(BIO_new(BIO_s_mem()));
  if (!csr || !pk || PEM_write_bio_X509_REQ(csr.get(), req.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(pk.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return base::New("key encoding failed");
  }
  return KeyAndRequest{BioText(pk.get()), BioText(csr.get())};
}

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // acc is never cleared: bits already emitted shift upward and fall off the top, and the mask
    // below hides the rest. For the bytes FB FF this emits 62 and 63, '-' and '_', and leaves four
    // one-bits.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Zero bits fill the tail on the right: after FB FF the bits 1111 become 111100, or 60, the
  // character '8'.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

bool DecodeBase64URL(std::string_view text, std::string& out) {
  // A lone last character carries six bits, too few for a byte. Without this test "A" would pass
  // as an empty result, since its bits are all zero.
  if (text.size() % 4 == 1) return false;
  std::string result;
  result.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else return false;
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      result += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Refuses a second spelling of the same bytes: "Yw" and "Yx" would both give 'c', but only the
  // first has zeros in its four spare bits.
  if ((acc & ((1u << bits) - 1)) != 0) return false;
  out = std::move(result);
  return true;
}

base::Result<std::string> proveChallenge(std::string_view key_pem, std::string_view challenge) {
  Pkey key = ReadPkcs8(key_pem);
  if (!key) return ErrKeyUnavailable;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return ErrInvalidPairingKey;
  std::string bytes;
  if (!DecodeBase64URL(challenge, bytes)) return ErrInvalidPairingChallenge;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size()) != 1) {
    ERR_clear_error();
    return base::New("signing failed");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1) {
    ERR_clear_error();
    return base::New("signing failed");
  }
  // The call without a buffer reported the largest possible size. A DER ECDSA signature varies in
  // length with its two integers, so the string is cut to what was written.
  sig.resize(len);
  return EncodeBase64URL(sig);
}

base::Result<Certificate> credentialCertificate(std::string_view pem) {
  PemBlocks blocks = ReadPemBlocks(pem);
  if (blocks.blocks.empty()) return ErrCredentialUnavailable;
  // The block's label is not consulted: a key block fails because its DER isn't a certificate.
  // Later blocks are ignored.
  Certificate cert = ParseDer(blocks.blocks.front().bytes);
  if (!cert) {
    ERR_clear_error();
    return ErrInvalidCredential;
  }
  return cert;
}

base::Time NotBefore(X509* cert) { return AsnTime(X509_get0_notBefore(cert)); }
base::Time NotAfter(X509* cert) { return AsnTime(X509_get0_notAfter(cert)); }

// Checks run in the order authority, key, leaf, key match, rest of the chain, path, and the first
// failure decides the error. A chain with both another key and junk after it thus reports
// ErrCredentialKeyMismatch.
base::Error verifyCredential(std::string_view authority, std::string_view key_pem,
                             std::string_view chain_pem, base::Time now) {
  std::vector<Certificate> roots;
  for (const auto& block : ReadPemBlocks(authority).blocks) {
    // Other blocks and unreadable certificates in the authority are skipped; it is an error only
    // if no certificate is left. The chain below is held to more: one bad block fails it.
    if (block.type != "CERTIFICATE") continue;
    if (Certificate c = ParseDer(block.bytes)) roots.push_back(std::move(c));
  }
  ERR_clear_error();
  if (roots.empty()) return ErrClientIssuerUnavailable;

  Pkey key = ReadPkcs8(key_pem);
  if (!key) return ErrKeyUnavailable;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return ErrInvalidCredentialKey;

  PemBlocks chain = ReadPemBlocks(chain_pem);
  if (chain.blocks.empty() || chain.blocks.front().type != "CERTIFICATE") return ErrInvalidCredentialChain;
  Certificate leaf = ParseDer(chain.blocks.front().bytes);
  if (!leaf) {
    ERR_clear_error();
    return ErrInvalidCredentialChain;
  }

  std::string key_der, leaf_der;
  if (!PublicDer(key.get(), key_der) || !PublicDer(X509_get0_pubkey(leaf.get()), leaf_der)) {
    ERR_clear_error();
    return ErrInvalidCredentialKey;
  }
  if (key_der != leaf_der) return ErrCredentialKeyMismatch;

  if (chain.residue) return ErrInvalidCredentialChain;
  std::vector<Certificate> intermediates;
  for (size_t i = 1; i < chain.blocks.size(); ++i) {
    if (chain.blocks[i].type != "CERTIFICATE") return ErrInvalidCredentialChain;
    Certificate c = ParseDer(chain.blocks[i].bytes);
    if (!c) {
      ERR_clear_error();
      return ErrInvalidCredentialChain;
    }
    intermediates.push_back(std::move(c));
  }

  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !untrusted || !ctx) return ErrCredentialIssuerMismatch;
  for (const auto& r : roots) X509_STORE_add_cert(store.get(), r.get());
  // The store takes its own reference to each root, but the stack only borrows. intermediates is
  // declared before untrusted and ctx, so it is destroyed after them.
  for (const auto& c : intermediates) sk_X509_push(untrusted.get(), c.get());
  // Init resets the context's parameters, so the flags, purpose and time must be set after it.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
    ERR_clear_error();
    return ErrCredentialIssuerMismatch;
  }
  // Every authority certificate is an anchor, whether or not it is self-signed.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_CLIENT);
  X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(now.UnixSeconds()));
  // X509_verify_cert can return a negative value as well as 0, so only 1 counts as success.
  // Expiry, wrong usage and a missing issuer all end as ErrCredentialIssuerMismatch.
  int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  return ok == 1 ? base::Error() : ErrCredentialIssuerMismatch;
}

}  // namespace tavmin::core
