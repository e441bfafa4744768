#pragma once
// The flow hook on real traffic: this machine's TCP and UDP connections, taken from the kernel's
// packet filter, offered to the running content filter as the platform's socket flows.
//
// It starts with the filter when "flowhook.json" ({"queue": N}) lies in sim::netext's folder and
// the process may administer the network (CAP_NET_ADMIN); it has a file of its own because the
// filter's configuration file is rewritten with only its known keys. It installs one nftables table
// of its own ("inet tavmin_flowhook", through `nft -f`), reads packets from netfilter queue N and
// connection ends from conntrack's events, and removes the table when the filter stops (SIGTERM
// included). A kernel whose nftables cannot queue (no queue expression) gets the two queue rules
// through iptables and ip6tables instead, in chains of its own ("TAVMIN-FLOWHOOK-OUT", "-IN").
// A setup that fails (no privilege, no nft, no queue) prints one line on standard error and the
// filter runs without flows, as it does without the file; nothing else is ever written.
//
// The rules: a connection carries a mark in its conntrack entry (bits kFlowMarkMask): "allow"
// passes, "drop" is dropped (TCP answered with a reset); an unmarked new connection of a local
// socket of an account (socket uid ≥ 500; the provider lets other accounts through) is queued, and
// so are the outbound packets of a connection marked "inspect" and its inbound ones. The queue
// bypasses itself when no one reads it and lets packets pass when full (fail-open). The SYNs of an
// inspected connection announce a segment size of at most kMaxSegment, and large segments come
// cut to it, so that the queue's copy of a packet always holds the whole packet.
//
// Packets to the provider:
// - a connection's first packet (a SYN, or a UDP datagram) becomes a SocketFlow: a new identifier,
//   outbound, its protocol, the destination address and port as endpoint, no remote host name,
//   both audit tokens made from the socket's uid and gid with pid 0; its new-flow verdict marks
//   the connection allow, drop or inspect;
// - the TCP payload in sequence order (SegmentReassembler) is sent to the harness as it comes;
//   a packet is accepted once the provider passed the bytes it carries. Bytes the provider holds
//   stay in the harness, but their packets are dropped rather than kept queued: Linux sends
//   nothing more on a socket while a packet of it waits (small queues, auto-corking), so a hold
//   for more bytes would never see them. The sender sends them again, and a copy of bytes
//   already passed is accepted, of bytes still held dropped. UDP datagrams are kept queued, one
//   by one, until passed;
// - a FIN ends its direction once the bytes before it are in, an RST both, the conntrack entry's
//   end (or its removal from the hook's table of kMaxFlows) the connection;
// - an allow or drop verdict of the data sets the connection's mark; a drop resets a TCP
//   connection with the packet that carries it.
//
// Limits, from working at packet level: the tokens name no process (pid 0), so app and process
// tokens are the same and the direct-browser check answers false; no remote host name is known, so
// names come only from a connection's first bytes; connections open before the hook started pass
// unseen; IPv4 fragments, IPv6 extension headers and anything unparsable are accepted untouched;
// marks travel with a packet's verdict through the packet mark (bits kFlowMarkMask of it are the
// hook's while it runs).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sim/ne/system.h"

namespace tavmin::sim::ne {

inline constexpr std::string_view kFlowHookFile = "flowhook.json";

inline constexpr uint32_t kFlowMarkMask = 0x0f000000;
inline constexpr uint32_t kFlowMarkAllow = 0x01000000;
inline constexpr uint32_t kFlowMarkDrop = 0x02000000;
inline constexpr uint32_t kFlowMarkInspect = 0x03000000;
// The lowest socket uid whose connections are queued.
inline constexpr uint32_t kFlowHookFirstUID = 500;
// The largest TCP segment an inspected connection's SYNs may announce, so that every segment with
// its headers fits the queue's copy of a packet (65,531 bytes).
inline constexpr uint16_t kMaxSegment = 65000;
// Connections the hook follows at once; the oldest is let go for a new one.
inline constexpr size_t kMaxFlows = 16384;

struct FlowHookSetting {
  uint16_t queue = 0;
  friend bool operator==(const FlowHookSetting&, const FlowHookSetting&) = default;
};

// "flowhook.json": nullopt when absent; an error when unreadable or not exactly {"queue": N} with N
// a queue number (0 to 65535).
base::Result<std::optional<FlowHookSetting>> ReadFlowHookSetting();
base::Result<FlowHookSetting> DecodeFlowHookSetting(std::string_view bytes);

// The nftables script that replaces the hook's table (queue: with the queue rules in it).
std::string FlowHookTable(uint16_t queue, bool queue_rules);
// The iptables-restore input that adds the queue rules to "filter", or removes them.
std::string FlowHookXtablesRules(uint16_t queue);
std::string FlowHookXtablesRemoval();

// An IPv4 or IPv6 packet carrying TCP or UDP, as the hook reads it.
struct PacketView {
  bool v6 = false;
  uint8_t protocol = 0;  // 6 or 17
  std::array<uint8_t, 16> source{};
  std::array<uint8_t, 16> destination{};  // the first 4 bytes for IPv4
  uint16_t sourcePort = 0;
  uint16_t destinationPort = 0;
  uint32_t seq = 0;
  bool syn = false, ack = false, fin = false, rst = false;
  std::span<const uint8_t> payload;
};
// nullopt for anything else: another protocol, an IPv4 fragment, IPv6 extension headers, a
// truncated or inconsistent header.
std::optional<PacketView> ParsePacket(std::span<const uint8_t> packet);

// The hook for SetFlowHook, or for the system side to run when the setting is there.
FlowHook NetfilterFlowHook(FlowHookSetting setting);

// Whether this process may administer the network.
bool HasNetAdmin();

}  // namespace tavmin::sim::ne
