#include "pairing/pairing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "base/bytes.h"
#include "core/sync/pem.h"

namespace tavmin::pairing {

namespace {

const base::Error ErrNotOrigin = base::New("must be an https origin without credentials, path, query or fragment");
const base::Error ErrNotBaseOrigin =
    base::New("the pairing URL must be an origin without credentials, path, query or fragment");
const base::Error ErrHttpOffLoopback = base::New("the pairing URL must use https (http only on loopback)");
const base::Error ErrNotHttps = base::New("the pairing URL must use https");

bool Alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }

// A host name or IPv4 literal of RFC 3986's unreserved characters; percent-encoding and the
// sub-delimiters, which no reachable host needs, are refused.
bool HostChar(char c) { return Alpha(c) || Digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// The origin shape: scheme "://" authority, then at most "/". Everything a URL may carry besides
// (user information, a longer path, a query, a fragment, an opaque part) makes the text no origin.
std::optional<URL> ParseOrigin(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxOriginBytes || !Alpha(raw.front())) return std::nullopt;
  size_t colon = 0;
  while (colon < raw.size() && raw[colon] != ':') {
    const char c = raw[colon];
    if (!Alpha(c) && !Digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    ++colon;
  }
  if (colon == raw.size()) return std::nullopt;
  URL url;
  for (size_t i = 0; i < colon; ++i) {
    url.scheme += static_cast<char>(raw[i] >= 'A' && raw[i] <= 'Z' ? raw[i] - 'A' + 'a' : raw[i]);
  }
  std::string_view rest = raw.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;  // opaque, or no authority
  rest.remove_prefix(2);
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (!tail.empty() && tail != "/") return std::nullopt;

  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string literal(authority.substr(1, close - 1));
    in6_addr addr{};
    if (::inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
    url.hostname = literal;
    url.ipv6 = true;
    authority.remove_prefix(close + 1);
    if (!authority.empty()) {
      if (authority.front() != ':') return std::nullopt;
      has_port = true;
      port = authority.substr(1);
    }
  } else {
    const size_t sep = authority.find(':');
    const std::string_view host = authority.substr(0, sep);
    for (char c : host) {
      if (!HostChar(c)) return std::nullopt;  // '@' of user information among them
    }
    url.hostname = std::string(host);
    if (sep != std::string_view::npos) {
      has_port = true;
      port = authority.substr(sep + 1);
    }
  }
  if (url.hostname.empty()) return std::nullopt;
  if (has_port) {
    if (port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (!Digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    url.port = std::string(port);
  }
  return url;
}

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
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

}  // namespace

std::string URL::Host() const {
  std::string out = ipv6 ? "[" + hostname + "]" : hostname;
  if (!port.empty()) out += ":" + port;
  return out;
}

std::string URL::String() const { return scheme + "://" + Host(); }

base::Result<URL> ValidateOrigin(std::string_view raw) {
  std::optional<URL> url = ParseOrigin(raw);
  if (!url || url->scheme != "https") return ErrNotOrigin;
  return *url;
}

base::Result<URL> ValidateBaseURL(std::string_view raw) {
  std::optional<URL> url = ParseOrigin(raw);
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
  std::optional<std::string> pin = Pin(blocks.blocks.at(0).bytes);
  if (!pin) return {};
  return {*pin};
}

bool IsCertificate(std::string_view der) { return ParseDer(der) != nullptr; }

std::optional<std::string> Pin(std::string_view der) {
  X509Ptr cert = ParseDer(der);
  if (!cert) return std::nullopt;
  unsigned char* spki = nullptr;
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
