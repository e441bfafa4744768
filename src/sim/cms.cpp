/*
 * Decodes and produces attached CMS signed messages, and pulls the signer's certificate out of an
 * executable's signature. Decode and LeafCertificate both go through Parse and then FirstSigner;
 * Decode goes on to judge the signer against a store that AnchorStore builds anew from the anchor
 * file. Sign is the reverse path, from a PEM key and certificates to DER. No state is shared
 * between calls, and the owning pointer aliases release the OpenSSL objects when a function
 * returns.
 */
#include "sim/cms.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <memory>

#include "base/unique_fd.h"
#include "filesecurity/filesecurity.h"
#include "sim/root.h"

namespace tavmin::sim::cms {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
// Drops one reference on each certificate and then frees the stack, which is the match for
// CMS_get1_certs or a stack filled with owned certificates.
void FreeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using Certs = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCerts>>;

constexpr size_t kAnchorLimit = 64 << 10;

const base::Error ErrNotSigned = base::New("not a signed message");

// Null means that the bytes are no CMS structure, are followed by something else, or are too long;
// the callers turn it into their own error. The type of the message is not checked here.
Cms Parse(std::string_view der) {
  if (der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes are not part of any message the platform would accept.
  if (cms && p != reinterpret_cast<const unsigned char*>(der.data() + der.size())) cms.reset();
  // OpenSSL's error queue belongs to the thread, so a failed parse must not leave entries for a
  // later, unrelated call to find.
  ERR_clear_error();
  return cms;
}

// Null when the anchor file is refused, holds no certificate or cannot be stored; Decode then
// reports the signer as not valid instead of failing.
Store AnchorStore() {
  auto pem = filesecurity::ReadRootOwned(Path(codesign::kAnchorPath), kAnchorLimit);
  if (!pem.ok()) return nullptr;
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Cert anchor(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Store store(X509_STORE_new());
  if (!anchor || !store || X509_STORE_add_cert(store.get(), anchor.get()) != 1) return nullptr;
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  return store;
}

// The certificate of the first signer, found among the message's certificates.
Cert FirstSigner(CMS_ContentInfo* cms) {
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
  if (infos == nullptr || sk_CMS_SignerInfo_num(infos) < 1) return nullptr;
  CMS_SignerInfo* first = sk_CMS_SignerInfo_value(infos, 0);
  // This stack drops its references on return, so the matching certificate needs another one to
  // outlive it.
  Certs certs(CMS_get1_certs(cms));
  for (int i = 0; certs && i < sk_X509_num(certs.get()); ++i) {
    X509* c = sk_X509_value(certs.get(), i);
    if (CMS_SignerInfo_cert_cmp(first, c) == 0) {
      X509_up_ref(c);
      return Cert(c);
    }
  }
  return nullptr;
}

// Asks for the length first, then encodes into a string of that size; i2d advances p. An empty
// string means the certificate could not be encoded.
std::string Der(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(cert, &p);
  return out;
}

}  // namespace

base::Result<SignedMessage> Decode(std::string_view der) {
  Cms cms = Parse(der);
  if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return ErrNotSigned;
  ASN1_OCTET_STRING** content = CMS_get0_content(cms.get());
  // A detached signature has a content slot without a value and is refused here.
  if (content == nullptr || *content == nullptr) return ErrNotSigned;
  SignedMessage m;
  m.content.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                   static_cast<size_t>(ASN1_STRING_length(*content)));
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms.get());
  m.has_signer = infos != nullptr && sk_CMS_SignerInfo_num(infos) > 0;
  if (m.has_signer) {
    // The first signer stands for the message, as the platform reports its status alone.
    Cert signer = FirstSigner(cms.get());
    Store store = AnchorStore();
    if (signer && store) {
      Certs untrusted(CMS_get1_certs(cms.get()));
      std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
      // The message's own certificates only help to build the path; trust comes from the anchor in
      // the store.
      const bool chained = ctx && X509_STORE_CTX_init(ctx.get(), store.get(), signer.get(), untrusted.get()) == 1 &&
                           X509_verify_cert(ctx.get()) == 1;
      // The signature over the content, by every signer the message carries (a profile has one).
      m.signer_valid = chained && CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr,
                                             CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
    }
    ERR_clear_error();
  }
  return m;
}

base::Result<std::string> Sign(const codesign::Identity& identity, std::string_view content) {
  Bio key_bio(BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size())));
  Pkey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  Certs chain(sk_X509_new_null());
  Bio cert_bio(BIO_new_mem_buf(identity.cert_pem.data(), static_cast<int>(identity.cert_pem.size())));
  while (X509* c = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), c);
  // The read loop ends on a PEM error even after a good last certificate, so the queue is cleared.
  ERR_clear_error();
  if (!key || sk_X509_num(chain.get()) < 1) return base::New("signing identity unreadable");
  // The first certificate in the PEM has to belong to the key. Shifting it off leaves the rest as
  // extra certificates, and leaf_owned takes over the reference the stack gave up.
  X509* leaf = sk_X509_shift(chain.get());
  Cert leaf_owned(leaf);
  Bio data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Without CMS_DETACHED the content is embedded, as Decode expects; CMS_BINARY keeps its bytes
  // from being translated as text.
  Cms cms(CMS_sign(leaf, key.get(), chain.get(), data.get(), CMS_BINARY | CMS_NOSMIMECAP));
  if (!cms) return base::New("signing failed");
  const int n = i2d_CMS_ContentInfo(cms.get(), nullptr);
  if (n <= 0) return base::New("signing failed");
  std::string out(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_CMS_ContentInfo(cms.get(), &p);
  return out;
}

// Works from the end of the file: footer, then the CMS, then its first signer. With exec_size 8000
// and manifest_size 300 the CMS starts at offset 8300.
base::Result<std::string> LeafCertificate(const codesign::StaticCode& code) {
  base::UniqueFd fd(::open(code.executable.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Errno(errno, "open", code.executable);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Errno(errno, "stat", code.executable);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < codesign::kFooterSize) return codesign::ErrUnsigned;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::array<char, codesign::kFooterSize> last{};
  if (::pread(fd.get(), last.data(), last.size(), static_cast<off_t>(size - last.size())) !=
      static_cast<ssize_t>(last.size())) {
    return base::Errno(errno, "read", code.executable);
  }
  auto footer = codesign::ParseFooter(std::string_view(last.data(), last.size()), size);
  if (!footer.ok()) return footer.error();
  if (footer->cms_size == 0) return codesign::ErrUnsigned;
  std::string blob(footer->cms_size, '\0');
  const off_t at = static_cast<off_t>(footer->exec_size + footer->manifest_size);
  if (::pread(fd.get(), blob.data(), blob.size(), at) != static_cast<ssize_t>(blob.size())) {
    return base::Errno(errno, "read", code.executable);
  }
  Cms cms = Parse(blob);
  if (!cms) return codesign::ErrInvalid;
  Cert signer = FirstSigner(cms.get());
  if (!signer) return codesign::ErrInvalid;
  return Der(signer.get());
}

}  // namespace tavmin::sim::cms
