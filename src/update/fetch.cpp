/*
 * Fetches a channel's release pointer and the packages it names over HTTPS. Fetch and Download
 * both go through get, which adds the status check and the byte limit to Client::Get, where
 * libcurl is driven. Client::Get passes the answer to the head and body callbacks, whose errors
 * stop the transfer and are returned in place of libcurl's own. A pointer is returned only after
 * its file entries have been checked. A package streams through Tee into a temporary file and
 * takes its final name once length and digest match.
 */
#include "update/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/unique_fd.h"
#include "store/store.h"
#include "strictjson/reader.h"

namespace tavmin::update {
namespace {

constexpr std::string_view kSchema = "tavmin.downloads/1";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct MultiFree {
  void operator()(CURLM* p) const { curl_multi_cleanup(p); }
};

// One exchange's state, seen by libcurl's callbacks.
struct Exchange {
  CURL* easy = nullptr;
  const Client::Head* head = nullptr;
  const Client::Body* body = nullptr;
  bool head_seen = false;
  base::Error failure;  // from head or body; ends the transfer
};

// libcurl hands over one header line per call, so the blank line marks the end of a head, and only
// then is the status passed on. With a 100 answer followed by a 200, the first blank line is
// skipped and head sees just 200. Returning 0 instead of len makes libcurl abort the transfer; the
// cause is kept in failure.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  // The end of a head: an interim answer (1xx) is followed by the real one.
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return len;
  ex->head_seen = true;
  if (base::Error err = (*ex->head)(status)) {
    ex->failure = std::move(err);
    return 0;
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  if (base::Error err = (*ex->body)(std::string_view(data, len))) {
    ex->failure = std::move(err);
    return 0;
  }
  return len;
}

// The part of a URL after its authority and before any query or fragment.
std::string_view URLPath(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  const size_t slash = url.find('/', start);
  if (slash == std::string_view::npos) return {};
  std::string_view path = url.substr(slash);
  return path.substr(0, path.find_first_of("?#"));
}

bool Unprintable(unsigned char c) { return c <= 0x20 || c >= 0x7f; }

// A URL as the pointer may name it: an absolute https URL of printable characters with an
// authority, and neither query nor fragment.
bool validFileURL(std::string_view url) {
  for (unsigned char c : url) {
    if (Unprintable(c)) return false;
  }
  if (url.find_first_of("?#") != std::string_view::npos) return false;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string_view rest = url.substr(sep + 3);
  return !rest.empty() && rest.front() != '/';
}

// The digest is later compared as text with the output of LowerHex, so an upper-case one could
// never match and is refused early; 64 digits are the 32 bytes of SHA-256.
bool LowerHexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool validFile(const FileRecord& f, std::string_view origin, std::string_view version) {
  if (!validFileURL(f.url)) return false;
  const std::string base = BaseName(URLPath(f.url));
  if (!validFileName(base)) return false;
  // Rebuilding the URL from origin, version and base name and asking for equality pins all its
  // parts at once: "sub/t.pkg" loses "sub/" in the rebuilt text and "t.pkg/" loses its slash, so
  // both differ and are refused.
  std::string want(origin);
  want.append(version).append("/").append(base);
  if (f.url != want) return false;
  if (f.size < 1 || f.size > kPackageLimit) return false;
  return LowerHexDigest(f.sha256);
}

struct MdFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Hashes and writes a download on two tasks of its own while the network is read, so that neither
// holds the reading up. The body passes through a few fixed slots: memory stays bounded whatever
// the size, and a reader that outruns the disk waits for a free slot.
//
// Lock: mu_ is a leaf; it guards the counters and the error, never the slots' bytes, which only the
// reader fills (before it publishes a slot) and only the tasks read (after).
class Tee {
 public:
  // Four slots of 256 KiB bound the buffered body at 1 MiB per download.
  static constexpr size_t kSlots = 4;
  static constexpr size_t kSlotSize = 256 * 1024;

  Tee(int fd, const std::string& path) : fd_(fd), path_(path) {}
  Tee(const Tee&) = delete;
  Tee& operator=(const Tee&) = delete;
  // The tasks use fd_, path_ and the slots, so they are joined on every way out. After an explicit
  // Finish, writer_ is no longer joinable and this second call returns at once.
  ~Tee() {
    std::array<uint8_t, 32> digest{};
    int64_t written = 0;
    (void)Finish(digest, written);
  }

  base::Error Start() {
    md_.reset(EVP_MD_CTX_new());
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) return base::New("SHA-256 unavailable");
    for (auto& slot : slots_) slot.data = std::make_unique<char[]>(kSlotSize);
    writer_ = std::jthread([this] { Consume(written_, [this](std::string_view b) { return Write(b); }); });
    hasher_ = std::jthread([this] {
      Consume(hashed_, [this](std::string_view b) {
        EVP_DigestUpdate(md_.get(), b.data(), b.size());
        return base::Error();
      });
    });
    return {};
  }

  // Takes bytes; the write error once there is one, which ends the download.
  base::Error Put(std::string_view bytes) {
    while (!bytes.empty()) {
      Slot& slot = slots_[published_ % kSlots];
      // Waiting is needed only when a new slot is begun. A slot is free once both tasks are past
      // it: with published_ 5, written_ 5 and hashed_ 1 the difference is 4, so the reader waits
      // until slot 1 has been hashed too. A write error also ends the wait, so a failed disk
      // cannot hold the reader up.
      if (fill_ == 0) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return published_ - std::min(written_, hashed_) < kSlots || write_err_; });
        if (write_err_) return write_err_;
      }
      const size_t take = std::min(bytes.size(), kSlotSize - fill_);
      std::memcpy(slot.data.get() + fill_, bytes.data(), take);
      fill_ += take;
      bytes.remove_prefix(take);
      if (fill_ == kSlotSize) Publish();
    }
    std::lock_guard lock(mu_);
    return write_err_;
  }

  // Publishes the last bytes, waits for both tasks; the write error, the digest and the length.
  base::Error Finish(std::array<uint8_t, 32>& digest, int64_t& written) {
    if (!writer_.joinable()) return base::New("download was not started");
    if (fill_ > 0) Publish();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    writer_.join();
    hasher_.join();
    unsigned int len = 0;
    EVP_DigestFinal_ex(md_.get(), digest.data(), &len);
    written = bytes_written_;
    return write_err_;
  }

 private:
  struct Slot {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };

  // Called for a full slot and for the last, partly filled one. The size is stored before the
  // counter moves, and taking mu_ for the increment makes size and bytes visible to a task that
  // sees the new count. With fill_ at 0, Put looks for a free slot next.
  void Publish() {
    slots_[published_ % kSlots].size = fill_;
    fill_ = 0;
    {
      std::lock_guard lock(mu_);
      ++published_;
    }
    cv_.notify_all();
  }

  // Handles each published slot in order, counting them in done.
  void Consume(uint64_t& done, const std::function<base::Error(std::string_view)>& handle) {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return done < published_ || closed_; });
      // Closing wakes the task but does not cut it short: it returns only when it has caught up,
      // so the slot that Finish publishes last is still handled.
      if (done == published_) return;
      const Slot& slot = slots_[done % kSlots];
      // The lock is dropped so that hashing and writing run side by side. The slot stays untouched
      // meanwhile, because done has not moved past it yet.
      lock.unlock();
      const base::Error err = handle(std::string_view(slot.data.get(), slot.size));
      lock.lock();
      // The first error is kept, and it is set before done moves, so a reader that sees the slot
      // freed sees the error as well.
      if (err && !write_err_) write_err_ = err;
      ++done;
      cv_.notify_all();
    }
  }

  base::Error Write(std::string_view bytes) {
    // After a failure the later slots are taken but not written. They still count as done, so the
    // task reaches its end and Finish can join it.
    if (failed_) return {};
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed_ = true;
        return base::Errno(errno, "write", path_);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
      bytes_written_ += n;
    }
    return {};
  }

  const int fd_;
  const std::string& path_;
  std::unique_ptr<EVP_MD_CTX, MdFree> md_;
  std::array<Slot, kSlots> slots_;
  size_t fill_ = 0;  // bytes in the slot being filled (the reader's own)
  bool failed_ = false;  // the writer's own
  int64_t bytes_written_ = 0;  // the writer's own; read after it is joined

  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t published_ = 0;
  uint64_t written_ = 0;
  uint64_t hashed_ = 0;
  bool closed_ = false;
  base::Error write_err_;
  std::jthread writer_;
  std::jthread hasher_;
};

}  // namespace

Client::Client(std::string roots_pem) : roots_pem_(std::move(roots_pem)) { GlobalInit(); }

base::Error Client::Get(const base::Context& ctx, const std::string& url, const Head& head, const Body& body) const {
  if (ctx.Done()) return ctx.Err();
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!multi || !easy) return base::New("libcurl handle unavailable");
  CURL* e = easy.get();
  Exchange ex;
  ex.easy = e;
  ex.head = &head;
  ex.body = &body;
  bool ok = true;
  auto set = [&](CURLcode c) { ok = ok && c == CURLE_OK; };
  set(curl_easy_setopt(e, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
  set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
  // The origin is the build's; no environment setting sends the request elsewhere.
  set(curl_easy_setopt(e, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
  // Large reads keep the callbacks few on a fast link.
  set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024));
  set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader));
  set(curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex));
  set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody));
  set(curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex));
  curl_blob roots{const_cast<char*>(roots_pem_.data()), roots_pem_.size(), CURL_BLOB_COPY};
  // When roots are given, CAPATH is cleared as well; otherwise a certificate directory that
  // libcurl has as its default could add further roots.
  if (!roots_pem_.empty()) {
    set(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &roots));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
  }
  if (!ok) return base::New("libcurl refused an option");
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) return base::New("libcurl refused the transfer");
  // Locals are destroyed in reverse order, so the easy handle first leaves the multi handle, then
  // is freed, and the multi handle goes last, which is the order libcurl asks for. This covers the
  // early returns in the loop below.
  struct Remove {
    CURLM* multi;
    CURL* e;
    ~Remove() { curl_multi_remove_handle(multi, e); }
  } remove{multi.get(), e};

  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) return base::New("libcurl transfer failed");
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Looked at after the finished transfers, so one that has just ended is still reported as
    // ended. The context's descriptor is part of the poll below, so that a cancel need not wait
    // for the timeout of 1000 ms.
    if (ctx.Done()) return ctx.Err();
    curl_waitfd cancel{ctx.WaitFd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(multi.get(), &cancel, 1, 1000, nullptr);
  }
  // A callback that refuses makes libcurl report a mere write error. The callback's own error says
  // why, so it has to be looked at first.
  if (ex.failure) return ex.failure;
  if (result != CURLE_OK) return base::New(std::string("libcurl: ") + curl_easy_strerror(result));
  if (!ex.head_seen) return base::New("libcurl: no answer");
  return {};
}

std::optional<FileRecord> Pointer::File(std::string_view name) const {
  for (const FileRecord& f : files) {
    if (BaseName(URLPath(f.url)) == name) return f;
  }
  return std::nullopt;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool validFileName(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The first character must be a letter or digit, which rules out "..", hidden names and the "."
  // and "/" that BaseName gives when a path has no last element.
  if (!alnum(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '~' && c != '+' && c != '-') return false;
  }
  return true;
}

base::Result<Pointer> decodePointer(std::string_view body, std::string_view origin, std::string_view channel) {
  Pointer p;
  if (base::Error err = strictjson::UnmarshalRecord(body, p, strictjson::Mode::kLenient)) {
    return base::Wrap(base::New("decode release pointer"), err);
  }
  base::Result<release::Version> version = release::Parse(p.version);
  // version.ok() has to be tested first, as beta() is read only from a version that parsed. The
  // last condition works both ways: the channel "beta" must name a beta, and another channel must
  // not.
  if (!version.ok() || p.schema != kSchema || p.channel != channel ||
      version->beta() != (channel == "beta")) {
    return ErrUnsupportedPointer;
  }
  p.parsed = *version;
  for (const FileRecord& f : p.files) {
    if (!validFile(f, origin, p.version)) return ErrInvalidPointerFile;
  }
  return p;
}

base::Result<std::string> get(const base::Context& ctx, const Client& client, const std::string& url, int64_t limit,
                              const Client::Body* writer) {
  const std::string name = BaseName(URLPath(url));
  std::string body;
  int64_t got = 0;
  // The refusals of this exchange are returned as they are; the transport's own failures say
  // which request failed.
  base::Error refused;
  base::Error err = client.Get(
      ctx, url,
      [&](long status) -> base::Error {
        if (status != 200) refused = base::New("GET " + name + ": status " + std::to_string(status));
        return refused;
      },
      [&](std::string_view bytes) -> base::Error {
        got += static_cast<int64_t>(bytes.size());
        // Checked before the bytes are kept, so the piece that crosses the limit is dropped whole;
        // a body of exactly limit bytes passes.
        if (got > limit) {
          refused = writer != nullptr ? base::Error(kPackageMismatch) : ErrResponseTooLarge;
        } else if (writer != nullptr) {
          refused = (*writer)(bytes);
        } else {
          body.append(bytes);
        }
        return refused;
      });
  if (refused) return refused;
  if (err) return base::Annotate("GET " + name, err);
  return body;
}

base::Result<Pointer> Fetch(const base::Context& ctx, const Client& client, std::string_view origin,
                            std::string_view channel) {
  std::string url(origin);
  url.append(channel).append("/latest.json");
  base::Result<std::string> body = get(ctx, client, url, kPointerLimit, nullptr);
  if (!body.ok()) return body.error();
  return decodePointer(*body, origin, channel);
}

base::Result<std::string> Download(const base::Context& ctx, const Client& client, const std::string& directory,
                                   const FileRecord& file) {
  const std::string name = BaseName(URLPath(file.url));
  // The record need not have come through decodePointer, so name and size are checked here before
  // a file is created or a request is sent.
  if (!validFileName(name)) return ErrInvalidPackageName;
  if (file.size < 1 || file.size > kPackageLimit) return base::Error(kPackageMismatch);

  std::array<uint8_t, 6> suffix{};
  if (base::Error err = base::RandomBytes(suffix.data(), suffix.size())) return err;
  // The temporary file lies in the target directory so that the final rename stays on one file
  // system and is atomic. Six random bytes give 12 hex digits, and O_EXCL makes open fail rather
  // than reuse a file already there.
  const std::string temp = directory + "/.download-" + base::LowerHex(suffix.data(), suffix.size());
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return base::Errno(errno, "create", temp);
  // Declared before tee, so on an early return tee is destroyed first and its tasks are done with
  // the file before it is unlinked.
  struct RemoveUnlessKept {
    const std::string& path;
    bool keep = false;
    ~RemoveUnlessKept() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temp};

  Tee tee(fd.get(), temp);
  if (base::Error err = tee.Start()) return err;
  const Client::Body writer = [&](std::string_view bytes) { return tee.Put(bytes); };
  base::Result<std::string> got = get(ctx, client, file.url, file.size, &writer);
  std::array<uint8_t, 32> digest{};
  int64_t written = 0;
  base::Error wrote = tee.Finish(digest, written);
  base::Error synced;
  if (!wrote && ::fsync(fd.get()) < 0) synced = base::Errno(errno, "sync", temp);
  base::Error closed;
  if (::close(fd.release()) < 0) closed = base::Errno(errno, "close", temp);
  if (base::Error err = base::Join({got.ok() ? base::Error() : got.error(), wrote, synced, closed})) return err;

  // get has already stopped a body longer than file.size; this catches a shorter one and one with
  // other content.
  if (written != file.size || base::LowerHex(digest.data(), digest.size()) != file.sha256) {
    return base::Error(kPackageMismatch);
  }
  const std::string path = directory + "/" + name;
  // An existing file of that name is replaced in one step. keep is set only afterwards, so a
  // failed rename still removes the temporary file.
  if (::rename(temp.c_str(), path.c_str()) < 0) return base::Errno(errno, "rename", path);
  cleanup.keep = true;
  return path;
}

}  // namespace tavmin::update
