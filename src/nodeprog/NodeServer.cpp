#include "nodeprog/NodeServer.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "nodeprog/NodeExit.hpp"
#include "nodeprog/NodeHello.hpp"
#include "nodeprog/OwnAddresses.hpp"
#include "nodeprog/OwnerOnlyFile.hpp"
#include "nodeprog/ThreadPriority.hpp"
#include "platform/HostClock.hpp"
#include "nodes/hello/HelloCheck.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/send/TrafficClass.hpp"
#include "platform/Log.hpp"
#include "platform/PathEntry.hpp"
#include "platform/Paths.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/Text.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "platform/UdpPortSplit.hpp"
#include "platform/UdpPortWatch.hpp"

std::optional<NetNode::KeyBytes> NodeServer::loadKey(const std::string& path, std::string* error) {
  auto text = readOwnerOnlyFile(path, "key file", error);
  if (!text) return std::nullopt;
  auto key = NetNode::parseKeyHex(*text);
  if (!key) *error = "the key file " + path + " does not hold a key (32 to 128 hex digits)";
  return key;
}

std::unique_ptr<NodeServer> NodeServer::make(const NodeOptions& options, std::string* error, int* exitStatus) {
  int status = NodeExit::kRetry;
  std::unique_ptr<NodeServer> s(new NodeServer());
  s->takeOptions(options);
  std::optional<NetNode::KeyBytes> key;
  // The output before the keys and the hello: a node that has nothing to play into ends here,
  // before the host lists it. The key file is read before any hello: one that cannot be read or
  // parsed ends the node with that reason, rather than a hello without its proof that the host
  // would refuse for another.
  const bool made = s->loadInterfaceMapKey(error, &status) && s->bindPorts(error, &status) &&
                    s->makeReturnAudio(error) && s->makeOutput(error) && s->loadStartKey(&key, error, &status) &&
                    s->prepareHello(key, error, &status);
  if (exitStatus) *exitStatus = status;
  if (!made) return nullptr;
  s->makeReceiverAndPlayer(key);
  return s;
}

void NodeServer::takeOptions(const NodeOptions& options) {
  options_ = options;
  clock_ = NodeClock(options.clockOffsetUs, options.clockPpm);
  status_ = std::make_unique<NodeStatus>();
  buffer_ = std::make_unique<DeadlineBuffer>();
  budget_ = NodeBudget::cut(options.zoneLagMs, options.jitterMs, options.playoutMs);
  status_->channels = options.channels;
  status_->pipeMs = options.playoutMs;
}

bool NodeServer::loadInterfaceMapKey(std::string* error, int* status) {
  if (options_.netinfoKeyPath.empty()) return true;
  auto text = readOwnerOnlyFile(options_.netinfoKeyPath, "interface-map key file", error);
  if (text) netinfoKey_ = InterfaceMap::parseKey(*text);
  if (text && !netinfoKey_)
    *error = "the interface-map key file " + options_.netinfoKeyPath + " does not hold a key (32 or more hex digits)";
  if (!netinfoKey_) *status = NodeExit::kConfig;
  return netinfoKey_.has_value();
}

bool NodeServer::bindPorts(std::string* error, int* status) {
  const auto bindIp = UdpAddress::parse(options_.bind, 0);
  if (!bindIp) {
    *error = "cannot listen on \"" + options_.bind + "\": not an IPv4 address";
    *status = NodeExit::kUsage;
    return false;
  }
  if (!bindAudioPort(*bindIp, error)) return false;
  bindSidePorts(*bindIp);
  return true;
}

bool NodeServer::bindAudioPort(const UdpAddress& bindIp, std::string* error) {
  std::string why, splitWhy;
  // The requests that want an answer at once: time ("TIMQ", session "TIMS") and status ("STAT",
  // session "STAS"). The handshake's initiations ("QHK1") are read with the audio, a batch per
  // tick: a few milliseconds are nothing to a handshake, and a flood of them then costs the
  // playing node no wake-up of its own per datagram.
  static constexpr UdpPortSplit::Word kRequestWords[] = {{'T', 'I', 'M', 'Q'}, {'T', 'I', 'M', 'S'},
                                                         {'S', 'T', 'A', 'T'}, {'S', 'T', 'A', 'S'}};
  auto port = UdpPortSplit::bind({bindIp.ipv4, options_.port}, kRequestWords, &why, &splitWhy);
  if (!port) {
    *error = "the audio port is not available: " + why;
    return false;
  }
  audio_ = std::move(port->main);
  requests_ = std::move(port->side);
  if (!requests_.isOpen()) splitWhy_ = splitWhy.empty() ? std::string("no reason given") : splitWhy;
  // Arrival stamps: a time-sync request's receive time must not include the time this thread
  // waited for the processor (that wait would bias the host's offset estimate by its length).
  UdpPacketInfo::enable(audio_.fd(), true);
  if (requests_.isOpen()) UdpPacketInfo::enable(requests_.fd(), true);
  // The replies leave in the voice queue, as the host's requests came (a reply waits behind no
  // other traffic of the node's, such as its return audio); the audio port's socket sends only
  // replies, so it is marked alike for a port that could not be split.
  NodeTrafficClass::markTime(audio_.fd());
  if (requests_.isOpen()) NodeTrafficClass::markTime(requests_.fd());
  // Room for a few hundred milliseconds of packets (with their duplicates), so that a receive
  // thread held off the processor for a moment finds them waiting rather than dropped.
  const int rcvbuf = 1 << 20;
  if (::setsockopt(audio_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0)
    ::setsockopt(audio_.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);  // capped by the system
  audioAddress_ = *audio_.localAddress();
  batch_ = std::make_unique<DatagramBatch>(kBatchDatagrams, 2048);
  const double slackUs = (double(options_.playoutMs) - options_.pipelineMs) * 1000.0;
  const double gatherUs = requests_.isOpen() ? std::clamp(slackUs / 3, 0.0, kMaxGatherUs)
                                             : std::clamp(slackUs / 6, 0.0, kMaxGatherUnsplitUs);
  gatherNs_ = uint64_t(std::llround(gatherUs * 1000.0));
  return true;
}

void NodeServer::bindSidePorts(const UdpAddress& bindIp) {
  std::string why;
  if (options_.ifsPort) {
    auto ifs = UdpSocket::bound({bindIp.ipv4, *options_.ifsPort}, &why);
    if (ifs) {
      ifs_ = std::move(*ifs);
      UdpPacketInfo::enable(ifs_.fd());
      ifsAddress_ = ifs_.localAddress();
    } else {
      Log::line("node", "warning: the interface-map listener is off: " + why);
    }
  }
  if (options_.mirrorPort) {
    auto mirror = UdpSocket::bound({bindIp.ipv4, *options_.mirrorPort}, &why);
    if (mirror) {
      mirrorSocket_ = std::move(*mirror);
      mirrorAddress_ = mirrorSocket_.localAddress();
      mirror_ = std::make_unique<NodeMirror>(options_.mirrorOut);
    } else {
      Log::line("node", "warning: the window-stream listener is off: " + why);
    }
  }
}

bool NodeServer::makeReturnAudio(std::string* error) {
  if (options_.returnTo.empty()) return true;
  NodeReturnAudio::Config rac;
  rac.to = *UdpAddress::parse(options_.returnTo, options_.returnPort);
  rac.inputUID = options_.returnInput;
  rac.toneHz = options_.returnToneHz;
  // Sealed in the host session the receiver holds (made before the sender starts); until the
  // receiver exists the node counts as keyed without a session, so nothing leaves plain.
  rac.sealing = [this]() -> std::pair<bool, std::optional<NodeRecord::Key>> {
    if (!receiver_) return {true, std::nullopt};
    const auto seal = receiver_->returnSeal();
    return {seal.keyed, seal.key};
  };
  returnAudio_ = NodeReturnAudio::make(rac, error);
  return returnAudio_ != nullptr;
}

bool NodeServer::makeOutput(std::string* error) {
  NodeOutput::Options oo;
  oo.backend = options_.output;
  oo.capturePath = options_.capturePath;
  oo.deviceUID = options_.deviceUID;
  oo.channels = options_.channels;
  oo.devicePpm = options_.devicePpm;
  oo.pipelineMs = options_.pipelineMs;
  output_ = makeNodeOutput(oo, error);
  return output_ != nullptr;
}

bool NodeServer::loadStartKey(std::optional<NetNode::KeyBytes>* key, std::string* error, int* status) {
  if (options_.keyPath.empty() || !PathEntry::exists(options_.keyPath)) return true;
  *key = loadKey(options_.keyPath, error);
  if (!*key) *status = NodeExit::kConfig;
  return key->has_value();
}

bool NodeServer::prepareHello(const std::optional<NetNode::KeyBytes>& key, std::string* error, int* status) {
  // The hello goes to the host named on the command line, else to the one whose link a node kept
  // beside its key. It is said once the port serves (start).
  std::optional<NodeHello::HostLink> link;
  if (!options_.helloURL.empty()) {
    auto token = readOwnerOnlyFile(options_.tokenFile, "token file", error);
    if (!token) {
      *status = NodeExit::kConfig;
      return false;
    }
    link = NodeHello::HostLink{options_.helloURL, Text::trim(*token), options_.uid, options_.name};
    linkToKeep_ = link;
  } else if (!options_.keyPath.empty()) {
    std::string why;
    link = NodeHello::loadLink(options_.keyPath, &why);
    if (!why.empty()) Log::line("node", "warning: no hello at this start: " + why);
  }
  if (!link) return true;
  checkUid_ = link->uid;
  NodeHello::Request hr;
  hr.url = link->url;
  hr.token = link->token;
  hr.uid = link->uid;
  hr.name = link->name;
  hr.port = audioAddress_.port;
  hr.lanes = options_.channels;
  hr.keyPath = options_.keyPath;
  hr.key = key;
  hr.pairAfresh = options_.pairAfresh;
  // A key of an older version, kept without statics: this start's hello upgrades it once.
  hr.upgrade = key && !options_.pairAfresh && !PathEntry::exists(options_.keyPath + ".noise");
  hr.timeoutSeconds = kHelloTimeoutSeconds;
  if (options_.bind != "0.0.0.0") hr.localAddress = options_.bind;
  hello_ = hr;
  return true;
}

void NodeServer::makeReceiverAndPlayer(const std::optional<NetNode::KeyBytes>& key) {
  NodeReceiver::Config rc;
  rc.playoutDelayUs = uint64_t(options_.playoutMs) * 1000;
  rc.dropEvery = options_.dropEvery;
  // A keyed node takes its host's traffic only under sessions agreed in a handshake
  // (NodeSessions); the long-term key itself signs nothing the node acts on.
  if (key) {
    status_->keyed = true;
    rc.longTermKey = *key;
    rc.statics = keptStatics();
    checkKey_.emplace(*key);
  }
  receiver_ = std::make_unique<NodeReceiver>(rc, *buffer_, *status_);
  NodePlayer::Config pc;
  pc.channels = options_.channels;
  pc.fillTargetUs = double(options_.playoutMs) * 1000.0;
  player_ = std::make_unique<NodePlayer>(pc, *buffer_, *status_, clock_);
}

std::optional<NodeSession::Statics> NodeServer::keptStatics() const {
  if (options_.keyPath.empty() || !PathEntry::exists(options_.keyPath + ".noise")) return std::nullopt;
  std::string why;
  const auto text = readOwnerOnlyFile(options_.keyPath + ".noise", "statics file", &why);
  return text ? NodeSession::parseStatics(*text) : std::nullopt;
}

NodeServer::~NodeServer() { stop(); }

namespace {
// Hands the output's blocks to the player.
class PlayerRenderer final : public NodeOutput::Renderer {
 public:
  explicit PlayerRenderer(NodePlayer& p) : player_(p) {}
  void render(float* out, int frames, uint64_t heardHostNs, double hostNsPerFrame) override {
    player_.render(out, frames, heardHostNs, hostNsPerFrame);
  }

 private:
  NodePlayer& player_;
};
}  // namespace

bool NodeServer::start(std::string* error) {
  if (started_) return true;
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    *error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
    return false;
  }
  renderer_ = std::make_unique<PlayerRenderer>(*player_);
  if (!output_->start(*renderer_, error)) return false;
  if (returnAudio_ && !returnAudio_->start(error)) {
    output_->stop();
    return false;
  }
  // Said once the node serves: a start that ends for another reason says only that reason.
  if (!splitWhy_.empty())
    Log::line("node", "time requests wait for the audio's gather: the port could not be split: " + splitWhy_);
  stop_.store(false);
  startKeyed_ = status_->keyed.load();
  // The addresses a change is seen against, read before the hello that names one of them.
  ownAddresses_ = OwnAddresses::read();
  receiveThread_ = std::thread([this] { receiveLoop(); });
  watchThread_ = std::thread([this] { watchLoop(); });
  // The port serves from here on: the hello, which may wait for a slow host, holds nothing.
  if (hello_) helloThread_ = std::thread([this] { helloLoop(); });
  started_ = true;
  return true;
}

void NodeServer::stop() {
  if (!started_) return;
  started_ = false;
  stop_.store(true);
  const uint64_t one = 1;
  if (::write(wakeFd_, &one, sizeof one) < 0) {
    // The loop also wakes on its own within its poll time-out.
  }
  if (receiveThread_.joinable()) receiveThread_.join();
  {
    std::lock_guard<std::mutex> lock(helloMutex_);
    helloCv_.notify_all();
  }
  if (helloThread_.joinable()) helloThread_.join();
  if (watchThread_.joinable()) watchThread_.join();
  if (returnAudio_) returnAudio_->stop();
  output_->stop();
  if (mirror_) {
    Log::line("node", Text::format("window stream: %lld datagrams written, %lld dropped, %lld refused",
                                   (long long)mirror_->written(), (long long)mirror_->dropped(),
                                   (long long)mirror_->refused()));
  }
  ::close(wakeFd_);
  wakeFd_ = -1;
}

std::string NodeServer::startLine() const {
  std::string line = "quillary-node started audio=" + audioAddress_.toString();
  line += " ifs2=" + (ifsAddress_ ? ifsAddress_->toString() : std::string("off"));
  line += Text::format(" playout_ms=%d zone_lag_ms=%d jitter_ms=%d channels=%d", options_.playoutMs,
                       budget_.zoneLagMs, budget_.jitterMs, options_.channels);
  line += " mirror=" + (mirrorAddress_ ? mirrorAddress_->toString() : std::string("off"));
  if (!options_.returnTo.empty()) line += Text::format(" return=%s:%u", options_.returnTo.c_str(), options_.returnPort);
  line += startKeyed_ ? " keyed=1 sig=2" : " keyed=0";
  line += " output=" + output_->description();
  if (options_.clockPpm != 0 || options_.clockOffsetUs != 0)
    line += Text::format(" clock_ppm=%g clock_offset_us=%g", options_.clockPpm, options_.clockOffsetUs);
  if (options_.pipelineMs != 0) line += Text::format(" pipeline_ms=%g", options_.pipelineMs);
  if (options_.dropEvery > 0) line += Text::format(" drop_every=%d", options_.dropEvery);
  return line;
}

void NodeServer::watchLoop() {
  pthread_setname_np(pthread_self(), "node.watch");
  std::vector<UdpPortWatch::Listener> told;
  const int own[] = {audio_.fd(), requests_.isOpen() ? requests_.fd() : -1};
  bool coverageSaid = false;
  for (;;) {
    bool sawIpv6 = false;
    if (auto others = UdpPortWatch::strangers(audioAddress_.port, own, &sawIpv6)) {
      if (!coverageSaid) {
        Log::line("node", UdpPortWatch::coverage(sawIpv6));
        coverageSaid = true;
      }
      for (const auto& other : *others) {
        if (std::find(told.begin(), told.end(), other) != told.end()) continue;
        told.push_back(other);
        Log::line("node", watchSentence(other));
      }
    } else if (!coverageSaid) {
      Log::line("node", "warning: the port watch cannot read the kernel's socket table: another program bound to "
                        "this node's port would go unseen");
      coverageSaid = true;
    }
    lookAtOwnAddresses();
    std::unique_lock<std::mutex> lock(helloMutex_);
    if (helloCv_.wait_for(lock, std::chrono::seconds(kWatchSeconds), [this] { return stop_.load(); })) return;
  }
}

std::string NodeServer::watchSentence(const UdpPortWatch::Listener& other) const {
  const std::string where =
      other.ipv6 ? (other.address.ipv4 == 0 ? std::string("the IPv6 wildcard [::]:") + std::to_string(other.address.port)
                                            : "[::ffff:" + other.address.dotted() + "]:" + std::to_string(other.address.port))
                 : other.address.toString();
  std::string line = Text::format("warning: another socket (user %u) is bound to this node's audio port at %s: ",
                                  other.uid, where.c_str());
  if (other.address.ipv4 == 0 || other.address.ipv4 == audioAddress_.ipv4) {
    // What the node's steering program gives a member of the port's group holds only while no
    // other program steers the group: a socket of the same user can attach its own and take every
    // datagram. The node cannot read that back, so it says what may happen.
    line += "it shares the port and the kernel may hand it this port's datagrams (a steering program of its own can "
            "take them all); stop the program that holds it";
  } else {
    line += "datagrams sent to that address reach it, not the node; stop the program that holds it, or start the "
            "node with --bind " + other.address.dotted();
  }
  return line;
}

void NodeServer::receiveLoop() {
  pthread_setname_np(pthread_self(), "node.receive");
  // Time-sync replies carry this thread's time stamps: it should run the moment a datagram lands.
  ThreadPriority::enterRealTime(45);
  // While a stream comes in, the thread does not wait for each datagram: a wake per burst of a
  // stream's packets would come a few hundred times a second, and a wake (on a virtual machine
  // above all) costs far more than the datagrams' work. It wakes every gatherNs_ instead and
  // takes what gathered in the sockets, a few batches per port and turn. Nothing is lost by the wait: every
  // datagram keeps the kernel's arrival stamp, and the wait is a small share of the time a
  // packet has before it plays. Time and status requests, on their own socket, are answered as
  // they land between the ticks (where the port could not be split they wait for the tick: a
  // time reply is stamped when it leaves, and the wait is the node's turnaround, which the host
  // takes out of the round trip). Once no audio came for kIdleAfterNs the thread waits for the
  // next datagram again.
  uint64_t tickNs = 0, lastDatagramNs = 0;
  bool paced = false;
  while (!stop_.load()) {
    WatchedPorts ports = watchedPorts();
    const int ready = paced ? waitForTick(ports, tickNs) : waitForDatagram(ports, tickNs);
    if (ready < 0 && errno != EINTR) break;
    status_->loopTurn(NodeStatus::stopClockNs());  // before any answer: a stop is in the next one
    takePendingKey();
    if (ready > 0 && serviceReadyPorts(ports) > 0) lastDatagramNs = tickNs;
    paced = gatherNs_ > 0 && lastDatagramNs > 0 && tickNs - lastDatagramNs < kIdleAfterNs;
  }
}

NodeServer::WatchedPorts NodeServer::watchedPorts() const {
  WatchedPorts p;
  p.fds[p.count++] = {audio_.fd(), POLLIN, 0};
  p.fds[p.count++] = {wakeFd_, POLLIN, 0};
  if (requests_.isOpen()) {
    p.requestsAt = int(p.count);
    p.fds[p.count++] = {requests_.fd(), POLLIN, 0};
  }
  if (ifs_.isOpen()) {
    p.ifsAt = int(p.count);
    p.fds[p.count++] = {ifs_.fd(), POLLIN, 0};
  }
  if (mirrorSocket_.isOpen()) {
    p.mirrorAt = int(p.count);
    p.fds[p.count++] = {mirrorSocket_.fd(), POLLIN, 0};
  }
  return p;
}

int NodeServer::waitForTick(WatchedPorts& ports, uint64_t& tickNs) {
  tickNs += gatherNs_;
  const uint64_t now = HostClock::now();
  if (tickNs < now) tickNs = now;  // fell behind: start the ticks again from now
  if (requests_.isOpen()) {
    answerRequestsUntil(tickNs);
  } else {
    timespec ts{time_t(tickNs / 1'000'000'000ull), long(tickNs % 1'000'000'000ull)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
  if (ports.ifsAt >= 0 || ports.mirrorAt >= 0) return ::poll(ports.fds, ports.count, 0);
  // The audio port alone (its requests were answered up to now): its receive call tells what
  // came.
  ports.fds[0].revents = POLLIN;
  if (ports.requestsAt >= 0) ports.fds[ports.requestsAt].revents = 0;
  return 1;
}

int NodeServer::waitForDatagram(WatchedPorts& ports, uint64_t& tickNs) {
  const int r = ::poll(ports.fds, ports.count, 500);
  tickNs = HostClock::now();
  return r;
}

void NodeServer::takePendingKey() {
  if (!keyPending_.exchange(false)) return;
  std::lock_guard<std::mutex> lock(helloMutex_);
  if (pendingKey_) {
    receiver_->setLongTermKey(*pendingKey_, keptStatics());
    checkKey_.emplace(*pendingKey_);
    status_->keyed = true;
  }
  pendingKey_.reset();
}

int NodeServer::serviceReadyPorts(const WatchedPorts& ports) {
  const auto has = [&](int at, short events) { return at >= 0 && (ports.fds[at].revents & events); };
  // A time reply's send stamp that came after its send returned: it would keep the socket
  // readable for its error queue, and the next reply must not take it for its own.
  if (has(0, POLLERR)) UdpPacketInfo::takeSendTime(audio_.fd(), replyWallLead_);
  if (has(ports.requestsAt, POLLERR)) UdpPacketInfo::takeSendTime(requests_.fd(), replyWallLead_);
  if (has(ports.requestsAt, POLLIN)) serviceAudioPort(requests_.fd(), kRequestBatchesPerTurn);
  const int taken = has(0, POLLIN) ? serviceAudioPort(audio_.fd(), kAudioBatchesPerTurn) : 0;
  if (has(ports.ifsAt, POLLIN)) serviceIfsPort();
  if (has(ports.mirrorAt, POLLIN)) serviceMirrorPort();
  return taken;
}

void NodeServer::answerRequestsUntil(uint64_t untilNs) {
  for (;;) {
    const uint64_t now = HostClock::now();
    if (now >= untilNs) return;
    const uint64_t left = untilNs - now;
    const timespec wait{time_t(left / 1'000'000'000ull), long(left % 1'000'000'000ull)};
    pollfd fds[2] = {{requests_.fd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int r = ::ppoll(fds, 2, &wait, nullptr);
    status_->loopTurn(NodeStatus::stopClockNs());
    if (r == 0 || (r < 0 && errno != EINTR)) return;
    if (r < 0) continue;
    if (fds[1].revents) return;  // a stop
    if (fds[0].revents & POLLERR) UdpPacketInfo::takeSendTime(requests_.fd(), replyWallLead_);
    if (fds[0].revents & POLLIN) serviceAudioPort(requests_.fd(), kRequestBatchesPerTurn);
  }
}

int NodeServer::serviceAudioPort(int fd, int maxBatches) {
  std::array<uint8_t, NodeSession::kTimrBytes> reply;
  int taken = 0;
  for (int batch = 0; batch < maxBatches; ++batch) {
    const int count = batch_->receive(fd);
    for (int i = 0; i < count; ++i) answerAudioPort(fd, batch_->info(i), batch_->mutableBytes(i), reply);
    taken += count;
    if (count < batch_->capacity()) break;
  }
  return taken;
}

void NodeServer::answerAudioPort(int fd, const UdpPacketInfo::Received& got, std::span<uint8_t> bytes,
                                 std::span<uint8_t> reply) {
  const double recvUs = got.arrivalHostNs ? clock_.fromHostNs(got.arrivalHostNs) : clock_.nowUs();
  if (NetNode::HelloCheck::isAsk(bytes)) {
    answerHelloCheck(fd, got, bytes);
    return;
  }
  const auto kind = NodeReceiver::classify(bytes);
  const uint32_t fromIpv4 = UdpAddress::fromSockaddr(got.from).ipv4;
  // Every request is checked (form, then tag) before it is charged to an allowance: a forged
  // datagram that fails the check spends nothing, so it cannot use up the host's answers.
  switch (kind) {
    case NodeReceiver::Kind::audio: {
      const int64_t resets = status_->resets.load(std::memory_order_relaxed);
      const auto verdict = receiver_->onAudio(bytes, recvUs);
      if (verdict == NodeReceiver::AudioVerdict::taken) {
        // The host that streams this node's audio (its tag verified on a keyed node, and new:
        // a replayed packet is a duplicate or stale) is the one whose window stream is taken.
        if (mirror_) mirror_->noteHost(fromIpv4, HostClock::now());
      }
      if (status_->resets.load(std::memory_order_relaxed) != resets)
        Log::line("node", "stream started by " + UdpAddress::fromSockaddr(got.from).toString());
      if (verdict == NodeReceiver::AudioVerdict::refusedAuth && status_->rejAuth.load(std::memory_order_relaxed) == 1)
        Log::line("node", "refused a packet from " + UdpAddress::fromSockaddr(got.from).toString() +
                              " without a valid tag in a session this node holds (a session of an earlier "
                              "run of either side, another key, or a forgery)");
      break;
    }
    case NodeReceiver::Kind::timeRequest: {
      const uint64_t now = HostClock::now();
      const auto ask = receiver_->timeRequest(bytes);
      if (!ask) break;
      if (!(ask->tagged ? answers_.allowTagged(now) : answers_.allow(fromIpv4, now))) break;
      // The reply's send time is when it will leave, not when the clock was read: the read plus
      // the delay recent replies took to leave after theirs.
      const uint64_t readNs = HostClock::now();
      const double sendUs = clock_.fromHostNs(readNs) + departure_.delayUs() * clock_.scale();
      const std::size_t len = receiver_->answerTime(*ask, recvUs, sendUs, reply);
      sendTimeReply(fd, got, {reply.data(), len}, readNs);
      break;
    }
    case NodeReceiver::Kind::status: {
      const uint64_t now = HostClock::now();
      const auto ask = receiver_->statusRequest(bytes);
      if (!ask || !(ask->tagged ? answers_.allowTagged(now) : answers_.allow(fromIpv4, now))) break;
      const std::string line = receiver_->statusAnswer(*ask);
      UdpPacketInfo::sendFrom(fd, got.from, got.localAddress, {reinterpret_cast<const uint8_t*>(line.data()), line.size()});
      break;
    }
    case NodeReceiver::Kind::handshake: {
      // Answered from an allowance of its own: forged plain requests cannot crowd out the host's
      // handshake, and only an initiation whose mac1 holds is charged to it. While that allowance
      // runs low, only one whose mac2 holds for its source is: the others get a cookie reply.
      std::array<uint8_t, NodeSession::kReplyBytes> answer;
      const uint64_t now = HostClock::now();
      const UdpAddress from = UdpAddress::fromSockaddr(got.from);
      const NodeSessions::Source source{from.ipv4, now, answers_.handshakeUnderLoad(now)};
      const std::size_t len = receiver_->onHandshake(
          bytes, source, [&] { return answers_.allowHandshake(now); },
          [&] { return answers_.allowCookie(source.ipv4, now); }, answer);
      if (len > 0) UdpPacketInfo::sendFrom(fd, got.from, got.localAddress, {answer.data(), len});
      break;
    }
    case NodeReceiver::Kind::unknown:
      break;
  }
}

void NodeServer::answerHelloCheck(int fd, const UdpPacketInfo::Received& got, std::span<const uint8_t> bytes) {
  if (!checkKey_ || checkUid_.empty()) return;
  // The place the check came to: the address it was sent to, on this port.
  const uint32_t ip = got.localAddress.s_addr != 0 ? ntohl(got.localAddress.s_addr) : audioAddress_.ipv4;
  char place[32];
  const int n = std::snprintf(place, sizeof place, "%u.%u.%u.%u:%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
                              ip & 255, unsigned(audioAddress_.port));
  NetNode::HelloCheck::Datagram reply;
  if (n <= 0 || !NetNode::HelloCheck::answer(*checkKey_, checkUid_, std::string_view(place, std::size_t(n)), bytes, reply))
    return;
  // Each challenge is answered once (the host draws a new one for every check it sends), from an
  // allowance of its own: a captured check replayed from anywhere is never answered again and
  // spends nothing of the share the session's requests are answered from.
  NetNode::HelloCheck::Challenge challenge{};
  std::memcpy(challenge.data(), bytes.data() + 4, challenge.size());
  if (std::find(answeredChecks_.begin(), answeredChecks_.end(), challenge) != answeredChecks_.end()) return;
  if (!answers_.allowHelloCheck(HostClock::now())) return;
  answeredChecks_[answeredChecksNext_] = challenge;
  answeredChecksNext_ = (answeredChecksNext_ + 1) % answeredChecks_.size();
  UdpPacketInfo::sendFrom(fd, got.from, got.localAddress, reply);
}

void NodeServer::sendTimeReply(int fd, const UdpPacketInfo::Received& got, std::span<const uint8_t> reply,
                               uint64_t readHostNs) {
  if (!UdpPacketInfo::sendFromStamped(fd, got.from, got.localAddress, reply)) return;
  // On most paths the stamp is queued before the send returns; one that comes later is dropped
  // (the receive loop drains it), and this reply teaches nothing.
  if (const auto sentNs = UdpPacketInfo::takeSendTime(fd, replyWallLead_))
    departure_.note((double(*sentNs) - double(readHostNs)) / 1000.0);
}

void NodeServer::serviceIfsPort() {
  std::array<uint8_t, 64> buf;
  for (int taken = 0; taken < kRequestsPerTurn; ++taken) {
    auto got = UdpPacketInfo::receiveNow(ifs_.fd(), buf);
    if (!got) return;
    const uint64_t now = HostClock::now();
    auto ask = receiver_->interfaceRequest({buf.data(), got->length});
    if (!ask) continue;
    // The map is several times the query's size and the source may be forged: the same
    // allowances as the status and time answers (the host asks once per status poll).
    if (!(ask->tagged ? answers_.allowTagged(now) : answers_.allow(UdpAddress::fromSockaddr(got->from).ipv4, now)))
      continue;
    // Read afresh for every query: a node's addresses change when its links come and go.
    std::string text = InterfaceMap::reply(ask->challenge, InterfaceMap::discover(),
                                           netinfoKey_ ? &*netinfoKey_ : nullptr);
    // A session's map goes sealed as its answer to the query's count.
    if (ask->session) text = NodeSession::mapAnswer(text, ask->count, *ask->session);
    if (text.size() > InterfaceMap::kMaxReplyBytes) continue;
    UdpPacketInfo::sendFrom(ifs_.fd(), got->from, got->localAddress,
                            {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  }
}

void NodeServer::serviceMirrorPort() {
  std::array<uint8_t, NodeMirror::kMaxDatagramBytes> buf;
  for (;;) {
    sockaddr_in from{};
    auto got = UdpFd::receiveNow(mirrorSocket_.fd(), buf, &from);
    if (!got) return;
    const bool wasFull = mirror_->full();
    const int64_t refusedBefore = mirror_->refused();
    if (receiver_->keyed())
      mirror_->onRecord({buf.data(), *got}, *receiver_->sessions(), HostClock::now());
    else
      mirror_->onDatagram({buf.data(), *got}, UdpAddress::fromSockaddr(from).ipv4, HostClock::now());
    if (refusedBefore == 0 && mirror_->refused() == 1)
      Log::line("node", "refused a window-stream datagram from " + UdpAddress::fromSockaddr(from).toString() +
                            (receiver_->keyed() ? " that does not open in a session this node holds"
                                                : " that is not the host streaming this node's audio"));
    if (mirror_->full() && !wasFull)
      Log::line("node", Text::format("the window-stream file %s reached %llu bytes and grows no more",
                                     options_.mirrorOut.c_str(), (unsigned long long)NodeMirror::kMaxFileBytes));
  }
}
