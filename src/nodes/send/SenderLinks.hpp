#pragma once
// What the node senders read of their neighbours: the node's address (resolution and the
// process-wide address epoch), the node's last status line, the parts of its telemetry that
// signing and the refusal notices need, the tier offer of a status line, and the zone lag and
// jitter margin in force. The defaults ask the node's status poller (NetNodeProbe) and the zone
// and jitter rules; tests and headless instruments put stand-ins in their place.
//
// Replace the links only while no stream runs (start-up, or a test's set-up): the control
// queues and the real-time threads call them without a lock. `telemetry` is called by the
// real-time pass on an era check: it must copy into the fixed value below without allocating
// and hold the poller's lock only for the copy (the session's keys come ready: the real-time
// side only copies them).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nodes/trust/Session.hpp"
#include "platform/UdpSocket.hpp"

namespace NetNodeSenderLinks {

// The parts of a node's telemetry the sender reads; fixed storage.
struct Telemetry {
  std::optional<bool> auth;  // absent: the node predates pairing
  int64_t rejAuth = 0;
  int64_t rejStale = 0;
  std::optional<int> sig;  // signing scheme
  std::optional<std::array<uint8_t, 8>> nonce;
  // The session the host agreed with the node's current run (keyed nodes): its keys sign the
  // stream and check its time replies. Fixed storage.
  std::optional<NodeSession::Keys> session;
  // The share (%) of its packets the node found missing at its last status reply.
  std::optional<double> lossPct;
};

// The tier offer of a status line (only what the sender uses).
struct Offer {
  bool wide = false;
  bool dup = false;
};

struct Links {
  // The IPv4 address for every datagram to a node; none when the host does not resolve.
  std::function<std::optional<UdpAddress>(const std::string& host, uint16_t port)> resolve;
  // The process-wide address epoch: a change tells the senders to resolve again.
  std::function<uint64_t()> addrEpoch;
  // The node's last status line ("" before the first reply).
  std::function<std::string(const std::string& uid)> statusLine;
  // A copy of the node's telemetry; none before the first reply. Allocation-free.
  std::function<std::optional<Telemetry>(const std::string& uid)> telemetry;
  // The tier offer of a status line.
  std::function<Offer(const std::string& statusLine)> negotiate;
  // The zone lag and the jitter margin in force for a node, ms.
  std::function<int(const std::string& uid)> zoneLagMs;
  std::function<int(const std::string& uid)> jitterMarginMs;
};

// The links in force.
Links& links();
// Puts the defaults back.
void resetLinks();
// The defaults on their own.
Links defaultLinks();

// A plain resolver (an IPv4 literal as it is, else the system's IPv4 look-up of the name), for
// stand-ins that do without the poller's address cache.
std::optional<UdpAddress> resolveIPv4(const std::string& host, uint16_t port);

}  // namespace NetNodeSenderLinks
