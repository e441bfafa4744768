/*
 * Signs executables and judges their signatures, on disk, in a running process or at the far end
 * of a socket. A signed file is the program's bytes, a JSON manifest, an optional CMS over the
 * manifest, and a footer with both lengths. Load reads that layout, Verify checks it against the
 * file and its bundle, and Satisfies applies a requirement to the resulting Verdict. Process and
 * connection checks go through CheckProcess, which matches the image by device and inode and
 * reuses verdicts kept under kept_mu. Sign writes the layout that Load reads.
 */
#include "sim/codesign.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/unique_fd.h"
#include "filesecurity/filesecurity.h"
#include "sim/root.h"
#include "strictjson/reader.h"
#include "strictjson/writer.h"

namespace tavmin::sim::codesign {
namespace {

using base::Error;
using base::UniqueFd;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtx = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
// For stacks that own a reference to each certificate, such as those from CMS_get1_certs.
void FreeCerts(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using Certs = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCerts>>;
// CMS_get0_signers gives away the stack but only lends the certificates in it; freeing them as
// well would drop references that the CMS still holds.
void FreeSigners(STACK_OF(X509) * s) { sk_X509_free(s); }
using Signers = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeSigners>>;

constexpr size_t kHashChunk = 1 << 20;
constexpr size_t kAnchorLimit = 64 << 10;

Error Invalid(std::string_view what) { return base::Annotate(what, ErrInvalid); }

// SHA-256 of the first size bytes of fd, read in large chunks so the digest, not the reads, sets
// the pace.
base::Result<std::string> HashRange(int fd, uint64_t size, const std::string& shown) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Invalid("digest");
  std::unique_ptr<char[]> buf(new char[kHashChunk]);
  uint64_t off = 0;
  while (off < size) {
    // The last chunk is cut to what remains, so bytes behind size, such as the manifest and CMS of
    // a signed executable, stay out of the digest.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kHashChunk, size - off));
    const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before off reaches size means the file is shorter than when it was measured;
    // without this case the loop would never end.
    if (n <= 0) return base::Annotate(shown, n < 0 ? base::Errno(errno, "read") : Invalid("file shrank"));
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &n);
  return base::LowerHex(md, n);
}

// A file that somebody other than root may be able to write or replace: a final link is not
// followed, a FIFO or device does not block the open, and only a regular file is read.
base::Result<UniqueFd> OpenRegular(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return base::Errno(errno, "open", path);
  struct ::stat st {};
  if (::fstat(fd.get(), &st) < 0) return base::Errno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return base::Annotate(path + " is not a regular file", ErrUnsigned);
  return fd;
}

// The size is taken once from the open descriptor: bytes appended later are left out, and a file
// that shrinks fails in HashRange.
base::Result<std::string> HashFile(const std::string& path) {
  auto fd = OpenRegular(path);
  if (!fd.ok()) return fd.error();
  struct ::stat st {};
  if (::fstat(fd->get(), &st) < 0) return base::Errno(errno, "stat", path);
  return HashRange(fd->get(), static_cast<uint64_t>(st.st_size), path);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The bundle that seals an executable at "<bundle>.app/Contents/MacOS/<name>" or
// "<bundle>.systemextension/Contents/MacOS/<name>", or "".
std::string EnclosingBundle(const std::string& executable) {
  // For "/Applications/Tool.app/Contents/MacOS/Tool" the result is "/Applications/Tool.app". An
  // executable in "Contents/MacOS/bin" gets "" and counts as a lone one. Only the text of the path
  // is tested; no file is looked up.
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos) return {};
  const std::string dir = executable.substr(0, slash);
  if (!EndsWith(dir, ".app/Contents/MacOS") && !EndsWith(dir, ".systemextension/Contents/MacOS")) return {};
  return dir.substr(0, dir.size() - std::strlen("/Contents/MacOS"));
}

// Each sealed entry's full path and status.
using Sealed = std::vector<std::pair<std::string, struct ::stat>>;

// Every entry of the bundle except its executable: "dir", "link:<target>" or the file's hash.
base::Error Seal(const std::string& bundle, const std::string& rel, const std::string& skip,
                 std::vector<std::pair<std::string, std::string>>& out, Sealed* states = nullptr) {
  // rel is the path below the bundle, empty for the bundle itself, and grows by one name per
  // recursion. On an error, out and states keep what was added so far, so callers must drop them.
  const std::string dir = rel.empty() ? bundle : bundle + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::Errno(errno, "opendir", dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string entry = rel.empty() ? name : rel + "/" + name;
    const std::string full = bundle + "/" + entry;
    // The executable's own manifest holds this list, so sealing it here would make its hash depend
    // on itself. exec_sha256 covers it instead.
    if (entry == skip) continue;
    struct ::stat st {};
    if (::lstat(full.c_str(), &st) < 0) return base::Errno(errno, "lstat", full);
    // Taken before the entry is read, so a write during the hashing leaves a stored status that no
    // longer matches the file.
    if (states != nullptr) states->emplace_back(full, st);
    if (S_ISDIR(st.st_mode)) {
      out.emplace_back(entry, "dir");
      if (Error err = Seal(bundle, entry, skip, out, states)) return err;
    } else if (S_ISLNK(st.st_mode)) {
      // The text of the link is sealed and the link is not followed, so what it points to is not
      // hashed through it. A target that fills the buffer may have been cut off and is refused.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<size_t>(n) >= target.size()) return base::Errno(errno, "readlink", full);
      target.resize(static_cast<size_t>(n));
      out.emplace_back(entry, "link:" + target);
    } else if (S_ISREG(st.st_mode)) {
      auto hash = HashFile(full);
      if (!hash.ok()) return hash.error();
      out.emplace_back(entry, *hash);
    } else {
      return Invalid(full + " cannot be sealed");
    }
  }
  return {};
}

// Sign calls this twice, once for the bytes it signs and once for those it stores, so equal
// manifests must give equal text. An absent team or absent entitlements write no member at all.
std::string WriteManifest(const Manifest& m) {
  strictjson::Writer w;
  w.BeginObject();
  w.Key("identifier");
  w.String(m.identifier);
  if (m.team_id) {
    w.Key("team_id");
    w.String(*m.team_id);
  }
  w.Key("flags");
  w.Uint(m.flags);
  if (m.entitlements) {
    w.Key("entitlements");
    // The entitlements are JSON text already; written as a string they would come back as a
    // different value.
    w.Raw(*m.entitlements);
  }
  w.Key("exec_sha256");
  w.String(m.exec_sha256);
  w.Key("resources");
  w.BeginObject();
  for (const auto& [path, seal] : m.resources) {
    w.Key(path);
    w.String(seal);
  }
  w.EndObject();
  w.EndObject();
  return std::move(w.out());
}

// Takes the first organizational unit of the subject, converted to UTF-8. A leaf without one
// yields an empty team, which still has to appear in the manifest for Verify to accept the
// signature.
std::string LeafTeam(X509* leaf) {
  const X509_NAME* name = X509_get_subject_name(leaf);
  const int i = X509_NAME_get_index_by_NID(name, NID_organizationalUnitName, -1);
  if (i < 0) return {};
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string team(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return team;
}

// The detached CMS over manifest; its signer when the signature holds, else null.
Cert VerifyCms(std::string_view cms_der, std::string_view manifest, Cms& cms) {
  // p must end exactly at the end of the input, so trailing bytes are refused. cms is handed back
  // because Anchored later takes the certificates from it.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(cms_der.data());
  cms.reset(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(cms_der.size())));
  if (!cms || p != reinterpret_cast<const unsigned char*>(cms_der.data() + cms_der.size())) return nullptr;
  Bio content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
  // The chain is judged separately against the anchor; here only the signature over the manifest.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                 CMS_DETACHED | CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return nullptr;
  }
  Signers signers(CMS_get0_signers(cms.get()));
  // Exactly one signer is required, so the team and the anchor are judged for the same certificate
  // that made the signature.
  if (!signers || sk_X509_num(signers.get()) != 1) return nullptr;
  X509* leaf = sk_X509_value(signers.get(), 0);
  X509_up_ref(leaf);
  return Cert(leaf);
}

// Reads the anchor again on each call, and returns false for an unreadable anchor just as for a
// broken chain. A signature can therefore be valid and yet not anchored.
bool Anchored(CMS_ContentInfo* cms, X509* leaf) {
  auto pem = filesecurity::ReadRootOwned(Path(kAnchorPath), kAnchorLimit);
  if (!pem.ok()) return false;
  Bio bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  Cert anchor(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!anchor) return false;
  Store store(X509_STORE_new());
  if (!store || X509_STORE_add_cert(store.get(), anchor.get()) != 1) return false;
  // Certificates from the signature only serve as links of the chain; the one root of trust is the
  // anchor in the store.
  Certs untrusted(CMS_get1_certs(cms));
  StoreCtx ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf, untrusted.get()) != 1) return false;
  return X509_verify_cert(ctx.get()) == 1;
}

// What the tail of an executable holds, read but not yet judged. manifest_bytes keeps the text as
// stored, because the CMS and the code hash cover those bytes and not a rewritten form of
// manifest.
struct Loaded {
  Manifest manifest;
  std::string manifest_bytes;
  std::string cms;
  uint64_t exec_size = 0;
};

base::Result<Loaded> Load(int fd, const std::string& shown) {
  struct ::stat st {};
  if (::fstat(fd, &st) < 0) return base::Errno(errno, "stat", shown);
  if (!S_ISREG(st.st_mode)) return base::Annotate(shown + " is not a regular file", ErrUnsigned);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kFooterSize) return base::Annotate(shown, ErrUnsigned);
  std::array<char, kFooterSize> last{};
  if (::pread(fd, last.data(), last.size(), static_cast<off_t>(size - kFooterSize)) != static_cast<ssize_t>(kFooterSize)) {
    return base::Errno(errno, "read", shown);
  }
  auto footer = ParseFooter(std::string_view(last.data(), last.size()), size);
  if (!footer.ok()) return base::Annotate(shown, footer.error());
  Loaded l;
  l.exec_size = footer->exec_size;
  // Manifest and CMS lie back to back behind the program, so one read fetches both. ParseFooter
  // has bounded both lengths, which bounds this allocation.
  std::string blob(size_t{footer->manifest_size} + footer->cms_size, '\0');
  if (!blob.empty() && ::pread(fd, blob.data(), blob.size(), static_cast<off_t>(footer->exec_size)) !=
                           static_cast<ssize_t>(blob.size())) {
    return base::Errno(errno, "read", shown);
  }
  l.manifest_bytes = blob.substr(0, footer->manifest_size);
  l.cms = blob.substr(footer->manifest_size);
  auto m = ParseManifest(l.manifest_bytes);
  if (!m.ok()) return base::Annotate(shown, m.error());
  l.manifest = std::move(m).value();
  return l;
}

// Least significant byte first, whatever the machine's own order: 300 is 0x012c and is written as
// 2c 01 00 00.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Starts at the last byte, so 2c 01 00 00 builds 0, 0, 1 and then 1 * 256 + 44 = 300. The cast
// keeps bytes above 0x7f from being sign-extended. p must have four readable bytes.
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

base::Result<StaticCode> CodeOfExecutable(const std::string& exe) {
  StaticCode code;
  code.executable = exe;
  code.bundle = EnclosingBundle(exe);
  return code;
}

}  // namespace

// The footer is two lengths followed by the magic. A wrong size or magic means unsigned; the right
// magic with bad lengths means an invalid signature. In a file of 10000 bytes with a 16-byte
// footer, lengths 300 and 1200 give sig 1516 and exec_size 8484.
base::Result<Footer> ParseFooter(std::string_view last16, uint64_t file_size) {
  if (last16.size() != kFooterSize || last16.substr(8) != kTrailerMagic) return ErrUnsigned;
  Footer f;
  f.manifest_size = GetU32(last16.data());
  f.cms_size = GetU32(last16.data() + 4);
  // A manifest is mandatory, while a CMS length of 0 is allowed and is how an ad-hoc signature
  // appears.
  if (f.manifest_size == 0 || f.manifest_size > kManifestLimit || f.cms_size > kCmsLimit) {
    return Invalid("signature lengths out of range");
  }
  // Summed in 64 bits so that it cannot overflow, and compared before the subtraction so that
  // exec_size cannot wrap below zero.
  const uint64_t sig = uint64_t{f.manifest_size} + f.cms_size + kFooterSize;
  if (sig > file_size) return Invalid("signature longer than the file");
  f.exec_size = file_size - sig;
  return f;
}

// An unknown member or one of the wrong type is refused, and so is a manifest that lacks one of
// the four required members. Only team_id and entitlements may be absent.
base::Result<Manifest> ParseManifest(std::string_view bytes) {
  auto value = strictjson::Decode(bytes);
  if (!value.ok()) return base::Annotate("manifest", Invalid(value.error().Message()));
  if (!value->is_object()) return Invalid("manifest is not an object");
  Manifest m;
  bool have_id = false, have_flags = false, have_hash = false, have_resources = false;
  for (const auto& [key, v] : value->object()) {
    if (key == "identifier" && v.is_string() && !v.text().empty()) {
      m.identifier = v.text();
      have_id = true;
    } else if (key == "team_id" && v.is_string()) {
      m.team_id = v.text();
    } else if (key == "flags" && v.is_number()) {
      uint64_t n = 0;
      // from_chars may stop early, so p must reach the end: "1.5" and "1e3" both parse as 1 and
      // are refused. So is 4294967296, which exceeds UINT32_MAX.
      const char* end = v.text().data() + v.text().size();
      auto [p, ec] = std::from_chars(v.text().data(), end, n);
      if (ec != std::errc() || p != end || n > UINT32_MAX) return Invalid("manifest flags");
      m.flags = static_cast<uint32_t>(n);
      have_flags = true;
    } else if (key == "entitlements") {
      m.entitlements = strictjson::WriteValue(v);
    } else if (key == "exec_sha256" && v.is_string() && v.text().size() == 64 &&
               v.text().find_first_not_of("0123456789abcdef") == std::string::npos) {
      // Only lower-case digits get here, because Verify compares this text with the output of
      // LowerHex as strings.
      m.exec_sha256 = v.text();
      have_hash = true;
    } else if (key == "resources" && v.is_object()) {
      for (const auto& [path, seal] : v.object()) {
        if (!seal.is_string() || path.empty()) return Invalid("manifest resources");
        m.resources.emplace_back(path, seal.text());
      }
      std::sort(m.resources.begin(), m.resources.end());
      have_resources = true;
    } else {
      return Invalid("manifest member " + key);
    }
  }
  if (!have_id || !have_flags || !have_hash || !have_resources) return Invalid("manifest is incomplete");
  return m;
}

namespace {

// A quoted name of the requirement language as this system writes them: a reverse-DNS identifier
// or a team; nothing that would need escaping.
bool TakeQuoted(std::string_view& text, std::string& out) {
  // text and out change only on success. A missing closing quote, an empty name and a character
  // outside the list all return false with nothing consumed.
  if (text.empty() || text.front() != '"') return false;
  const size_t end = text.find('"', 1);
  if (end == std::string_view::npos || end == 1) return false;
  for (char c : text.substr(1, end - 1)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  out.assign(text.substr(1, end - 1));
  text.remove_prefix(end + 1);
  return true;
}

// A text shorter than word compares unequal, since substr stops at its end. Spaces are part of the
// words, so the spacing of a requirement must match exactly.
bool TakeWord(std::string_view& text, std::string_view word) {
  if (text.substr(0, word.size()) != word) return false;
  text.remove_prefix(word.size());
  return true;
}

}  // namespace

// Consumes the text clause by clause: anchor apple generic and identifier "com.example.tool" takes
// the anchor, then " and ", then the identifier, and ends with empty text. Clauses may come in any
// order but not twice. The anchor and an identifier are required; the team is optional.
base::Result<Requirement> CompileRequirement(std::string_view text) {
  Requirement r;
  bool anchored = false;
  bool named = false;
  // first forces one pass, so empty text fails for want of a clause, and lets the first clause go
  // without " and ". A trailing " and " leaves empty text inside the loop, where no clause
  // matches.
  for (bool first = true; first || !text.empty(); first = false) {
    if (!first && !TakeWord(text, " and ")) return ErrRequirementSyntax;
    if (TakeWord(text, "anchor apple generic")) {
      if (anchored) return ErrRequirementSyntax;
      anchored = true;
    } else if (TakeWord(text, "identifier ")) {
      std::string identifier;
      if (named || !TakeQuoted(text, identifier)) return ErrRequirementSyntax;
      r.identifiers.push_back(std::move(identifier));
      named = true;
    } else if (TakeWord(text, "(identifier ")) {
      // Alternatives of the identifier alone, each written in full: (identifier "a" or identifier "b").
      if (named) return ErrRequirementSyntax;
      for (bool more = true; more;) {
        std::string identifier;
        if (!TakeQuoted(text, identifier)) return ErrRequirementSyntax;
        r.identifiers.push_back(std::move(identifier));
        if (TakeWord(text, ")")) {
          more = false;
        } else if (!TakeWord(text, " or identifier ")) {
          return ErrRequirementSyntax;
        }
      }
      if (r.identifiers.size() < 2) return ErrRequirementSyntax;
      named = true;
    } else if (TakeWord(text, "certificate leaf[subject.OU] = ")) {
      std::string team;
      if (r.leaf_team || !TakeQuoted(text, team)) return ErrRequirementSyntax;
      r.leaf_team = std::move(team);
    } else {
      return ErrRequirementSyntax;
    }
  }
  if (!anchored || !named) return ErrRequirementSyntax;
  return r;
}

base::Result<StaticCode> StaticCodeForPath(const std::string& path) {
  struct ::stat st {};
  // stat follows links, but the path is kept as given, so a file path that ends in a link passes
  // here and is refused later by OpenRegular.
  if (::stat(path.c_str(), &st) < 0) return base::Errno(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) {
    std::string bundle = path;
    while (bundle.size() > 1 && bundle.back() == '/') bundle.pop_back();
    // Only ".app" directories are accepted, although EnclosingBundle also knows system extensions;
    // one of those has to be named by its executable.
    if (!EndsWith(bundle, ".app")) return base::Annotate(path + " is not a bundle", ErrUnsigned);
    const std::string base = bundle.substr(bundle.rfind('/') + 1);
    // "/Applications/Tool.app/" loses its slash, base is "Tool.app", and cutting the four
    // characters of ".app" gives the executable "/Applications/Tool.app/Contents/MacOS/Tool".
    return StaticCode{bundle + "/Contents/MacOS/" + base.substr(0, base.size() - 4), bundle};
  }
  return CodeOfExecutable(path);
}

base::Result<StaticCode> SelfCode() {
  auto exe = ExecutablePath(::getpid());
  if (!exe.ok()) return exe.error();
  return CodeOfExecutable(*exe);
}

namespace {

base::Result<SigningInfo> InfoOf(const Loaded& loaded) {
  SigningInfo info;
  info.identifier = loaded.manifest.identifier;
  info.team = loaded.manifest.team_id;
  info.flags = loaded.manifest.flags;
  info.entitlements = loaded.manifest.entitlements;
  unsigned char digest[20];
  // SHA-1 gives 20 bytes, which become 40 upper-case digits: 0x3c is appended as '3' and then 'C'.
  // The manifest holds exec_sha256 and the seals, so a change to the program or its bundle shows
  // up here once it is signed again.
  if (EVP_Digest(loaded.manifest_bytes.data(), loaded.manifest_bytes.size(), digest, nullptr, EVP_sha1(), nullptr) != 1) {
    return base::New("code directory hash unavailable");
  }
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char b : digest) {
    info.cdhash.push_back(kDigits[b >> 4]);
    info.cdhash.push_back(kDigits[b & 15]);
  }
  return info;
}

// What a valid signature proves, before any requirement is applied to it.
struct Verdict {
  SigningInfo info;
  std::string leaf_team;  // empty for an ad-hoc signature
  // Verify records this without enforcing it; Satisfies refuses false as soon as there is a
  // requirement.
  bool anchored = false;
};

// The signature of the executable open at fd, which executable names, checked strictly: its
// hash, its CMS and team, and the seal of the bundle executable lies in (never another one).
// states, when given, receives each sealed entry's status as it was before it was read.
base::Result<Verdict> Verify(int fd, const std::string& executable, const std::string& bundle_hint, Sealed* states) {
  auto loaded = Load(fd, executable);
  if (!loaded.ok()) return loaded.error();
  const Manifest& m = loaded->manifest;

  // Only the bytes in front of the manifest are hashed, since the manifest holds the hash and
  // cannot cover itself.
  auto hash = HashRange(fd, loaded->exec_size, executable);
  if (!hash.ok()) return hash.error();
  if (*hash != m.exec_sha256) return Invalid(executable + " was changed after signing");

  Cms cms;
  Cert leaf;
  if (loaded->cms.empty()) {
    // Ad hoc means the flag set, no CMS and no team. Cutting the CMS out of a fully signed file
    // therefore fails, as its manifest lacks the flag.
    if ((m.flags & kFlagAdhoc) == 0 || m.team_id) return Invalid("a signature without CMS must be ad hoc");
  } else {
    if ((m.flags & kFlagAdhoc) != 0) return Invalid("an ad-hoc signature carries a CMS");
    leaf = VerifyCms(loaded->cms, loaded->manifest_bytes, cms);
    if (!leaf) return Invalid("the CMS does not sign the manifest");
    // The manifest's team is a claim by whoever signed; it counts only when it equals the one in
    // the certificate.
    if (!m.team_id || *m.team_id != LeafTeam(leaf.get())) return Invalid("team differs from the certificate's");
  }

  // The bundle comes from the executable's path. A hint can only narrow what is accepted, and an
  // empty one skips the comparison.
  const std::string bundle = EnclosingBundle(executable);
  if (bundle != bundle_hint && !bundle_hint.empty()) return Invalid("bundle does not hold the executable");
  std::vector<std::pair<std::string, std::string>> sealed;
  if (!bundle.empty()) {
    // Seal reports the entries of the bundle but not the bundle directory itself. Its status is
    // added here so that a name added or removed at the top level also ends a kept verdict.
    if (states != nullptr) {
      struct ::stat st {};
      if (::lstat(bundle.c_str(), &st) < 0) return base::Annotate("bundle", Invalid(bundle));
      states->emplace_back(bundle, st);
    }
    // For "/Applications/Tool.app/Contents/MacOS/Tool" this drops the bundle and one slash and
    // leaves "Contents/MacOS/Tool", the form in which Seal compares entries.
    const std::string skip = executable.substr(bundle.size() + 1);
    if (Error err = Seal(bundle, "", skip, sealed, states)) return base::Annotate("bundle", Invalid(err.Message()));
  }
  // A lone executable has an empty sealed list, so its manifest may not list resources either.
  if (sealed != m.resources) return Invalid("bundle contents differ from the sealed resources");

  auto info = InfoOf(*loaded);
  if (!info.ok()) return info.error();
  Verdict v;
  v.info = std::move(*info);
  if (leaf) {
    v.leaf_team = LeafTeam(leaf.get());
    v.anchored = Anchored(cms.get(), leaf.get());
  }
  return v;
}

// Without a requirement, whatever Verify accepted will do, ad hoc included. Otherwise the anchor,
// one of the identifiers and, if given, the team must all match.
Error Satisfies(const Verdict& v, const Requirement* requirement) {
  if (requirement == nullptr) return {};
  if (!v.anchored) return base::Annotate("anchor", ErrRequirement);
  if (std::find(requirement->identifiers.begin(), requirement->identifiers.end(), v.info.identifier) ==
      requirement->identifiers.end()) {
    return base::Annotate("identifier", ErrRequirement);
  }
  if (requirement->leaf_team && v.leaf_team != *requirement->leaf_team) return base::Annotate("leaf team", ErrRequirement);
  return {};
}

// An in-place write of equal length leaves inode and size alone. The change time catches it and,
// unlike the modification time, cannot be set through utimensat.
bool SameFile(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mode == b.st_mode &&
         a.st_uid == b.st_uid && a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// A positive verdict on a running image, valid while the image, every entry of its bundle and the
// anchor are the files they were when it was reached (any write, rename, chmod or chown moves a
// file's change time).
struct Kept {
  struct ::stat image {};
  std::string executable;
  Sealed sealed;
  // Empty when there was no anchor file, so an anchor that appears later ends the verdict too.
  std::optional<struct ::stat> anchor;
  Verdict verdict;
};

// A handful of executables are ever admitted (the application's two copies, the daemon, the
// extension); more entries than this are dropped oldest first.
constexpr size_t kKeptLimit = 8;

// Guards the vector below. It is not held while Verify reads files, so two threads may check the
// same image at the same time.
std::mutex kept_mu;
std::vector<Kept>& KeptVerdicts() {
  // Allocated once and never freed, so it stays usable while static objects are destroyed at exit.
  // Callers hold kept_mu for as long as they use the reference.
  static auto* kept = new std::vector<Kept>();
  return *kept;
}

std::optional<struct ::stat> AnchorState() {
  struct ::stat st {};
  if (::lstat(Path(kAnchorPath).c_str(), &st) < 0) return std::nullopt;
  return st;
}

// Compares file status and reads no contents. One missing or changed entry ends the verdict for
// the whole bundle, and a file added to a sealed directory shows as a change of that directory.
bool StillTrue(const Kept& k, const struct ::stat& image, const std::string& executable) {
  if (!SameFile(k.image, image) || k.executable != executable) return false;
  for (const auto& [path, st] : k.sealed) {
    struct ::stat now {};
    if (::lstat(path.c_str(), &now) < 0 || !SameFile(now, st)) return false;
  }
  const auto anchor = AnchorState();
  return anchor.has_value() == k.anchor.has_value() && (!anchor || SameFile(*anchor, *k.anchor));
}

base::Result<Verdict> VerifyImage(int fd, const struct ::stat& image, const std::string& executable) {
  {
    std::lock_guard lock(kept_mu);
    auto& kept = KeptVerdicts();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      // There is at most one entry per device and inode, so the first match decides: it is
      // returned, or dropped as stale.
      if (it->image.st_dev != image.st_dev || it->image.st_ino != image.st_ino) continue;
      if (StillTrue(*it, image, executable)) return it->verdict;
      kept.erase(it);
      break;
    }
  }
  Kept k;
  k.image = image;
  k.executable = executable;
  // The states of the image, the anchor and the sealed entries are each taken before the thing
  // they describe is read. A change during Verify thus leaves an old state in k, which the next
  // StillTrue refuses.
  k.anchor = AnchorState();
  auto verdict = Verify(fd, executable, "", &k.sealed);
  if (!verdict.ok()) return verdict.error();
  k.verdict = *verdict;
  std::lock_guard lock(kept_mu);
  auto& kept = KeptVerdicts();
  // Another thread may have stored the same image while the lock was free; erasing first keeps one
  // entry per image. New entries go to the back, so the front is the oldest.
  std::erase_if(kept, [&](const Kept& old) { return old.image.st_dev == image.st_dev && old.image.st_ino == image.st_ino; });
  if (kept.size() >= kKeptLimit) kept.erase(kept.begin());
  kept.push_back(std::move(k));
  return verdict;
}

struct Checked {
  StaticCode code;
  dev_t dev = 0;
  ino_t ino = 0;
};

// CodeOfProcess for a process whose start time is already known.
base::Result<Checked> CheckProcess(pid_t pid, uint64_t starttime, const Requirement& requirement,
                                   std::span<const std::string> executables) {
  const std::string shown = "process " + std::to_string(pid);
  auto image = OpenImage(pid);
  if (!image.ok()) return image.error();
  struct ::stat st {};
  if (::fstat(image->get(), &st) < 0) return base::Errno(errno, "stat", shown);
  // A path counts only if it is a regular file with the device and inode of the running image. A
  // process whose file has since been replaced by rename therefore no longer matches.
  const std::string* named = nullptr;
  for (const std::string& executable : executables) {
    struct ::stat at {};
    if (::lstat(executable.c_str(), &at) == 0 && S_ISREG(at.st_mode) && at.st_dev == st.st_dev &&
        at.st_ino == st.st_ino) {
      named = &executable;
      break;
    }
  }
  if (named == nullptr) return base::Annotate(shown + " runs none of the executables of its code", ErrRequirement);
  auto verdict = VerifyImage(image->get(), st, *named);
  if (!verdict.ok()) return verdict.error();
  if (Error err = Satisfies(*verdict, &requirement)) return err;
  // The signature speaks for the file alone, so the process is examined as well. ESRCH is reported
  // apart, as a process that ended and not as one that broke the requirement.
  if (Error err = RunsOnlyOwnCode(pid, st.st_dev, st.st_ino)) {
    if (base::IsErrno(err, ESRCH)) return base::Annotate(shown, ErrProcessGone);
    return base::Annotate(shown + " runs other code: " + err.Message(), ErrRequirement);
  }
  // Comes last because a pid can be reused while the checks run; the start time tells the first
  // process from a later one with the same number.
  if (Error err = Recheck(PeerToken{.pid = pid, .starttime = starttime})) return err;
  Checked c;
  c.code.executable = *named;
  c.code.bundle = EnclosingBundle(*named);
  // The verified information travels with the code, so ReadSigningInfo need not go back to a file
  // that may have been replaced since.
  c.code.running = std::make_shared<const SigningInfo>(verdict->info);
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  return c;
}

}  // namespace

base::Result<StaticCode> CodeOfProcess(pid_t pid, const Requirement& requirement,
                                       std::span<const std::string> executables) {
  // The start time is read before anything else, so the Recheck at the end of CheckProcess covers
  // the whole span of the check.
  auto before = ReadStat(pid);
  if (!before.ok()) return before.error();
  auto checked = CheckProcess(pid, before->starttime, requirement, executables);
  if (!checked.ok()) return checked.error();
  return std::move(checked->code);
}

base::Result<PeerCode> CodeOfConnection(int socket_fd, const Requirement& requirement,
                                        std::span<const std::string> executables) {
  auto token = PeerTokenOf(socket_fd);
  if (!token.ok()) return token.error();
  auto checked = CheckProcess(token->pid, token->starttime, requirement, executables);
  if (!checked.ok()) return checked.error();
  // A socket end can be shared through fork or passed on, so the process in the token may not be
  // the only one able to write. Each other holder must run the same image and only its own code.
  // Its signature needs no second check, since device and inode match the image already verified.
  auto holders = PeerEndHolders(socket_fd);
  if (!holders.ok()) return holders.error();
  if (holders->empty()) return base::Annotate("no process holds the peer's end", ErrProcessGone);
  for (pid_t pid : *holders) {
    if (pid == token->pid) continue;
    const std::string shown = "process " + std::to_string(pid) + " holding the connection";
    auto image = OpenImage(pid);
    if (!image.ok()) {
      if (base::IsErrno(image.error(), ESRCH)) continue;  // ended: it holds nothing now
      return image.error();
    }
    struct ::stat st {};
    if (::fstat(image->get(), &st) < 0) return base::Errno(errno, "stat", shown);
    if (st.st_dev != checked->dev || st.st_ino != checked->ino) {
      return base::Annotate(shown + " runs another image", ErrRequirement);
    }
    if (Error err = RunsOnlyOwnCode(pid, st.st_dev, st.st_ino)) {
      if (base::IsErrno(err, ESRCH)) continue;
      return base::Annotate(shown + " runs other code: " + err.Message(), ErrRequirement);
    }
  }
  // CheckProcess has already rechecked the peer, but examining the holders took more time, so the
  // token is checked again before it is handed out.
  if (Error err = Recheck(*token)) return err;
  return PeerCode{*token, std::move(checked->code)};
}

// Running code returns what was verified. Otherwise the manifest is read from disk without
// checking hash, CMS or seal, so the result is only a claim until CheckValidity has passed.
base::Result<SigningInfo> ReadSigningInfo(const StaticCode& code) {
  if (code.running) return *code.running;
  auto fd = OpenRegular(code.executable);
  if (!fd.ok()) return fd.error();
  auto loaded = Load(fd->get(), code.executable);
  if (!loaded.ok()) return loaded.error();
  return InfoOf(*loaded);
}

// Reads the file on disk even when code.running is set, and neither uses nor stores a kept
// verdict.
base::Error CheckValidity(const StaticCode& code, const Requirement* requirement) {
  auto fd = OpenRegular(code.executable);
  if (!fd.ok()) return fd.error();
  auto verdict = Verify(fd->get(), code.executable, code.bundle, nullptr);
  if (!verdict.ok()) return verdict.error();
  return Satisfies(*verdict, requirement);
}

// --- Signing.

namespace {

base::Result<Pkey> NewKey() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) return Invalid("key generation");
  return key;
}

// The key is written without encryption, so the returned text must be guarded like the key itself.
std::string PemOfKey(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string PemOfCert(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The context gives OpenSSL the issuer and subject that some extension values refer to.
// X509_add_ext stores a copy, so ext is freed here whether or not it succeeded.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

// A null issuer makes a self-signed certificate: subject doubles as the issuer name, and
// issuer_key must then be key itself.
base::Result<Cert> MakeCert(EVP_PKEY* key, X509_NAME* subject, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear, the DER integer needs no extra leading zero byte and stays within 16
  // bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // The field counts from zero, so 2 means X.509 version 3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  // Starting a day in the past lets a verifier whose clock is somewhat behind accept the
  // certificate. The end, 20 * 365 days, is 630720000 seconds and fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 86400);
  X509_set_subject_name(cert.get(), subject);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  const bool ok = ca ? AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                           AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
                     : AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
                           AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Invalid("certificate");
  return cert;
}

Pkey ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Pkey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// Keeps the order of the PEM text, so index 0 is its first certificate, which the callers take as
// the leaf or issuer. Text without a certificate gives an empty stack, which they test for.
Certs ReadCerts(const std::string& pem) {
  Certs certs(sk_X509_new_null());
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) sk_X509_push(certs.get(), c);
  ERR_clear_error();
  return certs;
}

}  // namespace

base::Result<Anchor> MintAnchor(std::string_view common_name) {
  auto key = NewKey();
  if (!key.ok()) return key.error();
  std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                             static_cast<int>(common_name.size()), -1, 0);
  auto cert = MakeCert(key->get(), name.get(), nullptr, key->get(), true);
  if (!cert.ok()) return cert.error();
  return Anchor{PemOfKey(key->get()), PemOfCert(cert->get())};
}

base::Result<Identity> MintLeaf(const Anchor& anchor, std::string_view team, std::string_view common_name) {
  Pkey anchor_key = ReadKey(anchor.key_pem);
  Certs anchor_certs = ReadCerts(anchor.cert_pem);
  if (!anchor_key || sk_X509_num(anchor_certs.get()) < 1) return Invalid("anchor");
  auto key = NewKey();
  if (!key.ok()) return key.error();
  std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>> name(X509_NAME_new());
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.data()),
                             static_cast<int>(common_name.size()), -1, 0);
  // An empty team leaves the OU out, and LeafTeam then returns an empty string for this
  // certificate.
  if (!team.empty()) {
    X509_NAME_add_entry_by_txt(name.get(), "OU", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(team.data()),
                               static_cast<int>(team.size()), -1, 0);
  }
  auto cert = MakeCert(key->get(), name.get(), sk_X509_value(anchor_certs.get(), 0), anchor_key.get(), false);
  if (!cert.ok()) return cert.error();
  // Only the leaf goes into the identity. Anchored reads the anchor from its own file, so the
  // signature need not carry it.
  return Identity{PemOfKey(key->get()), PemOfCert(cert->get())};
}

base::Error Sign(const std::string& path, const SignOptions& options) {
  std::string bytes;
  {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return base::Errno(errno, "open", path);
    struct ::stat st {};
    if (::fstat(fd.get(), &st) < 0) return base::Errno(errno, "stat", path);
    bytes.resize(static_cast<size_t>(st.st_size));
    if (::pread(fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      return base::Errno(errno, "read", path);
    }
  }
  // Signing again replaces the old signature instead of stacking a second one. A tail that
  // ParseFooter refuses counts as part of the program and stays.
  if (bytes.size() >= kFooterSize) {
    auto footer = ParseFooter(std::string_view(bytes).substr(bytes.size() - kFooterSize), bytes.size());
    if (footer.ok()) bytes.resize(static_cast<size_t>(footer->exec_size));
  }

  Manifest m;
  m.identifier = options.identifier;
  m.flags = options.flags;
  m.entitlements = options.entitlements;
  // Hashed after the old signature is cut off, so it covers the same range that Verify hashes.
  m.exec_sha256 = base::Sha256Hex(bytes);
  const std::string bundle = EnclosingBundle(path);
  if (!bundle.empty()) {
    // The other files of the bundle must be final by now: changing one later, for example by
    // signing a nested executable, breaks this seal.
    if (Error err = Seal(bundle, "", path.substr(bundle.size() + 1), m.resources)) return err;
  }
  std::string cms_der;
  if (options.identity) {
    Pkey key = ReadKey(options.identity->key_pem);
    Certs certs = ReadCerts(options.identity->cert_pem);
    if (!key || sk_X509_num(certs.get()) < 1) return Invalid("signing identity");
    X509* leaf = sk_X509_value(certs.get(), 0);
    m.team_id = LeafTeam(leaf);
    // Team and flag are settled before the manifest is written, because Verify refuses a CMS
    // beside the ad-hoc flag.
    m.flags &= ~kFlagAdhoc;
    const std::string manifest = WriteManifest(m);
    Certs chain(sk_X509_new_null());
    // Starts at 1 because CMS_sign adds the leaf itself. certs keeps its own references, so each
    // certificate pushed needs another.
    for (int i = 1; i < sk_X509_num(certs.get()); ++i) {
      X509* c = sk_X509_value(certs.get(), i);
      X509_up_ref(c);
      sk_X509_push(chain.get(), c);
    }
    Bio content(BIO_new_mem_buf(manifest.data(), static_cast<int>(manifest.size())));
    Cms cms(CMS_sign(leaf, key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY | CMS_NOSMIMECAP));
    if (!cms) return Invalid("CMS signing");
    const int n = i2d_CMS_ContentInfo(cms.get(), nullptr);
    if (n <= 0) return Invalid("CMS encoding");
    cms_der.resize(static_cast<size_t>(n));
    unsigned char* p = reinterpret_cast<unsigned char*>(cms_der.data());
    i2d_CMS_ContentInfo(cms.get(), &p);
  } else {
    m.flags |= kFlagAdhoc;
  }
  // m has not changed since the CMS was made, so this text equals the signed one; altering m in
  // between would break the signature.
  const std::string manifest = WriteManifest(m);
  bytes += manifest;
  bytes += cms_der;
  PutU32(bytes, static_cast<uint32_t>(manifest.size()));
  PutU32(bytes, static_cast<uint32_t>(cms_der.size()));
  bytes += kTrailerMagic;

  // Replaced by rename, so a running copy keeps its own bytes and a reader never sees half a file.
  struct ::stat st {};
  if (::stat(path.c_str(), &st) < 0) return base::Errno(errno, "stat", path);
  const std::string tmp = path + ".sign";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777));
  if (out.get() < 0) return base::Errno(errno, "open", tmp);
  // open applies the umask and leaves the mode of an existing temporary file alone, so fchmod sets
  // the mode exactly. fsync comes before the rename so that the new contents are on disk before
  // they take the old name.
  if (::write(out.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::fchmod(out.get(), st.st_mode & 07777) < 0 || ::fsync(out.get()) < 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::Errno(e, "write", tmp);
  }
  if (::geteuid() == 0) (void)::fchown(out.get(), st.st_uid, st.st_gid);
  if (::rename(tmp.c_str(), path.c_str()) < 0) return base::Errno(errno, "rename", path);
  return {};
}

}  // namespace tavmin::sim::codesign
