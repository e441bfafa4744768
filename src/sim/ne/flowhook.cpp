/*
 * Feeds real TCP and UDP connections to a FilterHarness through a netfilter queue and carries its
 * verdicts back to the kernel. Installed rules queue the first packet of a local user's
 * connection; QueueHook parses it, offers the flow, and holds, passes or drops packets as the
 * harness decides. Verdicts travel as a packet mark, which the rules copy to the connection, so a
 * judged connection stops reaching the queue. Setup must succeed before the run loop starts, and
 * the loop's thread alone touches the flow tables, so they have no lock.
 */
#include "sim/ne/flowhook.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <libmnl/libmnl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "sim/ne/reassembly.h"
#include "sim/netext.h"
#include "sim/process.h"
#include "sim/root.h"
#include "sim/subprocess.h"
#include "strictjson/reader.h"
#include "strictjson/record.h"

// libnetfilter_queue's message helpers, declared here: its header brings its own copies of the
// kernel's netlink definitions, which clash with the kernel headers above.
extern "C" {
struct nlmsghdr* nfq_nlmsg_put(char* buf, int type, uint32_t queue_num);
void nfq_nlmsg_cfg_put_cmd(struct nlmsghdr* nlh, uint16_t pf, uint8_t cmd);
void nfq_nlmsg_cfg_put_params(struct nlmsghdr* nlh, uint8_t mode, int range);
void nfq_nlmsg_cfg_put_qmaxlen(struct nlmsghdr* nlh, uint32_t qmaxlen);
void nfq_nlmsg_verdict_put(struct nlmsghdr* nlh, int id, int verdict);
void nfq_nlmsg_verdict_put_mark(struct nlmsghdr* nlh, uint32_t mark);
int nfq_nlmsg_parse(const struct nlmsghdr* nlh, struct nlattr** attr);
}

namespace tavmin::sim::ne {
namespace {

constexpr size_t kSettingLimit = 4096;
// Packets the kernel keeps waiting for a verdict. The queue is configured to fail open, so beyond
// this number packets pass unseen instead of being lost.
constexpr uint32_t kQueueLength = 4096;
// In bytes: 16 << 20 is 16 MiB, room for a burst while the harness is busy with one packet.
constexpr int kReceiveBuffer = 16 << 20;
// While packets are held, how often their directions are looked at again (a hold may end by an
// update of the provider, which comes on the harness's own thread).
constexpr int kHeldPollMs = 10;

// Reads network byte order, so the bytes 0x01 0xbb give 443. There is no bounds check here;
// ParsePacket checks the header's length before each use.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Prints eight digits at full width, so "0x", the digits and the terminator take 11 of the 16
// bytes.
std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

}  // namespace

// Takes an object with the single key "queue" and nothing else: {"queue":5} is accepted,
// {"queue":5,"x":1} is refused. An unknown key is an error, so a misspelt setting does not go
// unnoticed.
base::Result<FlowHookSetting> DecodeFlowHookSetting(std::string_view bytes) {
  auto value = strictjson::Decode(bytes);
  if (!value.ok()) return value.error();
  if (!value->is_object()) return base::New("not an object");
  const strictjson::Value* queue = value->Find("queue");
  if (queue == nullptr || value->object().size() != 1) return base::New("want exactly the key \"queue\"");
  uint64_t n = 0;
  // The bound is the largest 16-bit queue number, which is what lets the cast below keep the
  // value.
  if (base::Error e = strictjson::detail::ReadUnsigned(*queue, 65535, n)) return base::Annotate("queue", e);
  return FlowHookSetting{static_cast<uint16_t>(n)};
}

// A missing file gives an empty optional, which is a success and means that no hook is configured.
// Other failures to open, read or decode are errors that name the path.
base::Result<std::optional<FlowHookSetting>> ReadFlowHookSetting() {
  const std::string path = Path(netext::kDirectory) + "/" + std::string(kFlowHookFile);
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // waiting should the name be a FIFO without a writer.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<FlowHookSetting>();
    return base::Errno(errno, "open", path);
  }
  // Asks for one byte more than the limit, so that a file of exactly 4096 bytes is told apart from
  // a longer one.
  auto bytes = base::ReadUpTo(fd.get(), kSettingLimit + 1, path);
  if (!bytes.ok()) return bytes.error();
  if (bytes->size() > kSettingLimit) return base::New(path + ": larger than 4 KiB");
  auto setting = DecodeFlowHookSetting(*bytes);
  if (!setting.ok()) return base::Annotate(path, setting.error());
  return std::optional<FlowHookSetting>(*setting);
}

// Builds three chains for each direction, run in order of priority: -10 refuses what is already
// judged, 0 queues, 10 turns the verdict's mark into the connection's. With queue_rules false the
// middle one is left out and the xtables rules take its place, as their filter table also runs at
// priority 0.
std::string FlowHookTable(uint16_t queue, bool queue_rules) {
  const std::string m = Hex(kFlowMarkMask), keep = Hex(~kFlowMarkMask), allow = Hex(kFlowMarkAllow),
                    drop = Hex(kFlowMarkDrop), inspect = Hex(kFlowMarkInspect), q = std::to_string(queue),
                    seg = std::to_string(kMaxSegment);
  // Deleting a table that does not exist is an error, so it is declared empty first. nft applies
  // the whole text as one transaction, so an older table is replaced without a gap.
  std::string s = "table inet tavmin_flowhook {}\ndelete table inet tavmin_flowhook\n";
  s += "table inet tavmin_flowhook {\n";
  for (const char* dir : {"out", "in"}) {
    const std::string hook = dir == std::string_view("out") ? "output" : "input";
    // Before the queue: connections already judged.
    // A reset passes: it is the one the rules answer with, which belongs to the connection too.
    const std::string reset = "    ct mark & " + m + " == " + drop + " tcp flags & rst == rst accept\n";
    s += std::string("  chain judged_") + dir + " {\n    type filter hook " + hook + " priority -10; policy accept;\n";
    s += reset;
    // TCP is answered with a reset so that the program fails at once. UDP has no such answer and
    // falls through to the plain drop on the next line.
    s += "    ct mark & " + m + " == " + drop + " meta l4proto tcp reject with tcp reset\n";
    s += "    ct mark & " + m + " == " + drop + " drop\n  }\n";
    if (queue_rules) {
      s += std::string("  chain queue_") + dir + " {\n    type filter hook " + hook + " priority 0; policy accept;\n";
      if (hook == "output") {
        // Output queues the original direction and input the reply direction. On loopback a packet
        // crosses both hooks, and this split sends it to the queue only once. With bypass, packets
        // pass when no program is listening on the queue.
        s += "    ct mark & " + m + " == " + inspect + " ct direction original meta l4proto { tcp, udp } queue num " +
             q + " bypass\n";
        // An unmarked connection is queued only while it is new and only for users from
        // kFlowHookFirstUID up, so connections of lower accounts and those already running are
        // left alone.
        s += "    ct mark & " + m + " == 0 ct state new meta skuid >= " + std::to_string(kFlowHookFirstUID) +
             " meta l4proto { tcp, udp } queue num " + q + " bypass\n";
      } else {
        s += "    ct mark & " + m + " == " + inspect + " ct direction reply meta l4proto { tcp, udp } queue num " + q +
             " bypass\n";
      }
      s += "  }\n";
    }
    // After the queue: a verdict's packet mark becomes the connection's, then leaves the packet.
    s += std::string("  chain marked_") + dir + " {\n    type filter hook " + hook + " priority 10; policy accept;\n";
    for (const std::string& v : {allow, drop, inspect}) {
      // Replaces only the bits under the mask, so marks that others keep in the rest of the
      // connection mark survive.
      s += "    meta mark & " + m + " == " + v + " ct mark set ct mark & " + keep + " | " + v + "\n";
    }
    // Comes after the copies above, which still need the mark. Only the hook's own bits are
    // cleared from the packet.
    s += "    meta mark & " + m + " != 0 meta mark set meta mark & " + keep + "\n";
    // An inspected connection's segments must fit the queue's copy of a packet (loopback's MTU is
    // 64 KiB): both ends' SYNs announce at most kMaxSegment.
    s += "    ct mark & " + m + " == " + inspect + " tcp flags & syn == syn tcp option maxseg size > " + seg +
         " tcp option maxseg size set " + seg + "\n";
    // Repeats the refusal of the first chain because the connection may have got its drop mark
    // just above: the very packet that carried the verdict is refused here, without waiting for
    // another.
    s += reset;
    s += "    ct mark & " + m + " == " + drop + " meta l4proto tcp reject with tcp reset\n";
    s += "    ct mark & " + m + " == " + drop + " drop\n  }\n";
  }
  s += "}\n";
  return s;
}

// States the conditions of the nftables queue chains in iptables-restore form. The same text
// serves IPv4 and IPv6, since it names no address.
std::string FlowHookXtablesRules(uint16_t queue) {
  const std::string mask = Hex(kFlowMarkMask), target = " -j NFQUEUE --queue-num " + std::to_string(queue) +
                                                        " --queue-bypass\n";
  std::string s = "*filter\n:TAVMIN-FLOWHOOK-OUT - [0:0]\n:TAVMIN-FLOWHOOK-IN - [0:0]\n";
  s += "-I OUTPUT -j TAVMIN-FLOWHOOK-OUT\n-I INPUT -j TAVMIN-FLOWHOOK-IN\n";
  for (const char* p : {"tcp", "udp"}) {
    s += std::string("-A TAVMIN-FLOWHOOK-OUT -p ") + p + " -m connmark --mark " + Hex(kFlowMarkInspect) + "/" + mask +
         " -m conntrack --ctdir ORIGINAL" + target;
    // The range ends at 4294967294 because the next value, all bits set, means "no user" and is
    // not a real user id.
    s += std::string("-A TAVMIN-FLOWHOOK-OUT -p ") + p + " -m connmark --mark 0/" + mask +
         " -m conntrack --ctstate NEW -m owner --uid-owner " + std::to_string(kFlowHookFirstUID) + "-4294967294" +
         target;
    s += std::string("-A TAVMIN-FLOWHOOK-IN -p ") + p + " -m connmark --mark " + Hex(kFlowMarkInspect) + "/" + mask +
         " -m conntrack --ctdir REPLY" + target;
  }
  s += "COMMIT\n";
  return s;
}

// The order matters: a chain cannot be deleted while a jump refers to it or while it holds rules,
// so the jumps go first, then the contents, then the chains.
std::string FlowHookXtablesRemoval() {
  return "*filter\n-D OUTPUT -j TAVMIN-FLOWHOOK-OUT\n-D INPUT -j TAVMIN-FLOWHOOK-IN\n"
         "-F TAVMIN-FLOWHOOK-OUT\n-X TAVMIN-FLOWHOOK-OUT\n-F TAVMIN-FLOWHOOK-IN\n-X TAVMIN-FLOWHOOK-IN\nCOMMIT\n";
}

// Reads a packet from its IP header on. Fragments, other protocols and lengths that do not fit
// give nullopt, and onPacket then lets the packet pass. The views point into the caller's bytes,
// so they last only as long as that buffer.
std::optional<PacketView> ParsePacket(std::span<const uint8_t> packet) {
  PacketView v;
  const uint8_t* p = packet.data();
  size_t size = packet.size();
  size_t at = 0;
  // Where the IP packet ends, which may be before the end of the buffer. Later bounds use this, so
  // trailing bytes are not taken for payload.
  size_t end = size;
  if (size < 1) return std::nullopt;
  switch (p[0] >> 4) {
    case 4: {
      if (size < 20) return std::nullopt;
      // The header length counts 32-bit words: 5 gives the minimum of 20 bytes, 15 the maximum of
      // 60.
      const size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
      const size_t total = Get16(p + 2);
      if (ihl < 20 || ihl > size) return std::nullopt;
      // A total of 0 is a large segment whose length only the packet knows.
      if (total != 0) {
        if (total < ihl || total > size) return std::nullopt;
        end = total;
      }
      // The mask covers the more-fragments bit and the 13-bit offset but not the don't-fragment
      // bit, so an ordinary 0x4000 passes this test.
      if ((Get16(p + 6) & 0x3fff) != 0) return std::nullopt;  // a fragment
      v.protocol = p[9];
      std::memcpy(v.source.data(), p + 12, 4);
      std::memcpy(v.destination.data(), p + 16, 4);
      at = ihl;
      break;
    }
    case 6: {
      if (size < 40) return std::nullopt;
      v.v6 = true;
      const size_t length = Get16(p + 4);
      // The IPv6 length leaves out the fixed header, hence the 40 added below. A length of 0
      // leaves the end at the buffer's size, as for IPv4.
      if (length != 0) {
        if (40 + length > size) return std::nullopt;
        end = 40 + length;
      }
      v.protocol = p[6];  // extension headers are not followed
      std::memcpy(v.source.data(), p + 8, 16);
      std::memcpy(v.destination.data(), p + 24, 16);
      at = 40;
      break;
    }
    default:
      return std::nullopt;
  }
  if (v.protocol == 6) {
    if (end - at < 20) return std::nullopt;
    const uint8_t* t = p + at;
    const size_t offset = static_cast<size_t>(t[12] >> 4) * 4;
    if (offset < 20 || offset > end - at) return std::nullopt;
    v.sourcePort = Get16(t);
    v.destinationPort = Get16(t + 2);
    v.seq = Get32(t + 4);
    const uint8_t flags = t[13];
    v.fin = (flags & 0x01) != 0;
    v.syn = (flags & 0x02) != 0;
    v.rst = (flags & 0x04) != 0;
    v.ack = (flags & 0x10) != 0;
    // For a 60-byte buffer with an IPv4 total of 52, an IP header of 20 and a TCP header of 32,
    // the payload is 52 - 20 - 32 = 0 bytes, although 8 bytes follow in the buffer.
    v.payload = packet.subspan(at + offset, end - at - offset);
    return v;
  }
  if (v.protocol == 17) {
    if (end - at < 8) return std::nullopt;
    const uint8_t* u = p + at;
    v.sourcePort = Get16(u);
    v.destinationPort = Get16(u + 2);
    v.payload = packet.subspan(at + 8, end - at - 8);
    return v;
  }
  return std::nullopt;
}

// Asks for the calling thread's effective capabilities, the set that counts when it acts. Version
// 3 spreads them over two 32-bit words; CAP_NET_ADMIN is 12, so it is bit 12 of the first word.
bool HasNetAdmin() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

namespace {

// A connection as its original direction names it.
struct Key {
  bool v6 = false;
  uint8_t protocol = 0;
  // The side that opened the connection, whichever way a packet travels. onPacket and onEvent must
  // fill this alike, or the end of a connection would not find its flow.
  std::array<uint8_t, 16> local{};
  std::array<uint8_t, 16> remote{};
  uint16_t localPort = 0;
  uint16_t remotePort = 0;
  friend bool operator==(const Key&, const Key&) = default;
};

// Mixes in each field that operator== compares, byte by byte, so equal keys hash alike. The ports
// go in as the host stores them, which is enough for a hash that stays in this process.
struct KeyHash {
  size_t operator()(const Key& k) const {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](const uint8_t* b, size_t n) {
      for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
    };
    const uint8_t head[2] = {static_cast<uint8_t>(k.v6), k.protocol};
    mix(head, 2);
    mix(k.local.data(), k.local.size());
    mix(k.remote.data(), k.remote.size());
    const uint16_t ports[2] = {k.localPort, k.remotePort};
    mix(reinterpret_cast<const uint8_t*>(ports), sizeof ports);
    return static_cast<size_t>(h);
  }
};

// The output of a command, and whether it succeeded.
struct Ran {
  bool ok = false;
  // The first line of what the command wrote to standard error, or the reason it could not be
  // started or waited for.
  std::string err;
};

// Feeds input to the command's standard input, discards its output and waits for it to end. A
// command that cannot start is reported like one that failed, so callers check ok alone.
Ran Run(const std::string& path, std::vector<std::string> args, std::string input) {
  Command c;
  c.path = path;
  c.args = std::move(args);
  c.fds[0] = Descriptor::Pipe();
  c.fds[1] = Descriptor::Null();
  c.fds[2] = Descriptor::Pipe();
  c.input = std::move(input);
  auto child = Subprocess::Start(c);
  if (!child.ok()) return {false, child.error().Message()};
  auto outcome = child->Wait(base::Context::Background());
  if (!outcome.ok()) return {false, outcome.error().Message()};
  // Trailing blanks go first, then everything from the first line break on, so "Error: x\n
  // detail\n" becomes "Error: x" and fits into a one-line message.
  std::string err = outcome->err;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  if (auto nl = err.find('\n'); nl != std::string::npos) err.resize(nl);
  return {outcome->status.Success(), err};
}

// Looks in fixed directories and not in PATH, and gives an empty string when none of them holds an
// executable of that name.
std::string Tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// The rules in the kernel, removed when this goes.
class Rules {
 public:
  // The reason it failed, or "".
  std::string install(uint16_t queue) {
    nft_ = Tool("nft");
    if (nft_.empty()) return "nft is not installed";
    // The nftables text replaces its own table, but iptables rules would add up: the jumps are
    // inserted anew each time. What an earlier run left is therefore taken out first.
    removeXtables();
    Ran full = Run(nft_, {"-f", "-"}, FlowHookTable(queue, true));
    if (full.ok) {
      table_ = true;
      return {};
    }
    // nftables without its queue expression: the table without the queue rules, and those through
    // the packet filter's older interface.
    Ran bare = Run(nft_, {"-f", "-"}, FlowHookTable(queue, false));
    if (!bare.ok) return "nft: " + bare.err;
    // Set as soon as the table is in the kernel, so that a failure further down still has it
    // removed by the destructor.
    table_ = true;
    const std::string v4 = Tool("iptables-restore"), v6 = Tool("ip6tables-restore");
    if (v4.empty() || v6.empty()) return "nft: " + full.err + " (and no iptables to queue with)";
    // Set before either tool runs: if the IPv4 rules go in and the IPv6 ones fail, remove still
    // cleans up both.
    xtables_ = true;
    for (const std::string& tool : {v4, v6}) {
      Ran r = Run(tool, {"--noflush"}, FlowHookXtablesRules(queue));
      if (!r.ok) return tool + ": " + r.err;
    }
    return {};
  }

  // Clears the flags as it goes, so a second call does nothing. The run loop calls it on the way
  // out and the destructor calls it again.
  void remove() {
    if (xtables_) {
      for (const char* tool : {"iptables-restore", "ip6tables-restore"}) {
        if (const std::string path = Tool(tool); !path.empty()) (void)Run(path, {"--noflush"}, FlowHookXtablesRemoval());
      }
    }
    xtables_ = false;
    if (table_) (void)Run(nft_, {"delete", "table", "inet", "tavmin_flowhook"}, {});
    table_ = false;
  }

  ~Rules() { remove(); }

 private:
  // What an earlier run may have left, one statement at a time, so that a part already gone does
  // not keep the rest.
  void removeXtables() {
    for (const char* tool : {"iptables-restore", "ip6tables-restore"}) {
      const std::string path = Tool(tool);
      if (path.empty()) continue;
      for (const char* line : {"-D OUTPUT -j TAVMIN-FLOWHOOK-OUT", "-D INPUT -j TAVMIN-FLOWHOOK-IN",
                               "-F TAVMIN-FLOWHOOK-OUT", "-X TAVMIN-FLOWHOOK-OUT", "-F TAVMIN-FLOWHOOK-IN",
                               "-X TAVMIN-FLOWHOOK-IN"}) {
        (void)Run(path, {"--noflush"}, std::string("*filter\n") + line + "\nCOMMIT\n");
      }
    }
  }

  std::string nft_;
  bool table_ = false;
  bool xtables_ = false;
};

struct MnlClose {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using Socket = std::unique_ptr<mnl_socket, MnlClose>;

enum class Verdict { kAccept, kDrop };

// One way of a connection. filtered says that its data is to be judged, ended that its end has
// been noted; held pairs the ids of waiting packets with the stream offset at which each one ends.
struct Direction {
  bool filtered = false;
  bool ended = false;
  SegmentReassembler stream;
  HeldPackets held;
  uint64_t datagrams = 0;  // UDP: the bytes sent so far
};

struct HookFlow {
  std::shared_ptr<SocketFlow> ref;
  Key key;
  // The number of this flow in order of creation. It is also its key in order_ and the second half
  // of its identifier.
  uint64_t order = 0;
  // The sequence number of the opening SYN, which tells a repeated SYN from a new connection that
  // reuses the same ports.
  uint32_t isn = 0;
  uint32_t mark = 0;  // the mark the connection was given
  // Once set it stays set: a drop in either direction ends the whole connection.
  bool dropped = false;
  Direction out, in;
  Direction& pick(FlowDirection d) { return d == FlowDirection::kInbound ? in : out; }
};

// Ties the kernel's packet ids to the harness's flows. A queued packet waits in the kernel until a
// verdict names its id, so code that takes an id out of a HeldPackets must also answer it.
class QueueHook {
 public:
  QueueHook(FilterHarness& harness, uint16_t queue) : harness_(harness), queue_(queue) {
    // Eight random bytes start each flow identifier, so flows of separate hooks are very unlikely
    // to share one even though each counts from 1.
    std::random_device rd;
    for (size_t i = 0; i < 8; ++i) prefix_[i] = static_cast<uint8_t>(rd());
  }

  // The reason setup failed, or "".
  std::string setup() {
    if (!HasNetAdmin()) return "no privilege to administer the network (CAP_NET_ADMIN)";
    queue_socket_.reset(mnl_socket_open(NETLINK_NETFILTER));
    if (!queue_socket_) return std::string("netlink: ") + std::strerror(errno);
    if (mnl_socket_bind(queue_socket_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      return std::string("netlink: ") + std::strerror(errno);
    }
    const int fd = mnl_socket_get_fd(queue_socket_.get());
    // The options on both sockets are best effort. NETLINK_NO_ENOBUFS keeps an overrun from
    // showing up as a read error, and SO_RCVBUFFORCE may exceed the system's usual limit.
    // Non-blocking mode matters most: the read loops drain a socket until it has nothing more.
    const int on = 1;
    (void)::setsockopt(fd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    portid_ = mnl_socket_get_portid(queue_socket_.get());
    {
      // One message binds and configures, so no packet comes before its payload is copied.
      std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
      nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue_);
      nfq_nlmsg_cfg_put_cmd(nlh, AF_UNSPEC, NFQNL_CFG_CMD_BIND);
      nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xffff);
      nfq_nlmsg_cfg_put_qmaxlen(nlh, kQueueLength);
      // Without NFQA_CFG_F_GSO: a large segment comes cut into segments of its MSS, each of which
      // fits the copy range (kMaxSegment), where a whole one would come truncated.
      const uint32_t flags = NFQA_CFG_F_FAIL_OPEN | NFQA_CFG_F_UID_GID;
      // The mask names the flags this message sets. The user id is essential, because onPacket
      // opens a flow only for a packet that carries one.
      mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(flags));
      mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(flags));
      if (std::string e = request(nlh); !e.empty()) return "netfilter queue " + std::to_string(queue_) + ": " + e;
    }
    events_.reset(mnl_socket_open(NETLINK_NETFILTER));
    if (!events_ || mnl_socket_bind(events_.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
      return std::string("conntrack events: ") + std::strerror(errno);
    }
    // UDP has no closing packet, so the kernel's report that it dropped the connection's entry is
    // what tells the hook that a UDP flow is over.
    const unsigned group = NFNLGRP_CONNTRACK_DESTROY;
    if (mnl_socket_setsockopt(events_.get(), NETLINK_ADD_MEMBERSHIP, const_cast<unsigned*>(&group), sizeof group) < 0) {
      return std::string("conntrack events: ") + std::strerror(errno);
    }
    const int efd = mnl_socket_get_fd(events_.get());
    (void)::setsockopt(efd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on);
    (void)::setsockopt(efd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
    (void)::fcntl(efd, F_SETFL, ::fcntl(efd, F_GETFL) | O_NONBLOCK);
    // The rules come last, when the queue is bound and the event socket is listening, so the first
    // queued packet already finds its reader.
    return rules_.install(queue_);
  }

  void run(std::stop_token stop) {
    // Lets a stop request wake poll, which may be waiting without a timeout. It is declared before
    // the callback that writes to it, so the callback is gone before the descriptor closes.
    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    std::stop_callback on_stop(stop, [&] {
      const uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    });
    // Room for a full 65535-byte copy of a packet and 64 KiB more for the message's headers and
    // attributes.
    std::vector<char> buf(0xffff + (1 << 16));
    while (!stop.stop_requested()) {
      pollfd fds[3] = {{mnl_socket_get_fd(queue_socket_.get()), POLLIN, 0},
                       {mnl_socket_get_fd(events_.get()), POLLIN, 0},
                       {wake.get(), POLLIN, 0}};
      // With nothing held there is nothing to look at again, so poll sleeps until a packet, an
      // event or a stop arrives.
      const int timeout = held_.empty() ? -1 : kHeldPollMs;
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) readQueue(buf);
      if (fds[1].revents != 0) readEvents(buf);
      // Holds the provider let go of by itself.
      const std::vector<Key> held(held_.begin(), held_.end());
      for (const Key& k : held) {
        if (auto it = flows_.find(k); it != flows_.end()) settle(*it->second);
      }
    }
    // No more packets come to the queue; those waiting in it pass.
    rules_.remove();
    readQueue(buf);
    for (auto& [key, f] : flows_) {
      for (Direction* d : {&f->out, &f->in}) {
        // Packets still undecided at shutdown pass without a mark, so the end of the hook does not
        // cut off connections it had not judged.
        for (uint32_t id : d->held.releaseAll()) verdict(id, Verdict::kAccept, 0, 0);
      }
    }
    flows_.clear();
  }

 private:
  // Sends a configuration message and waits for its answer; packets that come meanwhile are read.
  std::string request(nlmsghdr* nlh) {
    // Requests an acknowledgement and numbers the message, so the answer can be matched. Success
    // comes back as MNL_CB_STOP, a refusal as a negative result with errno set; other messages go
    // to onMessage and the wait continues, two seconds at a time.
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++seq_;
    if (mnl_socket_sendto(queue_socket_.get(), nlh, nlh->nlmsg_len) < 0) return std::strerror(errno);
    std::vector<char> buf(0xffff + (1 << 16));
    for (;;) {
      pollfd p{mnl_socket_get_fd(queue_socket_.get()), POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) return "no answer";
      const ssize_t n = mnl_socket_recvfrom(queue_socket_.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return std::strerror(errno);
      }
      const int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq_, portid_, &QueueHook::onMessage, this);
      if (r == MNL_CB_STOP) return {};
      if (r < 0) return std::strerror(errno);
    }
  }

  void readQueue(std::vector<char>& buf) {
    // Reads until the non-blocking socket has no more, so one wake-up of poll serves the whole
    // backlog. The 0 passed as sequence number turns that check off, since packets answer no
    // request.
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(queue_socket_.get(), buf.data(), buf.size());
      if (n <= 0) return;
      (void)mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, portid_, &QueueHook::onMessage, this);
    }
  }

  void readEvents(std::vector<char>& buf) {
    for (;;) {
      const ssize_t n = mnl_socket_recvfrom(events_.get(), buf.data(), buf.size());
      if (n <= 0) return;
      (void)mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, 0, &QueueHook::onEvent, this);
    }
  }

  static int onMessage(const nlmsghdr* nlh, void* data) {
    auto* self = static_cast<QueueHook*>(data);
    nlattr* attr[NFQA_MAX + 1] = {};
    // Messages without a packet header carry no id to answer and are skipped.
    if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) return MNL_CB_OK;
    const auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attr[NFQA_PACKET_HDR]));
    const uint32_t id = ntohl(ph->packet_id);
    const uint32_t mark = attr[NFQA_MARK] ? ntohl(mnl_attr_get_u32(attr[NFQA_MARK])) : 0;
    // Stays empty when the kernel names no owner, which onPacket must tell apart from user 0.
    std::optional<uint32_t> uid, gid;
    if (attr[NFQA_UID]) uid = ntohl(mnl_attr_get_u32(attr[NFQA_UID]));
    if (attr[NFQA_GID]) gid = ntohl(mnl_attr_get_u32(attr[NFQA_GID]));
    std::span<const uint8_t> payload;
    if (attr[NFQA_PAYLOAD]) {
      payload = {static_cast<const uint8_t*>(mnl_attr_get_payload(attr[NFQA_PAYLOAD])),
                 mnl_attr_get_payload_len(attr[NFQA_PAYLOAD])};
    }
    self->onPacket(id, ph->hook == NF_INET_LOCAL_OUT, mark, uid, gid, payload);
    return MNL_CB_OK;
  }

  static int onEvent(const nlmsghdr* nlh, void* data) {
    auto* self = static_cast<QueueHook*>(data);
    // The low byte of the type is the message, the high byte the netfilter subsystem.
    if ((nlh->nlmsg_type & 0xff) != IPCTNL_MSG_CT_DELETE) return MNL_CB_OK;
    struct Found {
      const nlattr* orig = nullptr;
    } found;
    // The parser takes plain C callbacks, so the lambdas here capture nothing and get their state
    // through the void pointer. Only the original tuple is wanted, since keys name a connection by
    // its original direction.
    mnl_attr_parse(nlh, sizeof(nfgenmsg), [](const nlattr* a, void* d) {
      if (mnl_attr_get_type(a) == CTA_TUPLE_ORIG) static_cast<Found*>(d)->orig = a;
      return MNL_CB_OK;
    }, &found);
    if (found.orig == nullptr) return MNL_CB_OK;
    Key key;
    bool have_src = false, have_dst = false, have_proto = false;
    struct Ctx {
      Key* key;
      bool *src, *dst, *proto;
    } ctx{&key, &have_src, &have_dst, &have_proto};
    mnl_attr_parse_nested(found.orig, [](const nlattr* a, void* d) {
      auto* c = static_cast<Ctx*>(d);
      if (mnl_attr_get_type(a) == CTA_TUPLE_IP) {
        mnl_attr_parse_nested(a, [](const nlattr* b, void* e) {
          auto* c2 = static_cast<Ctx*>(e);
          const uint16_t t = mnl_attr_get_type(b);
          const uint16_t len = mnl_attr_get_payload_len(b);
          const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(b));
          // The length is checked before the copy, so an attribute of an odd size is ignored and
          // its flag stays false.
          if ((t == CTA_IP_V4_SRC || t == CTA_IP_V4_DST) && len == 4) {
            std::memcpy((t == CTA_IP_V4_SRC ? c2->key->local : c2->key->remote).data(), p, 4);
            *(t == CTA_IP_V4_SRC ? c2->src : c2->dst) = true;
          } else if ((t == CTA_IP_V6_SRC || t == CTA_IP_V6_DST) && len == 16) {
            c2->key->v6 = true;
            std::memcpy((t == CTA_IP_V6_SRC ? c2->key->local : c2->key->remote).data(), p, 16);
            *(t == CTA_IP_V6_SRC ? c2->src : c2->dst) = true;
          }
          return MNL_CB_OK;
        }, c);
      } else if (mnl_attr_get_type(a) == CTA_TUPLE_PROTO) {
        mnl_attr_parse_nested(a, [](const nlattr* b, void* e) {
          auto* c2 = static_cast<Ctx*>(e);
          const uint16_t t = mnl_attr_get_type(b);
          const uint16_t len = mnl_attr_get_payload_len(b);
          if (t == CTA_PROTO_NUM && len >= 1) {
            c2->key->protocol = mnl_attr_get_u8(b);
            *c2->proto = true;
          } else if (t == CTA_PROTO_SRC_PORT && len >= 2) {
            c2->key->localPort = ntohs(mnl_attr_get_u16(b));
          } else if (t == CTA_PROTO_DST_PORT && len >= 2) {
            c2->key->remotePort = ntohs(mnl_attr_get_u16(b));
          }
          return MNL_CB_OK;
        }, c);
      }
      return MNL_CB_OK;
    }, &ctx);
    // Ports are not required, as some protocols have none. Such a key matches no flow, and
    // connectionEnded then does nothing.
    if (have_src && have_dst && have_proto) self->connectionEnded(key);
    return MNL_CB_OK;
  }

  // Answers one queued packet. A flow_mark of 0 leaves the marks alone; otherwise only the hook's
  // bits of packet_mark are replaced, and the marked chains pass them on to the connection. A drop
  // carries no mark, since the packet goes no further.
  void verdict(uint32_t id, Verdict v, uint32_t packet_mark, uint32_t flow_mark) {
    alignas(nlmsghdr) char buf[8192];
    nlmsghdr* nlh = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, queue_);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), v == Verdict::kAccept ? NF_ACCEPT : NF_DROP);
    if (v == Verdict::kAccept && flow_mark != 0) {
      nfq_nlmsg_verdict_put_mark(nlh, (packet_mark & ~kFlowMarkMask) | flow_mark);
    }
    (void)mnl_socket_sendto(queue_socket_.get(), nlh, nlh->nlmsg_len);
  }

  // The mark a flow should carry now; 0 while nothing changes it.
  uint32_t wantedMark(HookFlow& f) {
    // A drop wins. Otherwise the connection stays inspected while any filtered direction lacks an
    // allow: with outbound allowed and inbound undecided the mark is still inspect, so packets
    // both ways keep coming. An undecided direction gives an empty optional, which is unequal to
    // kAllow.
    if (f.dropped) return kFlowMarkDrop;
    for (FlowDirection d : {FlowDirection::kOutbound, FlowDirection::kInbound}) {
      if (f.pick(d).filtered && harness_.decided(f.ref->identifier, d) != DataVerdict::Kind::kAllow) {
        return kFlowMarkInspect;
      }
    }
    return kFlowMarkAllow;
  }

  // Accepts a packet of f, giving the connection its mark when that changed.
  void accept(HookFlow& f, uint32_t id, uint32_t packet_mark) {
    // The first accepted packet of an inspected flow carries the inspect mark, as f.mark is still
    // 0. Later ones send none until the wanted mark changes, because the connection remembers it.
    const uint32_t want = wantedMark(f);
    verdict(id, Verdict::kAccept, packet_mark, want == f.mark ? 0 : want);
    f.mark = want;
  }

  void onPacket(uint32_t id, bool outbound, uint32_t packet_mark, std::optional<uint32_t> uid,
                std::optional<uint32_t> gid, std::span<const uint8_t> bytes) {
    const std::optional<PacketView> p = ParsePacket(bytes);
    if (!p) {
      verdict(id, Verdict::kAccept, 0, 0);
      return;
    }
    const bool tcp = p->protocol == 6;
    Key key;
    key.v6 = p->v6;
    key.protocol = p->protocol;
    // Turns both directions into one key. A packet from local port 50000 to 443 and its answer
    // from 443 to 50000 both give localPort 50000 and remotePort 443.
    key.local = outbound ? p->source : p->destination;
    key.remote = outbound ? p->destination : p->source;
    key.localPort = outbound ? p->sourcePort : p->destinationPort;
    key.remotePort = outbound ? p->destinationPort : p->sourcePort;
    // For UDP any outgoing datagram can open a flow. For TCP it takes a SYN without an ACK, as a
    // SYN with one is the answer to somebody else's connection.
    const bool opening = outbound && (!tcp || (p->syn && !p->ack));
    auto it = flows_.find(key);
    // A SYN with a new sequence number on a known address pair is a new connection.
    if (it != flows_.end() && tcp && opening && it->second->isn != p->seq) {
      finish(key);
      it = flows_.end();
    }
    if (it == flows_.end()) {
      if (!opening || !uid) {
        // Not a connection seen from its start (it began before the hook, or the hook let it go):
        // it passes, and its packets stop coming.
        verdict(id, Verdict::kAccept, packet_mark, kFlowMarkAllow);
        return;
      }
      HookFlow* f = open(key, *p, *uid, gid.value_or(*uid));
      if (f == nullptr) {
        return verdict(id, Verdict::kAccept, packet_mark, 0);
      }
      const NewFlowVerdict v = harness_.offer(f->ref);
      switch (v.kind()) {
        case NewFlowVerdict::Kind::kAllow:
          verdict(id, Verdict::kAccept, packet_mark, kFlowMarkAllow);
          forget(key);
          return;
        case NewFlowVerdict::Kind::kDrop:
          // Accepted and not dropped: the mark has to leave the queue with the packet, and the
          // chain after it then refuses the packet and resets TCP. A bare drop would leave the
          // connection unmarked and its sender retrying.
          verdict(id, Verdict::kAccept, packet_mark, kFlowMarkDrop);
          forget(key);
          return;
        case NewFlowVerdict::Kind::kFilterData:
          f->out.filtered = v.filterOutbound();
          f->in.filtered = v.filterInbound();
          break;
      }
      it = flows_.find(key);
    }
    HookFlow& f = *it->second;
    const FlowDirection d = outbound ? FlowDirection::kOutbound : FlowDirection::kInbound;
    Direction& dir = f.pick(d);
    // Nothing in this packet awaits a verdict. settle runs first, because a decision may have come
    // since the last packet and can turn the flow into a dropped one.
    if (!dir.filtered || f.dropped || harness_.decided(f.ref->identifier, d)) {
      settle(f);
      if (f.dropped) {
        verdict(id, Verdict::kAccept, packet_mark, kFlowMarkDrop);
        f.mark = kFlowMarkDrop;
      } else {
        accept(f, id, packet_mark);
      }
      if (tcp) {
        // Passes an empty payload, since the bytes need no judging here; the stream is asked only
        // whether this direction has ended. A reset ends both directions, a FIN just its own.
        const auto r = dir.stream.add({p->seq, p->syn, p->fin, p->rst, {}});
        if (r.ended || p->rst) endDirections(f, p->rst ? 2 : (outbound ? 0 : 1));
      }
      retire(key);
      return;
    }
    if (tcp) {
      const auto r = dir.stream.add({p->seq, p->syn, p->fin, p->rst, p->payload});
      switch (r.kind) {
        case SegmentReassembler::Kind::kData:
          // Held before the bytes are sent, so a verdict that comes back at once finds the packet
          // in place when settle runs below. r.end is where the segment ends in the stream, to be
          // compared with how far the harness has passed.
          dir.held.hold(id, r.end);
          held_.insert(key);
          // The verdict may come much later and must keep the bits of the mark that are not the
          // hook's.
          packet_marks_[id] = packet_mark;
          harness_.send(f.ref, d, {reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()});
          break;
        case SegmentReassembler::Kind::kCopy:
          // A retransmission goes only if all its bytes have passed: with 1000 passed, a copy that
          // ends at 800 goes and one that ends at 1200 does not.
          if (r.end <= harness_.ledger(f.ref->identifier, d).passed) {
            accept(f, id, packet_mark);
          } else {
            verdict(id, Verdict::kDrop, 0, 0);  // the original, still held, carries these bytes
          }
          break;
        case SegmentReassembler::Kind::kGap:
          // Bytes before this segment are still missing and the harness takes the stream in order.
          // Dropped unacknowledged, the segment is sent again by its sender.
          verdict(id, Verdict::kDrop, 0, 0);
          break;
        case SegmentReassembler::Kind::kControl:
        case SegmentReassembler::Kind::kUnjudged:
          accept(f, id, packet_mark);
          break;
      }
      if (r.ended || p->rst) endDirections(f, p->rst ? 2 : (outbound ? 0 : 1));
    } else {
      dir.datagrams += p->payload.size();
      // Datagrams are lined up as if they were one stream: two of 100 and 50 bytes end at 100 and
      // 150, so a pass of 100 bytes frees only the first.
      dir.held.hold(id, dir.datagrams);
      held_.insert(key);
      packet_marks_[id] = packet_mark;
      harness_.send(f.ref, d, {reinterpret_cast<const char*>(p->payload.data()), p->payload.size()});
    }
    if (auto left = flows_.find(key); left != flows_.end()) {
      settle(*left->second);
      // What the provider holds is not kept queued: the sender sends nothing more on its socket
      // while a packet of it waits, so a hold for more bytes would never see them. The harness
      // keeps the bytes; the packets are dropped and come again, and go once passed.
      if (tcp) {
        for (uint32_t held : dir.held.releaseAll()) {
          takeMark(held);
          verdict(held, Verdict::kDrop, 0, 0);
        }
        // Takes the flow off the list that keeps the run loop waking every few milliseconds.
        if (left->second->out.held.empty() && left->second->in.held.empty()) held_.erase(key);
      }
    }
    retire(key);
  }

  HookFlow* open(const Key& key, const PacketView& p, uint32_t uid, uint32_t gid) {
    while (flows_.size() >= kMaxFlows && !order_.empty()) finish(order_.begin()->second);
    auto f = std::make_unique<HookFlow>();
    f->key = key;
    f->isn = p.seq;
    f->order = ++counter_;
    auto flow = std::make_shared<SocketFlow>();
    // The last eight bytes are the counter with its highest byte first: number 258 ends in 1, 2.
    std::memcpy(flow->identifier.data(), prefix_.data(), 8);
    for (int i = 0; i < 8; ++i) flow->identifier[8 + i] = static_cast<uint8_t>(f->order >> (56 - 8 * i));
    flow->direction = FlowDirection::kOutbound;
    flow->socketProtocol = p.protocol;
    Host host{p.v6 ? Host::Kind::kIPv6 : Host::Kind::kIPv4,
              std::string(reinterpret_cast<const char*>(p.destination.data()), p.v6 ? 16 : 4)};
    // The host holds the raw address, 4 or 16 bytes, and not its text form.
    flow->remoteFlowEndpoint = Endpoint{Endpoint::Kind::kHostPort, std::move(host), p.destinationPort};
    AuditToken token;
    // The queue reports a user and a group but no process, so the same two ids fill the user and
    // group slots and the last three, which include the process id, are 0.
    token.val = {uid, uid, gid, uid, gid, 0, 0, 0};
    const auto bytes = token.bytes();
    flow->sourceAppAuditToken = flow->sourceProcessAuditToken = std::string(bytes.begin(), bytes.end());
    f->ref = std::move(flow);
    // Stays valid after the move into flows_: the flow lives on the heap, and the map moves only
    // the pointer to it.
    HookFlow* raw = f.get();
    order_[f->order] = key;
    flows_[key] = std::move(f);
    return raw;
  }

  // Answers what a flow's verdicts now allow: held packets whose bytes passed go, a drop ends the
  // connection with a reset carried by one of them.
  void settle(HookFlow& f) {
    // Called after new bytes, after an end and on each round of the run loop, because the harness
    // may decide at any of these times. Calling it with nothing new to answer does no harm.
    const UUID& id = f.ref->identifier;
    if (!f.dropped) {
      for (FlowDirection d : {FlowDirection::kOutbound, FlowDirection::kInbound}) {
        if (f.pick(d).filtered && harness_.decided(id, d) == DataVerdict::Kind::kDrop) f.dropped = true;
      }
    }
    if (f.dropped) {
      bool first = true;
      for (Direction* dir : {&f.out, &f.in}) {
        for (uint32_t p : dir->held.releaseAll()) {
          // The first held packet is let through with the drop mark so that the rules reset the
          // connection; the others are simply dropped. With none held, the next packet to arrive
          // carries the mark from onPacket.
          if (first) {
            verdict(p, Verdict::kAccept, takeMark(p), kFlowMarkDrop);
            f.mark = kFlowMarkDrop;
            first = false;
          } else {
            takeMark(p);
            verdict(p, Verdict::kDrop, 0, 0);
          }
        }
      }
    } else {
      for (FlowDirection d : {FlowDirection::kOutbound, FlowDirection::kInbound}) {
        Direction& dir = f.pick(d);
        if (dir.held.empty()) continue;
        const bool allowed = harness_.decided(id, d) == DataVerdict::Kind::kAllow;
        // An allowed direction lets everything go. Otherwise the harness's count decides: with
        // packets ending at 100 and 250 and 200 bytes passed, only the first goes.
        const std::vector<uint32_t> go = allowed ? dir.held.releaseAll() : dir.held.release(harness_.ledger(id, d).passed);
        for (uint32_t p : go) accept(f, p, takeMark(p));
      }
    }
    if (f.out.held.empty() && f.in.held.empty()) held_.erase(f.key);
  }

  // Reads and forgets in one step, as a packet is answered once. A packet without a remembered
  // mark gives 0.
  uint32_t takeMark(uint32_t packet) {
    auto it = packet_marks_.find(packet);
    if (it == packet_marks_.end()) return 0;
    const uint32_t m = it->second;
    packet_marks_.erase(it);
    return m;
  }

  // which: 0 outbound, 1 inbound, 2 both.
  void endDirections(HookFlow& f, int which) {
    for (FlowDirection d : {FlowDirection::kOutbound, FlowDirection::kInbound}) {
      // Skips the direction not asked for: with which 0 the inbound one, with 1 the outbound one.
      if (which != 2 && (which == 0) != (d == FlowDirection::kOutbound)) continue;
      Direction& dir = f.pick(d);
      if (dir.ended) continue;
      // Makes a repeated FIN, or a reset after it, report the end to the harness only once.
      dir.ended = true;
      if (!f.dropped) harness_.end(f.ref, d);
    }
    // The end of a direction may have brought the harness's last word on bytes it kept waiting.
    settle(f);
  }

  // A flow whose mark now keeps its packets from the queue, or whose directions both ended with
  // nothing held, leaves.
  void retire(const Key& key) {
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    HookFlow& f = *it->second;
    // While packets are held their ids are known only here, so the flow must stay to answer them.
    if (!f.out.held.empty() || !f.in.held.empty()) return;
    // With either mark the rules stop queueing the connection, so no later packet would come to
    // clean the flow up.
    const bool decided = f.mark == kFlowMarkAllow || f.mark == kFlowMarkDrop;
    if (decided || (f.out.ended && f.in.ended)) forget(key);
  }

  void connectionEnded(const Key& key) {
    if (flows_.contains(key)) finish(key);
  }

  // The connection is gone: its directions end, what is held is answered, and it is forgotten.
  void finish(const Key& key) {
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    // Gives the harness a last chance to judge. What is still held after that passes, unless the
    // flow was dropped.
    endDirections(*it->second, 2);
    HookFlow& f = *it->second;
    for (Direction* dir : {&f.out, &f.in}) {
      for (uint32_t p : dir->held.releaseAll()) verdict(p, f.dropped ? Verdict::kDrop : Verdict::kAccept, takeMark(p), 0);
    }
    forget(key);
  }

  void forget(const Key& key) {
    auto it = flows_.find(key);
    if (it == flows_.end()) return;
    for (Direction* dir : {&it->second->out, &it->second->in}) {
      for (uint32_t p : dir->held.releaseAll()) {
        verdict(p, Verdict::kAccept, takeMark(p), 0);
      }
    }
    harness_.forget(it->second->ref->identifier);
    order_.erase(it->second->order);
    held_.erase(key);
    flows_.erase(it);
  }

  FilterHarness& harness_;
  uint16_t queue_;
  // Declared before the sockets, so it is destroyed after them. If setup fails, the queue closes
  // first, and the bypass in the rules lets packets through until the rules are gone.
  Rules rules_;
  Socket queue_socket_, events_;
  // Lets mnl_cb_run turn away messages meant for another socket; readEvents passes 0 and skips
  // that check.
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
  std::array<uint8_t, 8> prefix_{};
  uint64_t counter_ = 0;
  std::unordered_map<Key, std::unique_ptr<HookFlow>, KeyHash> flows_;
  // Sorted by creation number, so the first entry is the oldest flow, the one to go when kMaxFlows
  // is reached.
  std::map<uint64_t, Key> order_;
  std::unordered_set<Key, KeyHash> held_;  // flows with packets held
  std::unordered_map<uint32_t, uint32_t> packet_marks_;  // a held packet's own mark
};

}  // namespace

// The returned function keeps its own copy of the setting and builds a new QueueHook on each call.
// It blocks until stop is requested; when setup fails it prints the reason and returns, and the
// hook's destructor takes back any rules already installed.
FlowHook NetfilterFlowHook(FlowHookSetting setting) {
  return [setting](FilterHarness& harness, std::stop_token stop) {
    QueueHook hook(harness, setting.queue);
    if (std::string failure = hook.setup(); !failure.empty()) {
      std::fprintf(stderr, "flow hook: %s; the filter runs without flows\n", failure.c_str());
      return;
    }
    hook.run(stop);
  };
}

}  // namespace tavmin::sim::ne
