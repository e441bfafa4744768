/*
 * Validates the addresses used for pairing and the certificate authority packaged with the
 * program. Both URL checks let core::ReadOrigin parse the text and then apply their own scheme
 * rules. The packaged certificate goes from Base64 to PEM to DER, and ProductionPins hashes the
 * public key of that same certificate through Pin. An empty packaged value is valid and means no
 * authority and no pins.
 */
#include "pairing/pairing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "core/sync/origin.h"
#include "core/sync/pem.h"

namespace tavmin::pairing {

namespace {

const base::Error ErrNotOrigin = base::New("must be an https origin without credentials, path, query or fragment");
const base::Error ErrNotBaseOrigin =
    base::New("the pairing URL must be an origin without credentials, path, query or fragment");
const base::Error ErrHttpOffLoopback = base::New("the pairing URL must use https (http only on loopback)");
const base::Error ErrNotHttps = base::New("the pairing URL must use https");

bool Loopback(const URL& url) {
  if (url.ipv6) {
    in6_addr addr{};
    return ::inet_pton(AF_INET6, url.hostname.c_str(), &addr) == 1 &&
           std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
  }
  if (url.hostname == "localhost") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, url.hostname.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// One whole DER certificate, nothing after it.
X509Ptr ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 moves p past what it consumed, so p short of the end means trailing bytes. The error
  // queue is cleared so that a failed parse does not show up in later OpenSSL calls.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

}  // namespace

base::Result<URL> ValidateOrigin(std::string_view raw) {
  std::optional<URL> url = core::ReadOrigin(raw);
  if (!url || url->scheme != "https") return ErrNotOrigin;
  return *url;
}

base::Result<URL> ValidateBaseURL(std::string_view raw) {
  std::optional<URL> url = core::ReadOrigin(raw);
  if (!url) return ErrNotBaseOrigin;
  if (url->scheme == "https") return *url;
  if (url->scheme != "http") return ErrNotHttps;
  if (!Loopback(*url)) return ErrHttpOffLoopback;
  return *url;
}

base::Result<std::string> packageCA(std::string_view base64) {
  if (base64.empty()) return std::string();
  // Bounded before anything is decoded: the encoding of at most kMaxPemBytes bytes.
  if (base64.size() > (kMaxPemBytes + 2) / 3 * 4) return ErrUntrusted.error();
  std::string pem;
  // The size is checked again because the Base64 bound rounds up: a limit of 4 bytes would allow 8
  // characters, which can hold 6 bytes.
  if (!base::DecodeBase64(base64, pem) || pem.size() > kMaxPemBytes) return ErrUntrusted.error();
  const core::PemBlocks blocks = core::ReadPemBlocks(pem, true);
  if (blocks.blocks.size() != 1 || blocks.residue || blocks.blocks[0].type != "CERTIFICATE") {
    return ErrUntrusted.error();
  }
  X509Ptr cert = ParseDer(blocks.blocks[0].bytes);
  if (!cert) return ErrUntrusted.error();
  const uint32_t flags = X509_get_extension_flags(cert.get());
  ERR_clear_error();
  if ((flags & EXFLAG_CA) == 0 || (flags & EXFLAG_INVALID) != 0) return ErrUntrusted.error();
  return pem;
}

base::Result<std::string> PackageCA() { return packageCA(ServerCABase64); }

std::vector<std::string> ProductionPins() {
  auto pem = PackageCA();
  if (!pem.ok() || pem->empty()) return {};
  const core::PemBlocks blocks = core::ReadPemBlocks(*pem, true);
  // Index 0 exists because PackageCA accepts a nonempty value only with exactly one block.
  std::optional<std::string> pin = Pin(blocks.blocks.at(0).bytes);
  if (!pin) return {};
  return {*pin};
}

bool IsCertificate(std::string_view der) { return ParseDer(der) != nullptr; }

// Hashes the encoded public key, not the certificate, so a certificate renewed with the same key
// keeps its pin.
std::optional<std::string> Pin(std::string_view der) {
  X509Ptr cert = ParseDer(der);
  if (!cert) return std::nullopt;
  unsigned char* spki = nullptr;
  // With spki null, OpenSSL allocates the buffer, which must live until the hash is taken and then
  // be released with OPENSSL_free.
  const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
  if (n <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  const auto sum = base::Sha256(std::string_view(reinterpret_cast<const char*>(spki), static_cast<size_t>(n)));
  OPENSSL_free(spki);
  return "sha256/" + base::Base64(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

}  // namespace tavmin::pairing
