#pragma once
// NetNodeSender: the per-node object that turns the render thread's lanes for one network
// node into a paced UDP stream. One sender per node uid lives in a registry until the node is
// forgotten.
//
// Control side (nodes/send/SenderControl.cpp): start and stop with a generation number, the
// control queue whose tick resolves the node's address, watches its status, raises the
// operator notices and publishes one atomic 64-bit destination word to the real-time side.
// Real-time side (nodes/send/SenderRt.cpp): the ring the render core stages into, the send pass
// that turns whole 60-frame packets into signed, timed datagrams, the per-node sender thread.
// The one-thread alternative is NetSenderHub.
//
// Threads:
//  - the engine's thread: start, stop, the queries;
//  - the control queue "twk.netnode.sender.ctl." + uid: the control tick;
//  - the render (IO) thread: stage, asleep (no allocation, the lock around counters only);
//  - the sender thread (named by threadNameFor) or the hub thread: pass.
// The control side and the real-time side meet only in two atomic words (destination word:
// control → real time; loop word: real time → control). `lock` is a priority-inheriting
// mutex held for a handful of field reads and writes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nodes/send/RefusalWatch.hpp"
#include "nodes/send/SenderStats.hpp"
#include "nodes/clock/ClockFit.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/UnfairLock.hpp"
#include "render/NetStageSink.hpp"

class SerialQueue;
class UdpSendBatch;
struct NetNodeSenderStream;
struct NetNodeSenderControl;
namespace UdpPacketInfo {
struct Received;
}

class NetNodeSender final : public NetStageSink, public std::enable_shared_from_this<NetNodeSender> {
 public:
  using RTState = NetNodeSenderFigures::RTState;
  using LateHistogram = NetNodeSenderFigures::LateHistogram;
  using Stats = NetNodeSenderFigures::Stats;
  using PassVerdict = NetNodeSenderFigures::PassVerdict;
  using RefusalWatch = NetNodeSenderRefusalWatch;
  using Stream = NetNodeSenderStream;

  static constexpr int kRingFrames = 32768;
  static constexpr int kMaxLanes = 6;
  static constexpr int kPacketFrames = 60;
  static constexpr int kMaxDuePackets = kRingFrames / kPacketFrames;  // 546
  // Time-constraint policy of the sender and hub threads.
  static constexpr int kPeriodUs = 1250;
  static constexpr int kComputationUs = 250;
  static constexpr int kConstraintUs = 1000;
  // The SCHED_FIFO priority that stands for the time-constraint policy on Linux.
  static constexpr int kRealTimePriority = 38;

  // Destination word bits.
  static constexpr uint64_t kDestValid = 1ull << 48;
  static constexpr uint64_t kDestWide = 1ull << 49;
  static constexpr uint64_t kDestDup = 1ull << 50;
  static constexpr uint64_t kDestOldFirmware = 1ull << 51;
  // Loop word bits.
  static constexpr uint64_t kLoopReplied = 1ull << 0;
  static constexpr uint64_t kLoopUnsignedReply = 1ull << 1;
  static constexpr uint64_t kLoopV1Withheld = 1ull << 2;
  static constexpr uint64_t kLoopRTMask = 0x38;
  // Set while the node's link is congested: its sends have been refused for longer than its
  // jitter margin (cleared when a spell of refusals ends).
  static constexpr uint64_t kLoopCongested = 1ull << 6;
  // Set while the node's link is down: its datagrams are refused as unreachable (cleared when a
  // probe goes out again).
  static constexpr uint64_t kLoopLinkDown = 1ull << 7;
  // While the link is down the stream sends one probe, a single packet, this often (µs): a link
  // that comes back plays again within it.
  static constexpr double kLinkProbeUs = 500'000;
  // While the link is down its time requests pause with its audio: one goes out this often (µs).
  static constexpr double kTimeProbeDownUs = 4'000'000;
  // A node that finds this share (%) of its packets missing while every send to it goes out is on
  // a path that loses packets; the spell ends once it reported none for kLossCalmUs.
  static constexpr double kLossToldPct = 1.0;
  static constexpr double kLossCalmUs = 10'000'000;
  // A spell of refusals ends when none has come for this long (µs).
  static constexpr double kCalmUs = 500'000;

  // The user default that puts every stream on the hub thread (absent: on).
  static constexpr char kMultiplexKey[] = "sender.multiplex";

  ~NetNodeSender() override;

  // ---- registry (any normal thread) ----
  // The sender of a uid, made on first use; kept until forget.
  static std::shared_ptr<NetNodeSender> forNode(const std::string& uid);
  // A node forgotten for good: its sender stops and leaves the registry (a node that is only
  // lost keeps its sender, it may come back). Nothing when the uid has none. Its memory goes once
  // its stream and the engine's plan have let go of it (at the latest at the next forNode).
  static void forget(const std::string& uid);
  struct Held {
    std::size_t registered = 0;  // one per node uid streamed to and not forgotten
    std::size_t forgotten = 0;   // forgotten, still held by a stream or a plan
  };
  // The senders in memory, after letting go of the forgotten ones nothing holds.
  static Held held();
  // The sender of a uid when one exists.
  static std::shared_ptr<NetNodeSender> existing(const std::string& uid);
  // Stops every registered sender (copied under the registry lock, each stopped outside it).
  static void stopAll();
  static std::optional<Stats> statsFor(const std::string& uid);
  static std::optional<std::string> streamAddress(const std::string& uid);
  static bool isSigned(const std::string& uid);
  static void setAsleep(const std::string& uid, bool flag);
  struct Margin {
    int ms = 0;
    bool live = false;
  };
  static Margin jitterMarginMs(const std::string& uid);

  // Decides once per engine start whether streams run on the hub thread: the override when
  // set, else the user default "sender.multiplex" when the key exists, else on.
  static void latchMultiplex();
  static bool multiplexLatched();
  static void setMultiplexOverride(std::optional<bool> on);

  // "a.b.c.d:port" of a destination word (address and port as a socket address holds them).
  static std::string decodeAddress(uint64_t word);

  // The 15-byte name of a node's sender thread: "twk.nns." + the first 7 hex digits of the
  // FNV-1a 64-bit hash of the uid. Whatever counts sender threads matches this prefix.
  static std::string threadNameFor(const std::string& uid);
  static constexpr char kThreadNamePrefix[] = "twk.nns.";
  static constexpr char kHubThreadName[] = "twk.netnode.hub";
  // Per-node sender threads alive now (any thread).
  static int liveThreads();

  // ---- control (the engine's thread) ----
  // Starts or restarts the node's stream with 1 to 6 lanes.
  void start(const std::string& uid, int lanes);
  // A start that gives up, inside its own locked step, when the generation is no longer
  // expectedGen (the control tick's keyed restart must not revive a stream the engine stopped
  // or restarted in the meantime). True when it started (or withheld) a new generation.
  bool startIfGeneration(const std::string& uid, int lanes, std::optional<uint64_t> expectedGen);
  // Ends the running generation; its tick chain, thread or hub slot end by themselves.
  void stop();
  // Moves the running stream's jitter margin to ms (clamped to 0 or more) without a restart:
  // the stream's next pass takes a larger one at a packet boundary (the node's buffer grows by
  // the step while it plays on) and glides down to a smaller one (nodes/link/JitterMarginMove.hpp). The
  // queries answer the new margin at once. False when no stream plays (the next start takes
  // the margin from the node's links as always).
  bool setJitterMarginLive(int ms);
  // The problem callback the engine sets; called on the engine's thread (start notices) and
  // on the control queue (tick notices).
  void setOnProblem(std::function<void(const std::string&)> callback);

  // ---- queries (any normal thread) ----
  const std::string& uid() const { return uid_; }
  bool clockLocked() const;
  // The node clock fit as the stream's passes left it after its last accepted round trip (its
  // samples and line), for a bench that compares it with the node's true clock. None before any.
  std::optional<NodeClockFit> fitSnapshot() const;
  // How far the stream's clock line may be off now (µs, one standard deviation; wider while it
  // relocks): what tells the user which node sits loosest against the others. None unless the
  // stream plays and its fit is locked.
  std::optional<double> clockUncertaintyUs() const;
  static std::optional<double> clockUncertaintyUs(const std::string& uid);
  bool isSignedStream() const;
  int zoneLagMs() const;
  // Tests: sets the zone lag in force on the stream (µs) as a start would, without a stream.
  void setZoneLagUsForTesting(double us);
  // Tests: sets the statistics window the queries copy, as a stream's passes would.
  void setStatsForTesting(const Stats& stats);
  // Tests: called on the pass's thread with the first frame of every packet whose samples it copied,
  // before the packet takes its sequence number (none by default).
  using PacketBuiltHook = void (*)(NetNodeSender& sender, int64_t frame);
  void setPacketBuiltHookForTesting(PacketBuiltHook hook) { packetBuiltHook_.store(hook, std::memory_order_relaxed); }
  int jitterMarginMs() const;
  bool streaming() const;
  // Lanes per frame the stream takes from the render thread (the last start's count).
  int lanes() const;
  int64_t stagedFrames() const;
  // Frames staged but not yet sent (wr − rd).
  int64_t queuedFrames() const;
  Stats stats() const;
  uint64_t generation() const;
  uint64_t destinationWord() const { return ctlWord_.load(std::memory_order_acquire); }
  uint64_t loopWord() const { return loopWord_.load(std::memory_order_acquire); }
  // Heap allocations made on the thread running this sender's passes since its current
  // stream began streaming (the proof that the real-time path does not allocate).
  uint64_t realTimeAllocations() const { return rtAllocations_.load(std::memory_order_relaxed); }

  // ---- real time ----
  // NetStageSink: the render thread stages frames × lanes interleaved samples (the lane count
  // of the last start), hostTime in host ticks (0 when the cycle has no valid time stamp).
  bool asleep() const override { return asleepFlag_.load(std::memory_order_relaxed); }
  void stage(const float* interleaved, int frames, uint64_t hostTime) override;
  // One send pass over a stream (its sender thread or the hub).
  PassVerdict pass(Stream& stream, RTState rt);
  // Asks for real-time scheduling of the calling thread (SCHED_FIFO); refused: the code.
  static RTState enterRealTime(int periodUs, int computationUs, int constraintUs);

  // host time in µs (the host clock) and continuous host time in µs (counts through sleep).
  static double hostNowUs();
  static double continuousNowUs();

 private:
  explicit NetNodeSender(std::string uid);
  friend class NetSenderHub;
  friend class NetSenderHubSend;

  std::shared_ptr<Stream> makeStream(const std::string& uid, int lanes, uint64_t gen, bool keyed);
  void controlTick(std::shared_ptr<NetNodeSenderControl> control, uint64_t gen, std::string uid, int lanes,
                   bool keyed, bool isPrimary);
  void scheduleTick(double delaySeconds, std::shared_ptr<NetNodeSenderControl> control, uint64_t gen,
                    std::string uid, int lanes, bool keyed, bool isPrimary);
  // The steps of controlTick, in the order they run.
  // The first look-up of the node's address; false (the reach complaint after three) while none.
  bool resolveDestination(NetNodeSenderControl& c);
  // Follows the node's entry when it re-announced elsewhere, and its host's address when it changed.
  void followDestination(NetNodeSenderControl& c, const std::string& uid, const std::string& name);
  // The offer and firmware a status line tells.
  void takeStatusLine(NetNodeSenderControl& c, const std::string& line, const std::string& uid,
                      const std::string& name, bool isPrimary);
  // A keyed stream's node: out-of-date software, and the packets it refuses (its telemetry's counts).
  void watchKeyedNode(NetNodeSenderControl& c, const std::string& name, std::optional<bool> auth, int64_t rejAuth,
                      int64_t rejStale, uint64_t lw);
  // An unkeyed stream whose node requires signed packets: true when a key now exists (the stream
  // restarts keyed if its generation still holds, and the tick ends there).
  bool restartKeyed(NetNodeSenderControl& c, const std::string& uid, const std::string& name, int lanes,
                    uint64_t gen);
  // What the loop word says of pairing and real-time scheduling, and of the link.
  void complainOfPairing(NetNodeSenderControl& c, const std::string& uid, const std::string& name, uint64_t gen,
                         uint64_t lw);
  void complainOfLink(NetNodeSenderControl& c, const std::string& name, uint64_t lw,
                      std::optional<double> lossPct);
  void problem(const std::string& text);
  void stopLocked();
  static void senderThread(std::shared_ptr<NetNodeSender> self, std::shared_ptr<Stream> stream);
  bool generationIs(uint64_t gen);
  // Era check of a keyed stream (real time): a new session the probe agreed with the node's run
  // replaces the stream's keys (copied ready, never derived here).
  void eraCheck(Stream& s);
  static void adoptSession(Stream& s, const std::optional<NodeSession::Keys>& session);
  // A keyed stream's time request under its session ("TIMS"); true when it was sent.
  bool sendSessionTims(Stream& s);
  // Sends the datagrams the pass gathered, counting those the system refused (real time); a
  // full send buffer chokes the stream.
  void sendBatch(Stream& s);
  // Counts what the system did with the stream's batch (refused datagrams, a full send buffer
  // that chokes the stream, a link found down or back up). Real time.
  void settleBatch(Stream& s, const UdpSendBatch& batch, int refused);
  // The stream's link is down and no probe is due: the pass's packets are dropped unbuilt.
  // Answers whether the pass sends (a probe is due, or the link is up).
  bool linkLetsSend(Stream& s, double now);
  // A refusal or a drop at now: starts or extends the spell and, once it outlasts the jitter
  // margin, marks the link congested in the loop word.
  void noteRefusal(Stream& s, double now);
  // A choked stream whose buffer has not drained: drops count packets from frame `from` (their
  // sequence numbers taken, so the node sees the hole); false when the generation ended. The
  // drops of a congested link count towards its spell of refusals; those of a link that is
  // down do not.
  bool dropPackets(Stream& s, int64_t from, int64_t count, double now, bool congested = true);

  // The steps of pass (real time), in the order they run.
  // The ring's counters and anchor as one pass reads them under the lock.
  struct Backlog {
    int64_t wr = 0;
    int64_t rd = 0;
    int64_t anchorFrame = -1;
    double anchorUs = 0;
    int blockFrames = 0;
  };
  // How this pass may time its packets: by the clock fit, by the warm line, and whether an
  // untimed packet must be skipped (a lagged stream).
  struct PacketTiming {
    bool fit = false;
    bool warm = false;
    bool lagged = false;
  };
  // The first pass that finds a valid destination: takes it, stamps the real-time state into
  // the statistics and the loop word; false while there is none.
  bool beginStreaming(Stream& s, RTState rt, double now);
  // Once per statistics window (the time-sync interval): refreshDestination, the era check and
  // publishWindow.
  void syncInterval(Stream& s, double now);
  // Takes the destination word's address and flags; a moved destination restarts the stream.
  void refreshDestination(Stream& s);
  // Publishes the statistics window and the loop word.
  void publishWindow(Stream& s);
  // The time exchange (nodes/send/SenderTimeSync.cpp), on the stream's time socket: a request
  // ("TIMS" keyed, else "TIMQ") when NodeTimeRequests says one is due, and the replies that
  // came, into the stream's clock fit.
  void requestTime(Stream& s, double nowUs);
  void takeTimeReplies(Stream& s, double nowUs);
  void readTimeReplies(Stream& s);
  // On the hub the reads can ride its slot call: queueTimeReads asks for them, takeRingReads
  // takes their results at the stream's next pass.
  void queueTimeReads(Stream& s);
  void takeRingReads(Stream& s);
  // One datagram read from the time socket: true when it was the awaited reply (taken).
  bool takeTimeReply(Stream& s, const UdpPacketInfo::Received& got);
  // What follows a sample the fit took: the loop word, the fit's snapshot, then checkWarmLine
  // (a fresh sample confirms or kills the warm line) and keepWarmLine (a locked fit becomes the
  // sender's warm line).
  void afterSample(Stream& s);
  void checkWarmLine(Stream& s);
  void keepWarmLine(Stream& s);
  Backlog readBacklog();
  // The packets this pass sends (the pass budget), with the catch-up and lateness counters.
  static int64_t passBudget(Stream& s, const Backlog& b, double now);
  static PacketTiming packetTiming(const Stream& s, double now);
  // The node time at which the packet starting at ring frame `frame` is to be heard; none when
  // the packet goes untimed.
  static std::optional<uint64_t> playoutOf(const Stream& s, const PacketTiming& t, const Backlog& b,
                                           int64_t frame);
  // Builds, signs and sends up to budget packets from b.rd, stopping early at a packet whose
  // frames the writer dropped meanwhile; false when the generation ended.
  bool sendPackets(Stream& s, const Backlog& b, int64_t budget, double now);
  // The steps of sendPackets.
  // Ends a congested link's spell once no refusal came for kCalmUs.
  void endCalmSpell(Stream& s, double now);
  // What this pass builds: the packet kind, its lanes, the datagrams (parts) each packet goes
  // in, and whether the stream withholds its packets.
  struct PacketShape {
    NodeWire::PacketKind kind = NodeWire::PacketKind::twk2;
    int lanes = 1;
    int parts = 1;
    int frames = NodeWire::kFramesPerPacket;  // per datagram
    bool wide = false;
    bool withheld = false;
    bool v1Withheld = false;
  };
  static PacketShape packetShape(const Stream& s);
  // Where part `part` of the next packet is built: the healing ring's slot for a wide packet,
  // else the batch's next one.
  static std::span<uint8_t> partSlot(Stream& s, const PacketShape& p, int part);
  // Converts the packet at ring frame k into its datagrams' sample bytes.
  void convertPacket(Stream& s, const PacketShape& p, int64_t k);
  // Writes each datagram's header, seals it and adds it, with the healing copy then due, to
  // the batch.
  static void queuePacket(Stream& s, const PacketShape& p, NodeWire::AudioHeader header);
  // A lagged stream's untimed packet at k: skipped without a number; false when the
  // generation ended.
  bool skipUntimed(Stream& s, int64_t k);
  // What takeSequence found under the lock.
  enum class SequenceVerdict {
    taken,    // the packet has its number and rd has moved past it
    dropped,  // the writer dropped the packet's frames while it was built: no number, not sent
    ended,    // the generation ended
  };
  // Takes the packet's sequence number and restart flag and advances rd past it.
  SequenceVerdict takeSequence(Stream& s, int64_t frame, NodeWire::AudioHeader& header);

  const std::string uid_;

  // The ring (real time).
  std::unique_ptr<float[]> ring_;
  int lanes_ = kMaxLanes;
  int64_t wr_ = 0;
  int64_t rd_ = 0;

  mutable UnfairLock lock_;
  bool threadRunning_ = false;
  uint64_t generation_ = 0;
  uint32_t seq_ = 0;
  bool restartPending_ = false;
  int64_t anchorFrame_ = -1;
  double anchorUs_ = 0;
  bool clockLocked_ = false;
  bool signed_ = false;
  double zoneLagUs_ = 0;
  double jitterUs_ = 0;
  bool streaming_ = false;
  double warmA_ = 0, warmB_ = 0, warmX0_ = 0, warmPlayoutUs_ = 0;
  double warmStampContUs_ = -1;
  std::optional<NodeClockFit> fitSnapshot_;
  std::function<void(const std::string&)> onProblem_;
  Stats stats_;
  int blockFrames_ = 512;

  // generation_ and wr_ as the pass reads them without the lock: every pass checks the
  // generation, and most of the hub's passes find nothing staged since their last look.
  std::atomic<uint64_t> liveGeneration_{0};
  std::atomic<int64_t> stagedWr_{0};
  std::atomic<bool> asleepFlag_{false};
  std::atomic<uint64_t> ctlWord_{0};
  std::atomic<uint64_t> loopWord_{0};
  std::atomic<uint64_t> rtAllocations_{0};
  std::atomic<PacketBuiltHook> packetBuiltHook_{nullptr};
  // The jitter margin (µs) the passes put in force at their next packet boundary.
  std::atomic<double> marginUs_{0};
  static_assert(std::atomic<double>::is_always_lock_free);
  static_assert(std::atomic<uint64_t>::is_always_lock_free);

  // Serialises starts (a start reads a key file and opens a socket); normal threads only.
  std::mutex startMutex_;
  std::unique_ptr<SerialQueue> ctlQueue_;
};
