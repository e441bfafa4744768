#pragma once
// UidProcesses: the processes of one account kept as a set from the kernel's process events
// (the netlink process connector: forks, execs, credential changes and exits), so that a listing
// asked for every second does not read all of /proc each time. The set holds the same facts as
// PidsOfUid: the owner of a process's /proc folder. A full listing replaces it on the first call,
// at least once per rescan period, and whenever the kernel reports that events were lost. Without
// the connector (it needs CAP_NET_ADMIN) every call lists /proc, as PidsOfUid does.
//
// Events are read when Pids is called, never in between: no thread waits for them, and the
// socket's receive buffer holds what happens meanwhile; what overflows it is a loss, which the
// kernel reports and the next call repairs with a full listing.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "base/unique_fd.h"

namespace tavmin::sim {

class UidProcesses {
 public:
  struct Options {
    // The longest time between two full listings.
    base::nanoseconds rescan_every = std::chrono::minutes(1);
    // The socket's receive buffer in bytes (the kernel doubles it for its bookkeeping).
    int receive_buffer = 1 << 20;
  };

  explicit UidProcesses(uid_t uid) : UidProcesses(uid, Options{}) {}
  UidProcesses(uid_t uid, Options options);
  UidProcesses(const UidProcesses&) = delete;
  UidProcesses& operator=(const UidProcesses&) = delete;

  // The pids whose /proc folder uid owns, in ascending order.
  base::Result<std::vector<pid_t>> Pids();

  // A pid of the set with the version of what the set knows of its process: a number that changes
  // (to one it never had) whenever the kernel reports that the process started, executed a program
  // or changed its ids, and whenever the set is listed afresh (the first call, each rescan, a loss
  // of events). While a pid keeps its version, it is the same process running the same program
  // with the same ids as when the version was first seen. 0 when events are not read: nothing is
  // known between two calls.
  struct Member {
    pid_t pid = 0;
    uint64_t version = 0;
    bool operator==(const Member&) const = default;
  };
  // The same set as Pids, with versions.
  base::Result<std::vector<Member>> Members();

  // Whether the kernel's events are read (false: every call lists /proc).
  bool Watching() const;
  // Full listings taken so far.
  uint64_t Rescans() const;

 private:
  // Reads the queued events into the set; false when some were lost or the socket failed.
  bool drainLocked();
  void applyLocked(const void* event, size_t len);
  void ownerLocked(pid_t pid);
  // A new version for a member, if pid is one.
  void touchLocked(pid_t pid);

  const uid_t uid_;
  const Options options_;
  mutable std::mutex mu_;
  base::UniqueFd socket_;
  // The members and their versions.
  std::map<pid_t, uint64_t> pids_;
  uint64_t last_version_ = 0;
  // Members whose folder was root's when their ids last changed: a setuid process is not dumpable
  // until it executes a program, and the owner of its folder changes then, without a credential
  // event; such a process's folder is looked at again on its exec.
  std::set<pid_t> hidden_;
  bool listed_ = false;
  base::nanoseconds listed_at_{0};
  uint64_t rescans_ = 0;
};

}  // namespace tavmin::sim
