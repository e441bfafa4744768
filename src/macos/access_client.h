#pragma once
// The access client: the daemon's only way to change or read the managed account's access. Every
// call holds an exclusive lock on "native-call.lock" of its directory (the state directory, or its
// "websites" directory for website operations). A mutating call runs one child, the helper's
// account-access role, which inherits the locked file as descriptor 3 and the fence directory as
// descriptor 4, and is recorded in the fence journal before the child starts, so that a call cut
// short by a crash is recognised and resolved before the next one. "status" starts no child: it
// is read in this process, still under the lock.
//
// The child is never killed. It keeps the lock through its descriptor 3 until it exits, so a child
// that outlives a cancelled call keeps every later call of any process waiting; those calls answer
// their own context's error. The daemon decides by the child's reply frame alone, never by its
// exit status.
//
// Lock order: a client's mu, then the file lock of its directory. A client keeps no descriptor
// open between calls.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "macos/access.h"
#include "macos/fence.h"

namespace tavmin::macos {

inline constexpr std::string_view kNativeCallLock = "native-call.lock";
inline constexpr std::string_view kWebsitesDirectory = "websites";
inline constexpr std::string_view kAccessRole = "account-access";

// The waits of a call. Tests shorten them.
struct AccessTiming {
  std::chrono::milliseconds lock_step{50};  // between two tries of a lock someone else holds
  std::chrono::milliseconds write{5000};    // for the request frame
  std::chrono::milliseconds read{60000};    // for the reply frame, unless the context ends sooner
};

// Opens path (with flags, never following a link, created 0600) and takes an exclusive lock on the
// whole file, trying again every timing.lock_step while someone else holds it. ErrUnavailable when
// the file cannot be opened or locked, the context's error when it ends first. The lock lasts
// until every descriptor of the open file is closed.
base::Result<base::UniqueFd> lockNative(const base::Context& ctx, const std::string& path, int flags,
                                        std::chrono::milliseconds step = std::chrono::milliseconds(50));

class AccessClient {
 public:
  AccessClient(const AccessClient&) = delete;
  AccessClient& operator=(const AccessClient&) = delete;

  // Runs request (a "status" read in this process, anything else in the helper's child).
  // ErrPrivileged without a trusted installation; ErrAccessProtocol for a request that already
  // carries a fence nonce or a reply that breaks the record's rules; the fence's refusals (no
  // child starts); ErrBrokerProtocol for a request too large for one frame (nothing written);
  // ErrUnavailable when the lock, the child or the frames fail; failure::ErrAccessFailed with
  // the helper's code; the context's error when it ends while the lock or the child is awaited.
  base::Result<AccessState> Perform(const base::Context& ctx, std::string_view call_id, AccessRequest request);

  // Whether no earlier mutating call can still be in flight. A recent quiet verdict whose records
  // have not changed answers without the lock.
  base::Result<bool> Quiescent(const base::Context& ctx);

  // For the installed root daemon whose helper bundle fails verification, and only for it (else
  // ErrPrivileged): under the lock, in this process, the package-recovery denial of account. No
  // child runs and the journal is not written.
  base::Error EnforcePackageRecovery(const base::Context& ctx, const Account& account);

  base::Error VerifyInstall() const;

  const std::string& lockPath() const { return lockPath_; }

 private:
  friend base::Result<std::unique_ptr<AccessClient>> openAccessClient(const std::string& dir,
                                                                      const AccessTiming& timing);
  AccessClient(std::string lock_path, Fence fence, const AccessTiming& timing)
      : lockPath_(std::move(lock_path)), fence_(std::move(fence)), timing_(timing) {}

  // mu, waited for as long as ctx allows.
  class guard;
  base::Error acquire(const base::Context& ctx);
  void release();

  base::Result<base::UniqueFd> lock(const base::Context& ctx) const;
  // Steps of a mutating call, with the lock held through lock_fd.
  base::Result<AccessState> mutate(const base::Context& ctx, std::string_view call_id, AccessRequest request,
                                   int lock_fd);

  const std::string lockPath_;
  Fence fence_;
  const AccessTiming timing_;
  std::mutex mu_;
  std::condition_variable_any free_;
  bool busy_ = false;  // guarded by mu_
};

// The client of a state directory: RequirePrivilegedInstall, then openAccessClient.
base::Result<std::unique_ptr<AccessClient>> NewAccessClient(const std::string& state_dir,
                                                            const AccessTiming& timing = {});
// For a daemon whose helper bundle does not verify (package recovery): the installed root daemon
// (else ErrPrivileged) with a private state directory (else ErrUnavailable).
base::Result<std::unique_ptr<AccessClient>> OpenServiceAccessClient(const std::string& state_dir,
                                                                    const AccessTiming& timing = {});
// The client of the state directory's "websites" directory, which is created 0700 when missing
// and must be root's real directory of mode 0700 that delegates no access (else ErrUnavailable).
base::Result<std::unique_ptr<AccessClient>> NewWebsiteAccessClient(const std::string& state_dir,
                                                                   const AccessTiming& timing = {});
// The lock file (created when missing) must be root's regular file of mode 0600 with one link,
// else ErrUnavailable; then the directory's fence, whose error passes through.
base::Result<std::unique_ptr<AccessClient>> openAccessClient(const std::string& dir, const AccessTiming& timing = {});

// Joins the waits for children of earlier calls; tests call it before their root goes away.
void awaitAccessChildren();

}  // namespace tavmin::macos
