#pragma once
// Facts about processes, read from the kernel: the credentials of a Unix socket's peer, the
// records of /proc, process listings by uid and waits for a process's exit. A /proc record that
// does not parse is an error: an id is never guessed.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace tavmin::sim {

// A /proc record that is missing a field or holds one that is not what the kernel writes.
inline const base::Error ErrProcRecord = base::New("malformed process record");
// The process a token names has ended, or its pid now names another process.
inline const base::Error ErrProcessGone = base::New("process is gone");

// The fields of /proc/<pid>/stat that this system reads.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;  // the name between the parentheses, which may itself hold ") ("
  char state = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  uint32_t tty_nr = 0;     // controlling terminal's device number; 0 when there is none
  uint64_t starttime = 0;  // clock ticks after boot; with the pid it names one process
};

// The fields of /proc/<pid>/status that this system reads.
struct ProcStatus {
  pid_t ppid = 0;
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
};

base::Result<ProcStat> ParseStat(std::string_view text);
base::Result<ProcStatus> ParseStatus(std::string_view text);

base::Result<ProcStat> ReadStat(pid_t pid);
base::Result<ProcStatus> ReadStatus(pid_t pid);

// Who is at the other end of a Unix socket. The effective ids are the ones the kernel recorded
// when the peer connected; the real ids are the process's own at the time of the call. The start
// time tells this process from a later one that reuses its pid.
struct PeerToken {
  pid_t pid = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  uid_t ruid = 0;
  gid_t rgid = 0;
  uint64_t starttime = 0;

  friend bool operator==(const PeerToken&, const PeerToken&) = default;
};

base::Result<PeerToken> PeerTokenOf(int socket_fd);

// The ids alone, as the kernel recorded them when the peer connected: no /proc record is read, so
// they answer even after the peer has gone, and nothing of them can be what the peer says.
struct PeerIds {
  pid_t pid = 0;
  uid_t euid = 0;
  gid_t egid = 0;
};
base::Result<PeerIds> PeerIdsOf(int socket_fd);

// Whether the token's process still runs under its pid. Anything learnt about the pid (its
// executable, its code) is only the peer's when this passes after it was learnt.
base::Error Recheck(const PeerToken& token);

// The pids whose effective uid is uid, in ascending order.
base::Result<std::vector<pid_t>> PidsOfUid(uid_t uid);

// The executable a process runs, as the kernel names it. A name, not a proof: once the file is
// unlinked it reads "<path> (deleted)", which anybody may create. Identity checks open the image.
base::Result<std::string> ExecutablePath(pid_t pid);

// The process's running image, opened through /proc/<pid>/exe: the file the kernel executed,
// whatever now lies at its path. Always a regular file, checked all the same.
base::Result<base::UniqueFd> OpenImage(pid_t pid);

// The processes that hold the other end of a connected Unix stream socket: the peer end's inode is
// asked of the kernel's socket diagnostics, then every process's descriptor table (and each thread's
// that keeps a table of its own) is searched for it. On the connecting side the search first waits
// up to 2 s for the server to accept the connection, whose end no process holds before. A process
// that ends during the search is left out; one whose table cannot be read fails the search, as does
// a socket without a peer, one whose peer end closed, and a connection not accepted in time.
base::Result<std::vector<pid_t>> PeerEndHolders(int socket_fd);

// Fails unless every executable file mapping of pid is of the image (device and inode) or of a
// root-owned system library: a regular file that root owns, in folders that root owns, none of
// them writable by group or others. Anonymous executable memory is not a file's and is allowed.
base::Error RunsOnlyOwnCode(pid_t pid, dev_t image_dev, ino_t image_ino);

// The controlling terminal's device number; 0 when the process has none.
base::Result<uint32_t> ControllingTerminal(pid_t pid);

// A descriptor that refers to the process for as long as it is held, even after its pid is reused.
base::Result<base::UniqueFd> OpenPidfd(pid_t pid);

// Waits until the process of pidfd has exited, or ctx ends (its error).
base::Error AwaitExit(const base::Context& ctx, int pidfd);

// CLOCK_MONOTONIC in nanoseconds: the clock that stops while the machine sleeps, for the few
// readings that must match what the kernel reports in events. Elapsed time that must keep
// counting through sleep is base::Clock::Monotonic.
int64_t AbsoluteNs();

// The platform's audit token of a process: eight 32-bit words in the order the platform lays them
// out (auid, euid, egid, ruid, rgid, pid, asid, pidversion), 32 bytes in host byte order when
// handed on as bytes. auid is the login uid (4,294,967,295 when none was set), asid the session id
// and pidversion the low 32 bits of the start time, so a token names one process, not a pid.
struct AuditToken {
  static constexpr size_t kSize = 32;
  std::array<uint32_t, 8> val{};

  std::array<uint8_t, kSize> bytes() const;
  friend bool operator==(const AuditToken&, const AuditToken&) = default;
};

// The login uid of a process that never logged in.
inline constexpr uint32_t kUnsetLoginUID = 4294967295u;

// The text of /proc/<pid>/loginuid: a decimal uid and a line end.
base::Result<uint32_t> ParseLoginUID(std::string_view text);

// The audit token of a peer. The login uid and the session are read after the token was taken and
// belong to it only while the process still has the token's start time, which is checked last.
base::Result<AuditToken> AuditTokenOf(const PeerToken& peer);

}  // namespace tavmin::sim
