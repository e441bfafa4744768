#pragma once
// The update origin's side: the HTTPS client, the release pointer "latest.json" of a channel and
// the download of a package with its size and digest check.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "failure/failure.h"
#include "release/release.h"
#include "strictjson/record.h"

namespace tavmin::update {

// Failure codes that a failed step carries in place of the step's own.
inline const failure::Code kPackageMismatch{"package_mismatch"};
inline const failure::Code kPackageVersionMismatch{"package_version_mismatch"};

inline const base::Error ErrUnsupportedPointer = base::New("unsupported release pointer");
inline const base::Error ErrInvalidPointerFile = base::New("release pointer names an invalid file");
inline const base::Error ErrResponseTooLarge = base::New("response too large");
inline const base::Error ErrInvalidPackageName = base::New("invalid package name");

inline constexpr size_t kPointerLimit = 65'536;
inline constexpr int64_t kPackageLimit = 1'073'741'824;

// A GET client over libcurl: HTTPS only, no redirect ever followed (a redirect answer is handed
// back as it is), no proxy from the environment, the body handed over as it arrives.
class Client {
 public:
  // Receives the status of the final answer's head; an error ends the exchange before the body.
  using Head = std::function<base::Error(long status)>;
  // Receives the body's bytes in order; an error ends the exchange.
  using Body = std::function<base::Error(std::string_view bytes)>;

  // roots_pem: the certificates a server must chain to; empty: the system's trust store.
  explicit Client(std::string roots_pem = {});

  // A GET of url under ctx. The error of head or body is returned as it is.
  base::Error Get(const base::Context& ctx, const std::string& url, const Head& head, const Body& body) const;

 private:
  std::string roots_pem_;
};

// One file of a release.
struct FileRecord {
  std::string path;  // read, not used
  std::string url;
  int64_t size = 0;
  std::string sha256;

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("path", &FileRecord::path), strictjson::Field("url", &FileRecord::url),
                      strictjson::Field("size", &FileRecord::size),
                      strictjson::Field("sha256", &FileRecord::sha256)};
  }
};

// "latest.json" of a channel, schema "tavmin.downloads/1".
struct Pointer {
  std::string schema;
  std::string channel;
  std::string version;
  std::vector<FileRecord> files;
  release::Version parsed;  // version, once checked

  static constexpr auto JsonFields() {
    return std::tuple{strictjson::Field("schema", &Pointer::schema), strictjson::Field("channel", &Pointer::channel),
                      strictjson::Field("version", &Pointer::version), strictjson::Field("files", &Pointer::files)};
  }

  // The file whose URL's base name is name.
  std::optional<FileRecord> File(std::string_view name) const;
};

// The last element of a URL's path (or of a path) after trailing slashes are dropped: "." for an
// empty path and "/" for one of slashes only.
std::string BaseName(std::string_view url);

// Whether name may be a package's file name.
bool validFileName(std::string_view name);

// The pointer in body, asked for on channel of origin, with every rule checked.
base::Result<Pointer> decodePointer(std::string_view body, std::string_view origin, std::string_view channel);

// GET url: anything but a 200 answer is "GET <base name>: status <code>". The body is read to at
// most limit bytes: into writer when there is one (more is package_mismatch), else returned (more
// is "response too large").
base::Result<std::string> get(const base::Context& ctx, const Client& client, const std::string& url, int64_t limit,
                              const Client::Body* writer);

// origin + channel + "/latest.json", decoded and checked.
base::Result<Pointer> Fetch(const base::Context& ctx, const Client& client, std::string_view origin,
                            std::string_view channel);

// Downloads file into directory under its base name, checked against its size and digest; the
// path. A failure leaves no file behind.
base::Result<std::string> Download(const base::Context& ctx, const Client& client, const std::string& directory,
                                   const FileRecord& file);

}  // namespace tavmin::update
