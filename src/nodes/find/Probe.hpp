#pragma once
// NetNodeProbe: the status poller of one network node, kept for the life of the process in a
// shared registry (uid → probe). A poll ("kick") sends the node "STAT" from a fresh UDP socket
// connected to the node's address and waits up to 800 ms for its one-line reply. A node this
// computer holds a key for is never asked with "STAT": the probe agrees a session with its run
// first (the handshake of nodes/trust/Session.hpp, again whenever a session request goes unanswered) and
// takes only status lines tagged under it, answers to its own "STAS"; the
// becomes the status line, the parsed telemetry, the presence bookkeeping and the tier offer,
// and after every poll the node's path upkeep runs: the "IFS2" interface map, the move back to
// the wired address and the failover to the other address (nodes/find/PathFailover.cpp).
//
// The process-wide part is the node addressing (nodes/find/Addressing.cpp): resolve(host, port) turns
// a node's host into the IPv4 address every datagram to it uses, through the per-host cache
// "node.ip." + host in the user defaults, the table of recent confirmations and the address
// epoch that the senders watch.
//
// Threads: polls and path upkeep run one at a time per probe (the probe's own line of work,
// labelled "twk.netnode.probe." + uid) on a pool of kPollThreads threads that every probe
// shares, so the thread count stays the same however many nodes are listed;
// kick() and the readers may be called from any normal thread (main thread, sender control
// queues, engine queues); onChange always runs on the main queue. Locks: the probe's lock guards
// every mutable field, confirmLock the confirmation tables and the epoch, registryLock the
// registry; the probe's lock may be held while confirmLock is taken, never the reverse. The
// network wait happens without any lock held. Never called from a real-time thread.
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/Lifecycle.hpp"
#include "nodes/link/Transport.hpp"
#include "nodes/link/ProbeStatus.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/SessionCookie.hpp"
#include "platform/UdpSocket.hpp"
#include "platform/UnfairLock.hpp"

class NetNodeProbe {
 public:
  using Date = NetNodeDate;
  using Telemetry = NetNodeTelemetry;
  using Negotiated = NetNodeNegotiated;
  using OnChange = std::function<void()>;

  // The node audio port of an unlisted node.
  static constexpr uint16_t kDefaultPort = 41100;
  // The interface-map query's port (not the entry's port).
  static constexpr uint16_t kNetinfoPort = 41106;
  static constexpr int kStatTimeoutMs = 800;
  // The threads every probe's polls share.
  static constexpr int kPollThreads = 8;
  static constexpr int kNetinfoTimeoutMs = 400;
  static constexpr int kWireTryTimeoutMs = 500;
  static constexpr int kFailoverTryTimeoutMs = 600;
  // Polls missed in a row before a node counts as silent (and a failover is tried).
  static constexpr int kMissesBeforeSilent = 3;
  // Interface-map queries unanswered in a row before the note about it.
  static constexpr int kNetinfoMissesBeforeNote = 3;
  // A confirmation younger than this resolves from the cache without a look-up.
  static constexpr double kConfirmedForSeconds = 60.0;
  // Seconds between interface-map queries once the map is complete, and between wired tries.
  static constexpr double kNetinfoEverySeconds = 30.0;
  static constexpr double kEthTryEverySeconds = 30.0;
  static constexpr double kStartRttFloorMs = 50.0;
  static constexpr double kDefaultTailMs = 40.0;
  // The user-default prefix of the per-host address cache.
  static constexpr char kAddressCachePrefix[] = "node.ip.";

  // The last address switch (adoption or failover) of a node.
  struct Adoption {
    std::string ip;
    std::string transport;  // "Ethernet" or "Wi-Fi"
    uint64_t epoch = 0;     // the address epoch after the switch
    Date at{};
    std::string why;
    bool operator==(const Adoption&) const = default;
  };

  // The state of the interface-map key file "netinfo.key".
  struct NetinfoKeyState {
    enum class Kind { absent, loaded, disabled };
    Kind kind = Kind::absent;
    std::vector<uint8_t> key;  // loaded only
    static NetinfoKeyState absent() { return {Kind::absent, {}}; }
    static NetinfoKeyState loaded(std::vector<uint8_t> k) { return {Kind::loaded, std::move(k)}; }
    static NetinfoKeyState disabled() { return {Kind::disabled, {}}; }
    bool operator==(const NetinfoKeyState&) const = default;
  };

  // An interface map: the node's wired and wireless addresses.
  struct InterfaceMap {
    std::optional<std::string> eth;
    std::optional<std::string> wlan;
    bool operator==(const InterfaceMap&) const = default;
  };

  ~NetNodeProbe();
  NetNodeProbe(const NetNodeProbe&) = delete;
  NetNodeProbe& operator=(const NetNodeProbe&) = delete;

  // ---- registry (any normal thread) ----

  // The registered probe of uid (as given), or a new one registered first.
  static std::shared_ptr<NetNodeProbe> forNode(const std::string& uid);
  // The registry's probe for the uid when there is one; never makes one (no allocation: the
  // sender's real-time era check reads through it).
  static std::shared_ptr<NetNodeProbe> existing(const std::string& uid);
  // forNode for every configured node, in list order.
  static std::vector<std::shared_ptr<NetNodeProbe>> configured();
  // Drops the node's probe when its configured host or port changed (the next forNode makes a
  // fresh one). A dropped probe is retired, not destroyed: a poll it runs finishes normally.
  static void rebind(const std::string& uid);

  // ---- polling ----

  // Starts one poll on the probe's queue unless one is in flight (then does nothing).
  // onChange runs on the main queue when `seen` changes and on an address adoption.
  void kick(OnChange onChange = {});
  // A sign that the node may have started a new run (its hello reached this computer): polls at
  // once and again every kPromptSpacingMs, up to kPromptTries times, until the node answers (it
  // says hello before it serves its port); a keyed node is asked with a handshake, so the sign
  // itself changes nothing a forger could use: only a node that proves the key gets a new
  // session. At most one prompt runs per
  // kPromptEverySeconds per node, and one waits: a flood of forged signs costs the node that
  // much, and the node's own hello amid the flood is still followed within that time.
  void prompt(OnChange onChange = {});
  static constexpr int kPromptTries = 12;
  static constexpr int kPromptSpacingMs = 250;
  static constexpr double kPromptEverySeconds = 2.0;
  static constexpr int kPromptWaitStepMs = 50;
  // Returns when the polls started so far have finished (tests, headless instruments).
  void waitForPolls();
  // Ends the polling for the rest of the process (the process's work stop runs it, see
  // platform/ProcessWork.hpp): later kicks and prompts are refused, polls waiting in a probe's
  // line are dropped, a prompt stops at its next wait, a poll in flight skips its remaining
  // exchanges and its path upkeep; returns when the poll threads have ended.
  static void stopPolling();

  // ---- readers (any normal thread; each a consistent copy) ----

  const std::string& uid() const { return uid_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  const std::string& queueLabel() const { return label_; }

  bool seen() const;
  std::string statusLine() const;
  Telemetry telemetry() const;
  Negotiated negotiated() const;
  // The signing facts of the telemetry in fixed storage, copied under the lock without
  // allocating: the sender's era check reads them on its real-time thread.
  struct SignFacts {
    std::optional<bool> auth;
    int64_t rejAuth = 0;
    int64_t rejStale = 0;
    std::optional<int64_t> sig;
    std::optional<std::array<uint8_t, 8>> nonce;
  };
  SignFacts signFacts() const;
  // The share (%) of its packets the node found missing since the reply before
  // (NetNodeStatus::lossPercent); none before two replies. Allocation-free.
  std::optional<double> pathLossPercent() const;
  // The session this computer agreed with the node's current run; none before the first, for a
  // node without a key here, and after a session request went unanswered until a new handshake
  // succeeds. A fixed-size copy under the lock (the senders' real-time era check reads it).
  std::optional<NodeSession::Keys> sessionKeys() const;
  // Handshakes that made a session so far (tests, the remote's diagnostics).
  int64_t sessionsMade() const;
  // Seconds since the last reply; none before the first.
  std::optional<double> silentFor() const;
  // Seconds from the last reply before a run of misses to the reply that ended the run (the
  // latest such silence); none until a reply has ended one.
  std::optional<double> endedSilence() const;
  Lifecycle::Presence presence() const;
  // The node's pipeline delay plus half the round-trip floor (fill-steered mode only) plus the
  // tail setting; none before the node reported "pipe_ms".
  std::optional<double> selfTimedLatencyMs() const;
  std::optional<double> pipeMs() const;
  double rttFloorMs() const;
  int mode() const;
  int missStreak() const;
  // seen, the miss streak and the last reply's date, copied together under the lock (the
  // store's silence check judges a node by all three at one moment).
  struct SilenceFacts {
    bool seen = false;
    int missStreak = 0;
    std::optional<Date> lastReplyAt;
  };
  SilenceFacts silenceFacts() const;
  int64_t replySeq() const;
  std::optional<Adoption> lastAdoption() const;
  // "Ethernet" or "Wi-Fi": which path the current address is.
  std::optional<std::string> transport() const;
  InterfaceMap interfaceMap() const;
  // The readings the link, zone and jitter rules take (transport and pipeline delay), copied
  // together under the lock.
  NetNode::ProbeFacts facts() const;

  // ---- status query (pure helpers; any normal thread) ----

  // One "STAT" exchange with the host: resolves it, sends "STAT" from a socket connected to the
  // address (so only that address's reply counts), waits up to timeoutMs for at most 512 bytes.
  // A reply confirms the host and its address. None on any failure or a reply that is not UTF-8.
  static std::optional<std::string> stat(const std::string& host, uint16_t port, int timeoutMs);
  // The same under a session: "STAS" with a fresh count; only a line whose " stag=" holds for that
  // count under the session is taken (returned without the tag).
  static std::optional<std::string> statSession(const std::string& host, uint16_t port, int timeoutMs,
                                                const NodeSession::Keys& session);
  // One handshake with the node at address under the long-term key: the session's keys, or none
  // when no proving answer came within timeoutMs per leg. cookie (when given): the node's cookie
  // kept from an earlier handshake, sent as mac2, and replaced by one a cookie reply brings.
  static std::optional<NodeSession::Keys> handshake(const UdpAddress& address, std::span<const uint8_t> longTerm,
                                                   int timeoutMs,
                                                   const std::optional<NodeSession::Statics>& statics = std::nullopt,
                                                   std::optional<NodeSession::Cookie>* cookie = nullptr);
  // The host's statics for a node paired by the pairing handshake (its static kept beside its
  // key); none for a node paired earlier (the statics derived from its key then).
  static std::optional<NodeSession::Statics> pairedStatics(const std::string& uid);
  // One "STAT" round trip to a literal address; true when any datagram came back from it.
  static bool statAt(const std::string& ip, uint16_t port, int timeoutMs);
  // Whether this node answers at a literal address, before its datagrams are moved there: a
  // keyed node only with a status line tagged under its session (nothing else at that address
  // can make one), else any answer to "STAT". A keyed node without a session never moves.
  bool answersAt(const std::string& ip, int timeoutMs) const;
  // The status line's rules (nodes/link/ProbeStatus.hpp), under the poller's name.
  static std::optional<int64_t> statInt(std::string_view line, std::string_view key) {
    return NetNodeStatus::statInt(line, key);
  }
  static NetNodeAuthFields parseAuth(std::string_view statusLine) { return NetNodeStatus::parseAuth(statusLine); }
  static Negotiated negotiate(std::string_view statusLine) { return NetNodeStatus::negotiate(statusLine); }
  static std::optional<int64_t> deliveryHoleMs(int64_t skipDelta) { return NetNodeStatus::deliveryHoleMs(skipDelta); }
  static void foldHole(Telemetry& into, int64_t skipDelta, int64_t underrunDelta, Date at) {
    NetNodeStatus::foldHole(into, skipDelta, underrunDelta, at);
  }

  // ---- addressing (process-wide; any normal thread) ----

  // The IPv4 address every datagram to host goes to: a literal at once; within 60 s of a
  // confirmation the cached address; else a name look-up (cached on success), falling back to
  // the cached address, however old.
  static std::optional<UdpAddress> resolve(const std::string& host, uint16_t port);
  // The address cached under "node.ip." + host when it holds a dotted IPv4 literal.
  static std::optional<UdpAddress> cachedAddr(const std::string& host, uint16_t port);
  // Whether host answered, was adopted or failed over less than 60 s ago.
  static bool recentlyConfirmed(const std::string& host);
  // Records the address host answered on; the epoch moves when it is new or different.
  static void confirmAddrAndBump(const std::string& host, const std::string& ip);
  // The process-wide address epoch (read under confirmLock).
  static uint64_t addrEpoch();
  // The text of "node.ip." + host; none when unset.
  static std::optional<std::string> cachedIP(const std::string& host);

  // Switches host to another address: caches it, confirms it, bumps the epoch, writes the
  // lifecycle note "node path: <why> → <ip>", records the adoption and, when the node counted
  // as seen, clears that (presence reads rehoming until the next reply) and posts onChange.
  void adopt(const std::string& ip, const std::string& why, const OnChange& onChange);
  // The path upkeep after one poll (the probe's queue).
  void pathMaintenance(bool gotReply, int misses, const OnChange& onChange);

  // ---- interface map ----

  // One "IFS2" query to a literal address: a fresh 16-byte challenge, a reply that echoes it
  // and, with a key loaded, carries a matching HMAC-SHA256. None for anything else. With the
  // node's session given, the query is the session's "IFS3", and the reply must be the session's
  // sealed answer to it (readSessionMap).
  static std::optional<InterfaceMap> netinfo(const std::string& ip, const NodeSession::Keys* session = nullptr);
  // A session's map: the reply opened as the session's answer to request count, then read as
  // readNetinfoReply reads it. None when it does not open or does not read.
  static std::optional<InterfaceMap> readSessionMap(std::span<const uint8_t> reply, const std::array<uint8_t, 16>& challenge,
                                                    uint64_t count, const NodeSession::Keys& session,
                                                    const NetinfoKeyState& keyState);
  // Reads one reply to challenge: a JSON object whose "n" echoes the challenge in hex and, when
  // keyState is loaded, whose "mac" matches. None for anything else (a disabled key reads none).
  static std::optional<InterfaceMap> readNetinfoReply(std::span<const uint8_t> reply,
                                                      const std::array<uint8_t, 16>& challenge,
                                                      const NetinfoKeyState& keyState);
  // The key state, read once per process from "netinfo.key" in the support folder.
  static NetinfoKeyState netinfoKeyState();
  // Reads a key file: absent, loaded, or disabled with the lifecycle note that says why.
  static NetinfoKeyState readNetinfoKeyState(const std::filesystem::path& file);
  // The key file's path.
  static std::filesystem::path netinfoKeyFile();

  // ---- test seams ----

  // The date source of the pollers and the address cache (wall clock by default).
  static void setClock(std::optional<std::function<Date()>> clock);
  static Date now();
  // Replaces (or with none, re-reads on next use) the process's key state.
  static void setNetinfoKeyStateForTesting(std::optional<NetinfoKeyState> state);
  // The port the interface-map query goes to (41106 unless a loopback test moves it).
  static void setNetinfoPortForTesting(std::optional<uint16_t> port);
  // Empties the registry, the retired probes, the confirmation tables and the epoch. Only
  // while no poll runs.
  static void resetForTesting();
  // Makes the shared poll threads anew on the calling thread's network namespace (the threads
  // keep the one they were born in). Only while no poll runs.
  static void renewPollThreadsForTesting();

 private:
  NetNodeProbe(std::string uid, std::string host, uint16_t port);
  // Host and port a uid gets now: from its list entry, else the uid without "net:" and 41100.
  static std::pair<std::string, uint16_t> addressingFor(const std::string& uid);
  // One poll; true when the node answered. A keyed node is asked under its session (made first
  // when there is none, or when the node no longer answers it: it may run anew).
  bool poll(const OnChange& onChange);
  // The status line of a keyed node under a session: the current one, else (or when its request
  // goes unanswered) a new one made first. None when the node proves nothing.
  std::optional<std::string> keyedStatus(std::span<const uint8_t> longTerm);
  // A new session with the node's current run, kept when made; timeoutMs per leg.
  bool renewSession(std::span<const uint8_t> longTerm, int timeoutMs);
  // Confirmation bookkeeping (nodes/find/Addressing.cpp), each under confirmLock.
  static void markConfirmed(const std::string& host, Date at);
  static void forgetConfirmation(const std::string& host);
  // Confirms host now and bumps the epoch (adoption and failover); answers the new epoch.
  static uint64_t confirmSwitch(const std::string& host, Date at);
  static void postOnChange(const OnChange& onChange);
  static void resetAddressingForTesting();
  static uint16_t netinfoPort();
  void setTransportForLocked(const std::string& ip);

  const std::string uid_;
  const std::string host_;
  const uint16_t port_;

  mutable UnfairLock lock_;
  // Guarded by lock_.
  std::optional<std::string> ethIP_;
  std::optional<std::string> wlanIP_;
  std::optional<std::string> transport_;
  std::optional<Date> lastNetinfoAt_;  // none: distant past
  std::optional<Date> lastEthTryAt_;   // none: distant past
  int netinfoMissStreak_ = 0;
  bool netinfoComplained_ = false;
  bool seen_ = false;
  std::string statusLine_;
  bool inFlight_ = false;
  int missStreak_ = 0;
  std::optional<Date> lastReplyAt_;
  std::optional<double> endedSilence_;
  int64_t replySeq_ = 0;
  std::optional<Adoption> lastAdoption_;
  double rttFloorMs_ = kStartRttFloorMs;
  Telemetry telemetry_;
  NetNodeStatus::Counters counters_;  // mode, pipe_ms and the previous reply's counters
  std::optional<NodeSession::Keys> session_;  // the session with the node's current run
  std::optional<NodeSession::Cookie> cookie_;  // the node's cookie for this computer's address
  int64_t sessionsMade_ = 0;
  std::optional<Date> lastPromptAt_;  // when the last prompt ran
  bool promptWaiting_ = false;        // a prompt is queued and has not run yet

  // The probe's line of work on the shared pool: tasks run one after another, never two at once.
  // Tasks capture the bare probe; the destructor waits for them, and the registry never destroys
  // a probe that may still poll (rebind retires it instead).
  void runInLine(std::function<void()> task);
  void drainLine();
  // Drops what waits in the line and marks it idle (the polling stopped).
  void endLine();
  // True once stopPolling was called.
  static bool pollingStopped();
  std::string label_;
  std::mutex lineMutex_;
  std::condition_variable lineIdle_;
  std::deque<std::function<void()>> line_;
  bool lineRunning_ = false;
};
