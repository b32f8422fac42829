// NetNodeSender's control side: the registry, start and stop, the making of a stream and the
// control tick. Normal threads only (the engine's thread and the sender's control queue).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

#include "nodes/trust/Ids.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/send/SenderControl.hpp"
#include "nodes/send/SenderLinks.hpp"
#include "nodes/send/SenderStream.hpp"
#include "nodes/link/TierBook.hpp"
#include "nodes/send/Hub.hpp"
#include "nodes/send/TrafficClass.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "platform/UdpPacketInfo.hpp"

namespace {

struct SenderRegistry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<NetNodeSender>> senders;
  // Senders of forgotten nodes, stopped, that a stream on the hub or a sender thread may still
  // hold. Each is let go here, on a normal thread, once this list alone holds it: never as the
  // last reference dropped on a real-time thread.
  std::vector<std::shared_ptr<NetNodeSender>> forgotten;
};
// Never destroyed: a sender, its control queue and its thread live until its node is forgotten.
SenderRegistry& senderRegistry() {
  static SenderRegistry* r = new SenderRegistry;
  return *r;
}

// Lets go of the forgotten senders nothing else holds now (outside the registry's lock: a
// sender's end waits for its control queue's thread). Returns how many are still held.
std::size_t letGoOfForgotten() {
  SenderRegistry& r = senderRegistry();
  std::vector<std::shared_ptr<NetNodeSender>> done;
  std::size_t held = 0;
  {
    std::lock_guard g(r.lock);
    auto unheld = std::stable_partition(r.forgotten.begin(), r.forgotten.end(),
                                        [](const auto& sender) { return sender.use_count() > 1; });
    std::move(unheld, r.forgotten.end(), std::back_inserter(done));
    r.forgotten.erase(unheld, r.forgotten.end());
    held = r.forgotten.size();
  }
  done.clear();
  return held;
}

std::atomic<bool> multiplexLatch{true};
UnfairLock& multiplexOverrideLock() {
  static UnfairLock l;
  return l;
}
std::optional<bool>& multiplexOverrideValue() {
  static std::optional<bool> v;
  return v;
}

// The name notices give a node: its entry's name, else its uid without "net:".
std::string displayName(const std::string& uid) {
  if (auto e = NetNode::entry(uid); e && !e->name.empty()) return e->name;
  return NetNode::withoutPrefix(uid);
}

using NetNode::HostPort;
// Where a node's stream goes (NetNode::hostPortFor).
HostPort hostPortFor(const std::string& uid) { return NetNode::hostPortFor(uid); }

std::string keyPathText(const std::string& uid) { return NetNode::keyFilePath(uid).value_or(""); }

int roundMs(double us) { return int(std::lround(us / 1000.0)); }

}  // namespace

std::atomic<int>& senderThreadCount();

// ---------------------------------------------------------------------------------------------
// Construction and registry

NetNodeSender::NetNodeSender(std::string uid)
    : uid_(std::move(uid)),
      ring_(new float[std::size_t(kRingFrames) * kMaxLanes]()),
      ctlQueue_(std::make_unique<SerialQueue>("twk.netnode.sender.ctl." + uid_)) {}

NetNodeSender::~NetNodeSender() = default;

std::shared_ptr<NetNodeSender> NetNodeSender::forNode(const std::string& uid) {
  letGoOfForgotten();
  SenderRegistry& r = senderRegistry();
  std::lock_guard g(r.lock);
  auto& slot = r.senders[uid];
  if (!slot) slot.reset(new NetNodeSender(uid));
  return slot;
}

void NetNodeSender::forget(const std::string& uid) {
  std::shared_ptr<NetNodeSender> sender;
  {
    SenderRegistry& r = senderRegistry();
    std::lock_guard g(r.lock);
    auto it = r.senders.find(uid);
    if (it == r.senders.end()) return;
    sender = std::move(it->second);
    r.senders.erase(it);
  }
  // Out of the registry no later stopAll reaches it: it stops now. Its stream ends at its next
  // pass; the engine's plan lets go of it at the next start.
  sender->stop();
  {
    std::lock_guard g(senderRegistry().lock);
    senderRegistry().forgotten.push_back(std::move(sender));
  }
  letGoOfForgotten();
}

NetNodeSender::Held NetNodeSender::held() {
  const std::size_t forgotten = letGoOfForgotten();
  SenderRegistry& r = senderRegistry();
  std::lock_guard g(r.lock);
  return Held{r.senders.size(), forgotten};
}

std::shared_ptr<NetNodeSender> NetNodeSender::existing(const std::string& uid) {
  SenderRegistry& r = senderRegistry();
  std::lock_guard g(r.lock);
  auto it = r.senders.find(uid);
  return it == r.senders.end() ? nullptr : it->second;
}

void NetNodeSender::stopAll() {
  std::vector<std::shared_ptr<NetNodeSender>> all;
  {
    SenderRegistry& r = senderRegistry();
    std::lock_guard g(r.lock);
    for (const auto& [uid, sender] : r.senders) all.push_back(sender);
  }
  for (const auto& sender : all) sender->stop();
}

std::optional<NetNodeSender::Stats> NetNodeSender::statsFor(const std::string& uid) {
  SenderRegistry& r = senderRegistry();
  std::lock_guard g(r.lock);
  auto it = r.senders.find(uid);
  if (it == r.senders.end()) return std::nullopt;
  std::lock_guard s(it->second->lock_);
  return it->second->stats_;
}

std::optional<std::string> NetNodeSender::streamAddress(const std::string& uid) {
  auto sender = existing(uid);
  if (!sender) return std::nullopt;
  const uint64_t word = sender->ctlWord_.load(std::memory_order_acquire);
  if (!(word & kDestValid)) return std::nullopt;
  return decodeAddress(word);
}

bool NetNodeSender::isSigned(const std::string& uid) {
  SenderRegistry& r = senderRegistry();
  std::lock_guard g(r.lock);
  auto it = r.senders.find(uid);
  if (it == r.senders.end()) return false;
  std::lock_guard s(it->second->lock_);
  return it->second->signed_;
}

void NetNodeSender::setAsleep(const std::string& uid, bool flag) {
  if (auto sender = existing(uid)) sender->asleepFlag_.store(flag, std::memory_order_relaxed);
}

NetNodeSender::Margin NetNodeSender::jitterMarginMs(const std::string& uid) {
  SenderRegistry& r = senderRegistry();
  std::lock_guard g(r.lock);
  auto it = r.senders.find(uid);
  if (it == r.senders.end()) return {};
  std::lock_guard s(it->second->lock_);
  return {roundMs(it->second->jitterUs_), it->second->streaming_};
}

void NetNodeSender::latchMultiplex() {
  std::optional<bool> forced;
  {
    std::lock_guard g(multiplexOverrideLock());
    forced = multiplexOverrideValue();
  }
  bool on = true;
  if (forced) {
    on = *forced;
  } else {
    Settings& settings = Settings::standard();
    if (settings.contains(kMultiplexKey)) on = settings.boolForKey(kMultiplexKey);
  }
  multiplexLatch.store(on, std::memory_order_release);
}

bool NetNodeSender::multiplexLatched() { return multiplexLatch.load(std::memory_order_acquire); }

void NetNodeSender::setMultiplexOverride(std::optional<bool> on) {
  std::lock_guard g(multiplexOverrideLock());
  multiplexOverrideValue() = on;
}

std::string NetNodeSender::decodeAddress(uint64_t word) {
  const uint32_t ip = uint32_t(word & 0xffffffffu);
  const uint16_t portNet = uint16_t((word >> 32) & 0xffffu);
  return std::to_string(ip & 0xff) + "." + std::to_string((ip >> 8) & 0xff) + "." +
         std::to_string((ip >> 16) & 0xff) + "." + std::to_string((ip >> 24) & 0xff) + ":" +
         std::to_string(ntohs(portNet));
}

std::string NetNodeSender::threadNameFor(const std::string& uid) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : uid) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  static const char* digits = "0123456789abcdef";
  std::string name = kThreadNamePrefix;
  for (int i = 0; i < 7; ++i) name.push_back(digits[(h >> (60 - 4 * i)) & 0xf]);
  return name;
}

int NetNodeSender::liveThreads() { return senderThreadCount().load(); }

// ---------------------------------------------------------------------------------------------
// Queries

bool NetNodeSender::clockLocked() const {
  std::lock_guard g(lock_);
  return clockLocked_;
}
std::optional<NodeClockFit> NetNodeSender::fitSnapshot() const {
  std::lock_guard g(lock_);
  return fitSnapshot_;
}
std::optional<double> NetNodeSender::clockUncertaintyUs() const {
  std::optional<NodeClockFit> fit;
  {
    std::lock_guard g(lock_);
    if (!streaming_) return std::nullopt;
    fit = fitSnapshot_;  // a fixed-size copy; the line is read outside the lock
  }
  const double now = hostNowUs();
  if (!fit || !fit->locked(now)) return std::nullopt;
  return fit->uncertaintyUs(now);
}
std::optional<double> NetNodeSender::clockUncertaintyUs(const std::string& uid) {
  auto sender = existing(uid);
  return sender ? sender->clockUncertaintyUs() : std::nullopt;
}
bool NetNodeSender::isSignedStream() const {
  std::lock_guard g(lock_);
  return signed_;
}
int NetNodeSender::zoneLagMs() const {
  std::lock_guard g(lock_);
  return roundMs(zoneLagUs_);
}
void NetNodeSender::setZoneLagUsForTesting(double us) {
  std::lock_guard g(lock_);
  zoneLagUs_ = us;
}
void NetNodeSender::setStatsForTesting(const Stats& stats) {
  std::lock_guard g(lock_);
  stats_ = stats;
}
int NetNodeSender::jitterMarginMs() const {
  std::lock_guard g(lock_);
  return roundMs(jitterUs_);
}
bool NetNodeSender::setJitterMarginLive(int ms) {
  std::lock_guard g(lock_);
  if (!streaming_) return false;
  jitterUs_ = double(std::max(ms, 0)) * 1000.0;
  marginUs_.store(jitterUs_, std::memory_order_relaxed);
  return true;
}
bool NetNodeSender::streaming() const {
  std::lock_guard g(lock_);
  return streaming_;
}
int NetNodeSender::lanes() const {
  std::lock_guard g(lock_);
  return lanes_;
}
int64_t NetNodeSender::stagedFrames() const {
  std::lock_guard g(lock_);
  return wr_;
}
int64_t NetNodeSender::queuedFrames() const {
  std::lock_guard g(lock_);
  return wr_ - rd_;
}
NetNodeSender::Stats NetNodeSender::stats() const {
  std::lock_guard g(lock_);
  return stats_;
}
uint64_t NetNodeSender::generation() const {
  std::lock_guard g(lock_);
  return generation_;
}

void NetNodeSender::setOnProblem(std::function<void(const std::string&)> callback) {
  std::lock_guard g(lock_);
  onProblem_ = std::move(callback);
}

void NetNodeSender::problem(const std::string& text) {
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard g(lock_);
    callback = onProblem_;
  }
  if (callback) callback(text);
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void NetNodeSender::stopLocked() {
  threadRunning_ = false;
  signed_ = false;
  streaming_ = false;
  generation_ += 1;
  liveGeneration_.store(generation_, std::memory_order_release);
}

void NetNodeSender::stop() {
  std::lock_guard g(lock_);
  stopLocked();
}

bool NetNodeSender::generationIs(uint64_t gen) {
  std::lock_guard g(lock_);
  return generation_ == gen;
}

void NetNodeSender::start(const std::string& uid, int lanes) {
  (void)uid;  // the sender's own uid names the stream
  startIfGeneration(uid_, lanes, std::nullopt);
}

bool NetNodeSender::startIfGeneration(const std::string& uid, int lanes, std::optional<uint64_t> expectedGen) {
  std::lock_guard starting(startMutex_);
  if (expectedGen && !generationIs(*expectedGen)) return false;

  const HostPort hp = hostPortFor(uid);
  lanes = std::min(std::max(lanes, 1), kMaxLanes);
  NetNode::setWithheld(uid, false);
  const std::string name = displayName(uid);

  const NetNode::KeyState keyState = NetNode::key(uid);
  if (keyState.kind == NetNode::KeyState::Kind::unusable) {
    NetNode::setWithheld(uid, true);
    {
      std::lock_guard g(lock_);
      if (expectedGen && generation_ != *expectedGen) return false;
      stopLocked();
    }
    problem("Key file for " + name + " is malformed — its stream is withheld (fail closed). Fix or remove " +
            keyPathText(uid));
    return true;
  }
  // The key itself never signs: a keyed stream waits for the session the probe agrees with the
  // node's run.
  const bool keyed = keyState.kind == NetNode::KeyState::Kind::present;

  bool isPrimary = false;
  if (auto primary = NetNode::primaryUID()) {
    isPrimary = *primary == uid || NetNode::equalsIgnoringCase(*primary, uid);
  }
  const auto& links = NetNodeSenderLinks::links();
  const int zoneLag = links.zoneLagMs(uid);
  const int jitter = links.jitterMarginMs(uid);

  uint64_t gen = 0;
  {
    std::lock_guard g(lock_);
    if (expectedGen && generation_ != *expectedGen) return false;
    generation_ += 1;
    liveGeneration_.store(generation_, std::memory_order_release);
    gen = generation_;
    seq_ = 0;
    restartPending_ = true;
    rd_ = wr_;
    anchorFrame_ = -1;
    anchorUs_ = 0;
    lanes_ = lanes;
    signed_ = keyed;
    zoneLagUs_ = double(zoneLag) * 1000.0;
    jitterUs_ = double(jitter) * 1000.0;
    marginUs_.store(jitterUs_, std::memory_order_relaxed);
    streaming_ = true;
    stats_ = Stats{};
    fitSnapshot_.reset();  // the new stream's fit starts empty
    clockLocked_ = false;  // and is not locked until it holds its own samples
  }
  ctlWord_.store(0);
  loopWord_.store(0);

  auto control = std::make_shared<NetNodeSenderControl>();
  control->host = hp.host;
  control->port = hp.port;
  control->addrEpoch = links.addrEpoch();
  scheduleTick(0, control, gen, uid, lanes, keyed, isPrimary);

  auto stream = makeStream(uid, lanes, gen, keyed);
  if (!stream) return true;
  if (multiplexLatched()) {
    {
      std::lock_guard g(lock_);
      threadRunning_ = false;
    }
    NetSenderHub::shared().add(std::move(stream));
  } else {
    {
      std::lock_guard g(lock_);
      threadRunning_ = true;
    }
    std::thread(senderThread, shared_from_this(), std::move(stream)).detach();
  }
  return true;
}

std::shared_ptr<NetNodeSender::Stream> NetNodeSender::makeStream(const std::string& uid, int lanes, uint64_t gen,
                                                                 bool keyed) {
  // Both sockets are non-blocking: the thread that sends is the real-time pass (one for every
  // node on the hub), and a full send buffer must refuse at once rather than hold it. A socket
  // that cannot be opened withholds the stream, saying which.
  auto opened = [&](const char* forWhat) {
    auto socket = UdpSocket::openNonBlocking();
    if (!socket) {
      const int err = errno;
      NetNode::setWithheld(uid, true);
      problem(displayName(uid) + ": could not open a socket for its " + forWhat + " (errno " + std::to_string(err) +
              ") — stream withheld");
    }
    return socket;
  };
  auto socket = opened("stream");
  if (!socket) return nullptr;
  // The audio in the video queue, the time exchange on a socket of its own in the voice queue
  // above it (nodes/send/TrafficClass.hpp). Failures to mark do not matter.
  auto timeSocket = opened("time requests");
  if (!timeSocket) return nullptr;
  NodeTrafficClass::markAudio(socket->fd());
  NodeTrafficClass::markTime(timeSocket->fd());
  // Time replies carry the kernel's arrival stamp: the clock fit then does not see the time the
  // reply waited for the sender's next pass.
  const bool arrivalTimes = UdpPacketInfo::enable(timeSocket->fd(), true);

  auto s = std::make_shared<Stream>();
  s->uid = uid;
  s->lanes = lanes;
  s->gen = gen;
  s->owner = shared_from_this();
  s->socket = std::move(*socket);
  s->timeSocket = std::move(*timeSocket);
  s->repliesStamped = arrivalTimes;
  // Time requests carry the kernel's send stamp when the system gives one: the fit then does not
  // see the time the sender thread spent between its clock read and the send.
  s->sendTimes = UdpPacketInfo::enableSendTimes(s->timeSocket.fd());
  if (keyed) {
    // Signed only under the session the probe agreed with the node's current run; until there is
    // one the stream sends nothing.
    s->keyedStream = true;
    const auto telemetry = NetNodeSenderLinks::links().telemetry(uid);
    if (telemetry) adoptSession(*s, telemetry->session);
  }
  std::memcpy(s->timq.data(), "TIMQ", 4);
  {
    std::lock_guard g(lock_);
    s->wA = warmA_;
    s->wB = warmB_;
    s->wX0 = warmX0_;
    s->wPlay = warmPlayoutUs_;
    s->wStamp = warmStampContUs_;
    s->zoneLagUs = zoneLagUs_;
    s->jitterUs = jitterUs_;
  }
  s->warmDead = s->wPlay <= 0 || s->wStamp < 0;
  s->st.rt = RTState::unknown();
  return s;
}

// ---------------------------------------------------------------------------------------------
// The control tick

uint64_t NetNodeSenderControl::destinationWord() const {
  return uint64_t(ip) | (uint64_t(portNet) << 32) | (uint64_t(resolved ? 1 : 0) << 48) |
         (uint64_t(wideOK ? 1 : 0) << 49) | (uint64_t(dupOK ? 1 : 0) << 50) |
         (uint64_t(oldFirmware ? 1 : 0) << 51) | (uint64_t(moveSeq) << 56);
}

void NetNodeSender::scheduleTick(double delaySeconds, std::shared_ptr<NetNodeSenderControl> control, uint64_t gen,
                                 std::string uid, int lanes, bool keyed, bool isPrimary) {
  std::weak_ptr<NetNodeSender> weak = weak_from_this();
  auto task = [weak, control = std::move(control), gen, uid = std::move(uid), lanes, keyed, isPrimary]() {
    if (auto self = weak.lock()) self->controlTick(control, gen, uid, lanes, keyed, isPrimary);
  };
  if (delaySeconds <= 0) ctlQueue_->async(std::move(task));
  else ctlQueue_->after(delaySeconds, std::move(task));
}

void NetNodeSender::controlTick(std::shared_ptr<NetNodeSenderControl> control, uint64_t gen, std::string uid,
                                int lanes, bool keyed, bool isPrimary) {
  NetNodeSenderControl& c = *control;
  if (!generationIs(gen)) return;
  const uint64_t lw = loopWord_.load(std::memory_order_acquire);
  const std::string name = displayName(uid);
  if (!c.resolved && !resolveDestination(c)) {
    ctlWord_.store(c.destinationWord());
    scheduleTick(2.0, control, gen, uid, lanes, keyed, isPrimary);
    return;
  }
  followDestination(c, uid, name);
  const std::string line = NetNodeSenderLinks::links().statusLine(uid);
  std::optional<double> lossPct;
  if (!line.empty()) {
    takeStatusLine(c, line, uid, name, isPrimary);
    const auto telemetry = NetNodeSenderLinks::links().telemetry(uid);
    if (telemetry) lossPct = telemetry->lossPct;
    const std::optional<bool> auth = telemetry ? telemetry->auth : std::nullopt;
    if (keyed) {
      watchKeyedNode(c, name, auth, telemetry ? telemetry->rejAuth : 0, telemetry ? telemetry->rejStale : 0, lw);
    } else if (auth && *auth && restartKeyed(c, uid, name, lanes, gen)) {
      return;
    }
  }
  complainOfPairing(c, uid, name, gen, lw);
  complainOfLink(c, name, lw, lossPct);
  ctlWord_.store(c.destinationWord());
  scheduleTick((lw & kLoopReplied) ? 1.0 : 0.2, control, gen, uid, lanes, keyed, isPrimary);
}

namespace {

// Takes a resolved address as the stream's destination.
void takeResolved(NetNodeSenderControl& c, const UdpAddress& a) {
  const sockaddr_in sa = a.toSockaddr();
  c.ip = sa.sin_addr.s_addr;
  c.portNet = sa.sin_port;
}

}  // namespace

bool NetNodeSender::resolveDestination(NetNodeSenderControl& c) {
  auto found = NetNodeSenderLinks::links().resolve(c.host, c.port);
  if (!found) {
    c.attempts += 1;
    if (c.attempts >= 3 && !c.reachComplained) {
      c.reachComplained = true;
      problem("Can't reach " + c.host + " — the node's audio stream is waiting; still trying…");
    }
    return false;
  }
  c.resolved = true;
  takeResolved(c, *found);
  return true;
}

void NetNodeSender::followDestination(NetNodeSenderControl& c, const std::string& uid, const std::string& name) {
  const auto& links = NetNodeSenderLinks::links();
  // Re-announcement: the node's entry moved it.
  const HostPort hp = hostPortFor(uid);
  if (hp.host != c.host || hp.port != c.port) {
    if (auto found = links.resolve(hp.host, hp.port)) {
      c.host = hp.host;
      c.port = hp.port;
      takeResolved(c, *found);
      c.moveSeq = uint8_t(c.moveSeq + 1);
      problem(name + " re-announced at " + c.host + ":" + std::to_string(c.port) + " — its stream follows");
    }
  }

  // Address adoption: the address of the same host changed.
  const uint64_t epoch = links.addrEpoch();
  if (epoch != c.addrEpoch) {
    c.addrEpoch = epoch;
    if (auto found = links.resolve(c.host, c.port)) takeResolved(c, *found);
  }
}

void NetNodeSender::takeStatusLine(NetNodeSenderControl& c, const std::string& line, const std::string& uid,
                                   const std::string& name, bool isPrimary) {
  c.oldFirmware = line.find("mode=") == std::string::npos;
  const NetNodeSenderLinks::Offer offer = NetNodeSenderLinks::links().negotiate(line);
  const std::optional<NetNode::Tier> tier = NetNode::sentTier(uid);
  c.wideOK = offer.wide && (isPrimary || !tier || tier->wide);
  c.dupOK = offer.dup && (isPrimary || !tier || tier->dup);
  if (c.oldFirmware && !c.firmwareComplained) {
    c.firmwareComplained = true;
    problem(name + ": this node’s software is out of date — its audio falls back to fill steering until the node "
                   "is updated.");
  }
}

void NetNodeSender::watchKeyedNode(NetNodeSenderControl& c, const std::string& name, std::optional<bool> auth,
                                   int64_t rejAuth, int64_t rejStale, uint64_t lw) {
  if (!auth) {
    if (!c.prePairingComplained) {
      c.prePairingComplained = true;
      problem(name + ": this node’s software is out of date (it predates pairing) — it cannot answer signed "
                     "time sync, so its audio plays fill-steered until the node is updated");
    }
    return;
  }
  if (!*auth) return;
  const bool authFired = c.rejAuthWatch.observe(rejAuth);
  const bool staleFired = c.rejStaleWatch.observe(rejStale);
  // The telemetry of a keyed node comes only from status lines tagged in a session, and a
  // session exists only when both sides proved the same long-term key: packets the node
  // refuses then are never a key mismatch (a mismatch leaves no session, so no telemetry),
  // but packets signed for no session it holds: replayed or forged on the network, or a
  // stream still signed for a run of the node that has ended.
  if (authFired && !(lw & kLoopReplied) && !c.mismatchComplained) {
    c.mismatchComplained = true;
    problem(name + " refuses packets not signed in its session with this computer (rej_auth climbing, no "
                   "signed time-sync reply yet) — replays or forgeries on the network, or a stream still "
                   "signed for an earlier run of the node; its status answers in the session, so the keys "
                   "match and nothing needs pairing again");
  }
  if (staleFired && !c.staleComplained) {
    c.staleComplained = true;
    problem(name + " refused " + std::to_string(rejStale) +
            " packets as stale — their deadlines were over 2 s from its clock (a replay on the LAN, or this "
            "computer's clock fit is off); the stream re-locks on its own");
  }
}

bool NetNodeSender::restartKeyed(NetNodeSenderControl& c, const std::string& uid, const std::string& name, int lanes,
                                 uint64_t gen) {
  if (NetNode::key(uid).kind == NetNode::KeyState::Kind::present) {
    // Restart keyed, unless the engine stopped or restarted the stream in the meantime.
    if (startIfGeneration(uid, lanes, gen)) {
      problem(name + " requires signed packets and a key for it now exists on this computer — restarting its "
                     "stream signed");
    }
    return true;
  }
  if (!c.needKeyComplained) {
    c.needKeyComplained = true;
    problem(name + " requires signed packets and this computer has no key for it — audio is being refused. Pair "
                   "the node (key file: " +
            keyPathText(uid) + ")");
  }
  return false;
}

void NetNodeSender::complainOfPairing(NetNodeSenderControl& c, const std::string& uid, const std::string& name,
                                      uint64_t gen, uint64_t lw) {
  if ((lw & kLoopUnsignedReply) && !c.unpairedComplained) {
    c.unpairedComplained = true;
    problem(name + " answers time sync unsigned — pairing incomplete on the node; audio plays fill-steered until "
                   "it is keyed");
  }
  if ((lw & kLoopV1Withheld) && !c.v1Complained) {
    c.v1Complained = true;
    if (generationIs(gen)) NetNode::setWithheld(uid, true);
    problem(name + ": this node’s software is out of date and cannot sign its stream — the stream is withheld "
                   "(this computer holds a key for it)");
  }
  if ((lw & kLoopRTMask) == 0x30 && !c.rtComplained) {
    c.rtComplained = true;
    const int32_t code = int32_t(uint32_t(lw >> 32));
    problem(name + ": its sender was refused real-time scheduling (kern " + std::to_string(code) +
            ") — it runs at user-interactive priority; under load on this computer its packets may leave late. Watch "
            "the sender wake line in Engineer.");
  }
}

void NetNodeSender::complainOfLink(NetNodeSenderControl& c, const std::string& name, uint64_t lw,
                                   std::optional<double> lossPct) {
  // Packets the node found missing while every send to it went out were lost beyond this host: a
  // path that loses packets, told once a spell with its figure (a deep queue here refuses sends
  // first and is told as congestion). The node's report comes a poll late: the packets this host
  // dropped while its link was congested or down are not the path's.
  const double now = hostNowUs();
  if (lw & (kLoopCongested | kLoopLinkDown)) c.lastRefusedSpellUs = now;
  const bool ownDrops = c.lastRefusedSpellUs >= 0 && now - c.lastRefusedSpellUs < kLossCalmUs;
  if (lossPct && *lossPct >= kLossToldPct && !ownDrops) {
    c.lastLossUs = now;
    if (!c.lossComplained) {
      c.lossComplained = true;
      problem(name + "\u2019s path loses packets \u2014 about " + std::to_string(int(std::lround(*lossPct))) +
              " % of its audio packets were lost on the way while every send from this computer went out (not "
              "congestion here), so it heals or conceals the gaps. The other speakers are not affected.");
    }
  } else if (c.lossComplained && now - c.lastLossUs > kLossCalmUs) {
    c.lossComplained = false;
  }
  if (lw & kLoopCongested) {
    if (!c.congestedComplained) {
      c.congestedComplained = true;
      problem(name + ": its link is congested — this computer's sends to it were refused for longer than its " +
              std::to_string(jitterMarginMs()) +
              " ms jitter margin, so its audio has holes until the link drains. The other speakers are not "
              "affected.");
    }
  } else {
    c.congestedComplained = false;
  }
  if (lw & kLoopLinkDown) {
    if (!c.linkDownComplained) {
      c.linkDownComplained = true;
      problem(name + "\u2019s link is down \u2014 this computer cannot reach it (its network is unreachable), so it "
                     "is silent until the link is back; its stream tries again every " +
              std::to_string(int(kLinkProbeUs / 1'000)) + " ms. The other speakers are not affected.");
    }
  } else {
    c.linkDownComplained = false;
  }
}
