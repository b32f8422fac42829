#pragma once
// One start of a node stream: its socket, its packet buffers, the healing ring, the clock fit
// and the statistics window. Made whole (every buffer sized) by NetNodeSender::start on a
// normal thread, then owned by the one thread that runs its passes (its sender thread or the
// hub); nothing in it is touched by another thread, and nothing in it grows afterwards.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nodes/send/SenderStats.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/clock/ClockFit.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/clock/TimeRequests.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "platform/UdpSendBatch.hpp"
#include "platform/UdpSendRing.hpp"
#include "platform/UdpSocket.hpp"

class NetNodeSender;
class NetSenderHubSend;

struct NetNodeSenderStream {
  std::string uid;
  int lanes = 1;
  uint64_t gen = 0;
  // The stream keeps its sender: a forgotten node's sender outlives its stream's last pass.
  std::shared_ptr<NetNodeSender> owner;
  int n = NodeWire::kFramesPerPacket;

  // A keyed stream (this computer holds the node's key) sends only under the session the probe
  // agreed with the node's current run: its packets are sealed under sealKey (with this
  // stream's cipher, made with the stream), and so are its time requests, whose sealed replies
  // open under the session's keys; all empty until there is a session (nothing is sent then).
  bool keyedStream = false;
  std::optional<NodeSession::Keys> session;
  std::optional<NodeRecord::Key> sealKey;
  std::optional<NodeSession::Id> sessionId;
  NodeRecord::Cipher cipher;
  NodeWire::Seal sealer;

  // The audio leaves from `socket`; the time requests leave from, and their replies come back
  // to, `timeSocket`, marked for a queue above the audio's (nodes/send/TrafficClass.hpp).
  UdpSocket socket;
  UdpSocket timeSocket;
  bool streaming = false;
  sockaddr_in addr{};
  uint8_t moveSeq = 0;
  bool wideOK = false;
  bool dupOK = true;
  bool oldFirmware = false;

  // The datagrams of one pass, sent together in the order they go out (a full batch is sent
  // before the next is begun). "TWK2" and "TWKN" packets are built in the batch's `out`; wide
  // packets and their healing copies go out of the healing ring's slots (a wide packet with the
  // restart bit from `out`, since its copy in the ring loses the bit).
  // Four batches, each with its packet buffers: on the hub with a send ring a batch waits for the
  // slot's one send (NetSenderHubSend) after it is queued, and a pass that fills one goes on in
  // the next, so even a catch-up pass at the largest burst (64 packets, each with its healing
  // copy) adds no system call; the ring is sent early only when all of them wait. Without the
  // hub only the first is used.
  static constexpr int kBatches = 4;
  struct Batch {
    std::array<std::array<uint8_t, NodeWire::kMaxPacketBytes>, UdpSendBatch::kCapacity> out{};
    UdpSendBatch send;
    bool queued = false;  // waiting in the hub's slot send
  };
  std::array<Batch, kBatches> batches;
  int current = 0;  // the batch being filled
  UdpSendBatch& batch() { return batches[std::size_t(current)].send; }
  std::array<uint8_t, NodeWire::kMaxPacketBytes>& outSlot() {
    Batch& b = batches[std::size_t(current)];
    return b.out[std::size_t(b.send.size())];
  }
  bool batchQueued() const {
    for (const Batch& b : batches)
      if (b.queued) return true;
    return false;
  }
  // On the hub with a send ring.
  NetSenderHubSend* hubSend = nullptr;
  std::array<uint8_t, NodeWire::kTimqBytes> timq{};
  NodeWire::HealingRing dup;

  NodeClockFit localFit;
  NodeTimeRequests requests;
  double lastWindowUs = 0;    // the statistics window (and destination refresh) last closed
  uint64_t pendingT0 = 0;     // the request's time as sent (the reply echoes it)
  uint64_t pendingCount = 0;  // a keyed request's count (its sealed reply answers it)
  // A request went out and no reply to it was taken yet: only then can a reply be waiting.
  bool awaitingReply = false;
  // Since when a request is due and held for the pass that sends audio (-1: none is held).
  double requestHeldSinceUs = -1;
  // When the request left: the kernel's send stamp once it is read (sentStamped), the clock
  // read before the send until then.
  double pendingSentUs = 0;
  bool sentStamped = false;
  // While a reply is awaited the time socket is read at passes further and further apart
  // (NetNodeSender::takeTimeReplies): when it is read next, and the gap before the read after.
  double nextReplyReadUs = 0;
  double replyReadGapUs = 0;
  // The time socket's replies come with the kernel's arrival stamp (asked for when the socket
  // was opened; a reply without one turns it off): one read late loses nothing.
  bool repliesStamped = false;
  bool sendTimes = false;     // the socket reports send times
  UdpPacketInfo::WallLeadKeeper wallLead;
  double lastIngestContUs = -1;

  double wA = 0, wB = 0, wX0 = 0, wPlay = 0, wStamp = -1;
  bool warmDead = true;
  bool warmConfirmed = false;
  int warmMissStreak = 0;

  std::array<uint8_t, 64> rbuf{};
  // The time socket's reads that ride the hub's slot call (NetSenderHubSend::queueReceive), the
  // reply's and the request's send stamp's: their results are taken at the stream's next pass.
  UdpRingReceive replyRead, stampRead;
  std::array<uint8_t, 8> stampBytes{};
  bool readsQueued() const { return replyRead.queued || stampRead.queued; }
  double zoneLagUs = 0;
  double jitterUs = 0;      // the margin in force (nodes/link/JitterMarginMove.hpp moves it)
  double lastMarginUs = 0;  // when the pass last moved it (0: not yet)
  uint64_t lw = 0;
  NetNodeSenderFigures::Stats st;
  NetNodeSenderFigures::LateHistogram hist;
  double lastPassUs = 0;
  // A full send buffer: the link behind the socket does not take the stream as fast as it comes.
  // While choked, passes drop their packets (one poll each) until the buffer has drained; a
  // spell of refusals lasts while they come less than NetNodeSender::kCalmUs apart.
  bool choked = false;
  double refusedSinceUs = -1;  // the spell's first refusal; −1 outside a spell
  double lastRefusedUs = -1;   // its latest refusal or drop
  // The node's link is down (its datagrams refused as unreachable): the stream sends nothing but
  // one probe batch every NetNodeSender::kLinkProbeUs until one goes out. −1 while it is up.
  double linkDownSinceUs = -1;
  double nextLinkProbeUs = 0;
  uint64_t allocBase = 0;  // the running thread's allocation count when streaming began
  // rd as the pass last read it (rd only grows within a generation): while the frames staged
  // since then make no packet, the pass need not take the lock to know nothing is due.
  int64_t rdSeen = INT64_MIN / 2;

  bool keyed() const { return keyedStream; }
  // A keyed stream without its session yet: it sends nothing.
  bool awaitingSession() const { return keyedStream && !session; }
  // What seals the packets; none on an unkeyed stream.
  const NodeWire::Seal* seal() const { return sealKey ? &sealer : nullptr; }
};
