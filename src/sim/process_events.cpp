#include "sim/process_events.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "sim/process.h"

namespace tavmin::sim {

namespace {

base::nanoseconds Continuous() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return base::nanoseconds(int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec);
}

// A netlink socket of the process connector that receives its events, or none when the kernel
// refuses (no CAP_NET_ADMIN, no connector).
base::UniqueFd Subscribe(int receive_buffer) {
  base::UniqueFd fd(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_CONNECTOR));
  if (fd.get() < 0) return base::UniqueFd();
  // Beyond the system's limit for a process with the right to; the smaller one otherwise.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &receive_buffer, sizeof receive_buffer) < 0) {
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) return base::UniqueFd();

  // The request: a netlink header, the connector's message and its one operation.
  constexpr size_t kLength = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
  alignas(nlmsghdr) unsigned char request[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  nlmsghdr header{};
  header.nlmsg_len = kLength;
  header.nlmsg_type = NLMSG_DONE;
  header.nlmsg_pid = static_cast<uint32_t>(::getpid());
  cn_msg message{};
  message.id.idx = CN_IDX_PROC;
  message.id.val = CN_VAL_PROC;
  message.len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(request, &header, sizeof header);
  std::memcpy(request + NLMSG_HDRLEN, &message, sizeof message);
  std::memcpy(request + NLMSG_HDRLEN + sizeof message, &op, sizeof op);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request, kLength, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(kLength)) {
    return base::UniqueFd();
  }
  return fd;
}

// The owner of a process's /proc folder, or -1 when it is gone.
int64_t FolderOwner(pid_t pid) {
  struct stat st{};
  const std::string path = "/proc/" + std::to_string(pid);
  if (::stat(path.c_str(), &st) < 0) return -1;
  return st.st_uid;
}

}  // namespace

UidProcesses::UidProcesses(uid_t uid, Options options) : uid_(uid), options_(options) {
  socket_ = Subscribe(options_.receive_buffer);
}

bool UidProcesses::Watching() const {
  std::lock_guard lock(mu_);
  return socket_.get() >= 0;
}

uint64_t UidProcesses::Rescans() const {
  std::lock_guard lock(mu_);
  return rescans_;
}

base::Result<std::vector<pid_t>> UidProcesses::Pids() {
  base::Result<std::vector<Member>> members = Members();
  if (!members.ok()) return members.error();
  std::vector<pid_t> pids;
  pids.reserve(members->size());
  for (const Member& m : *members) pids.push_back(m.pid);
  return pids;
}

base::Result<std::vector<UidProcesses::Member>> UidProcesses::Members() {
  std::lock_guard lock(mu_);
  std::vector<Member> members;
  if (socket_.get() < 0) {
    base::Result<std::vector<pid_t>> listed = PidsOfUid(uid_);
    if (!listed.ok()) return listed.error();
    members.reserve(listed->size());
    for (pid_t pid : *listed) members.push_back({pid, 0});
    return members;
  }
  const base::nanoseconds now = Continuous();
  // Events that arrive while /proc is listed stay queued and are applied on top of the listing at
  // the next call: each only moves its own process to the state it reports.
  const bool whole = drainLocked();
  if (!whole || !listed_ || now - listed_at_ >= options_.rescan_every) {
    base::Result<std::vector<pid_t>> listed = PidsOfUid(uid_);
    if (!listed.ok()) {
      listed_ = false;
      return listed.error();
    }
    // Whatever happened between the last events read and now is in this listing: every member
    // starts over with a version of its own listing.
    const uint64_t version = ++last_version_;
    pids_.clear();
    for (pid_t pid : *listed) pids_.emplace_hint(pids_.end(), pid, version);
    hidden_.clear();
    listed_ = true;
    listed_at_ = now;
    ++rescans_;
  }
  members.reserve(pids_.size());
  for (const auto& [pid, version] : pids_) members.push_back({pid, version});
  return members;
}

bool UidProcesses::drainLocked() {
  // Each event is a datagram of its own: up to 64 of them are taken per call.
  constexpr size_t kBatch = 64;
  constexpr size_t kSlot = 256;  // an event's datagram is about 80 bytes
  alignas(nlmsghdr) unsigned char buffers[kBatch][kSlot];
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_nl, kBatch> senders{};
  bool whole = true;
  for (;;) {
    for (size_t i = 0; i < kBatch; ++i) {
      vectors[i] = {buffers[i], kSlot};
      messages[i] = {};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_nl);
    }
    const int got = ::recvmmsg(socket_.get(), messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return whole;
      // ENOBUFS: the buffer overflowed and events were dropped; the queue goes on after them.
      if (errno == ENOBUFS) {
        whole = false;
        continue;
      }
      return false;
    }
    for (int i = 0; i < got; ++i) {
      const msghdr& header = messages[static_cast<size_t>(i)].msg_hdr;
      // Only the kernel's own messages count; a datagram cut short is an event lost.
      const sockaddr_nl& from = senders[static_cast<size_t>(i)];
      if (header.msg_namelen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0) continue;
      if ((header.msg_flags & MSG_TRUNC) != 0) {
        whole = false;
        continue;
      }
      size_t left = messages[static_cast<size_t>(i)].msg_len;
      for (const auto* h = reinterpret_cast<const nlmsghdr*>(buffers[i]); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_OVERRUN) whole = false;
        if (h->nlmsg_type == NLMSG_NOOP || h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_OVERRUN) continue;
        const size_t payload = NLMSG_PAYLOAD(h, 0);
        if (payload < sizeof(cn_msg)) continue;
        const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(h));
        if (message->id.idx != CN_IDX_PROC || message->id.val != CN_VAL_PROC) continue;
        if (message->len > payload - sizeof(cn_msg)) continue;
        applyLocked(message->data, message->len);
      }
    }
    // A batch that was not full emptied the queue; what arrived since waits for the next call.
    if (static_cast<size_t>(got) < kBatch) return whole;
  }
}

void UidProcesses::applyLocked(const void* data, size_t len) {
  if (len < offsetof(proc_event, event_data)) return;
  proc_event event{};
  std::memcpy(&event, data, std::min(len, sizeof event));
  switch (event.what) {
    case proc_event::PROC_EVENT_FORK: {
      if (len < offsetof(proc_event, event_data) + sizeof event.event_data.fork) return;
      const auto& fork = event.event_data.fork;
      if (fork.child_pid != fork.child_tgid) return;  // a thread
      // A new process has its parent's ids and dumpability, so its folder has the same owner.
      if (pids_.contains(fork.parent_tgid)) pids_.insert_or_assign(fork.child_tgid, ++last_version_);
      if (hidden_.contains(fork.parent_tgid)) hidden_.insert(fork.child_tgid);
      return;
    }
    case proc_event::PROC_EVENT_EXEC: {
      if (len < offsetof(proc_event, event_data) + sizeof event.event_data.exec) return;
      const pid_t pid = event.event_data.exec.process_tgid;
      touchLocked(pid);
      if (hidden_.erase(pid) == 0) return;
      // The program makes it dumpable, so its folder becomes the account's. One that is gone by
      // now counts as the account's until its exit, further on in the queue, for the processes
      // it forked meanwhile.
      const int64_t owner = FolderOwner(pid);
      if (owner < 0 || owner == static_cast<int64_t>(uid_)) {
        pids_.insert_or_assign(pid, ++last_version_);
      } else {
        pids_.erase(pid);
      }
      return;
    }
    case proc_event::PROC_EVENT_UID: {
      if (len < offsetof(proc_event, event_data) + sizeof event.event_data.id) return;
      const auto& id = event.event_data.id;
      // Any thread's new ids are news of its process, though the folder follows the leader's.
      touchLocked(id.process_tgid);
      if (id.process_pid != id.process_tgid) return;
      const pid_t pid = id.process_tgid;
      hidden_.erase(pid);
      if (id.e.euid == uid_ || pids_.contains(pid)) ownerLocked(pid);
      if (id.e.euid == uid_ && !pids_.contains(pid)) hidden_.insert(pid);
      return;
    }
    case proc_event::PROC_EVENT_EXIT: {
      if (len < offsetof(proc_event, event_data) + sizeof event.event_data.exit) return;
      const auto& exit = event.event_data.exit;
      if (exit.process_pid != exit.process_tgid) return;  // a thread
      pids_.erase(exit.process_tgid);
      hidden_.erase(exit.process_tgid);
      return;
    }
    default:
      return;
  }
}

void UidProcesses::ownerLocked(pid_t pid) {
  if (FolderOwner(pid) == static_cast<int64_t>(uid_)) {
    pids_.insert_or_assign(pid, ++last_version_);
  } else {
    pids_.erase(pid);
  }
}

void UidProcesses::touchLocked(pid_t pid) {
  auto it = pids_.find(pid);
  if (it != pids_.end()) it->second = ++last_version_;
}

}  // namespace tavmin::sim
