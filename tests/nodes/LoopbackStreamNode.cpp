#include <cstring>
#include "LoopbackStreamNode.hpp"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "platform/HostClock.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "platform/UdpPortSplit.hpp"

namespace {
double hostUs() { return double(HostClock::now()) / 1000.0; }
}  // namespace

LoopbackStreamNode::LoopbackStreamNode(Config config) : config_(std::move(config)), key_(config_.key) {
  static constexpr UdpPortSplit::Word kRequestWords[] = {{'T', 'I', 'M', 'Q'}, {'T', 'I', 'M', 'S'},
                                                         {'S', 'T', 'A', 'T'}, {'S', 'T', 'A', 'S'}};
  std::string why;
  auto pair = UdpPortSplit::bind(UdpAddress::loopback(0), kRequestWords, &why);
  if (!pair) throw std::runtime_error("stand-in node: " + why);
  socket_ = std::move(pair->main);
  requests_ = std::move(pair->side);
  // A deep receive buffer, so that a test thread delayed by a loaded machine loses nothing
  // (beyond the system's limit only as root).
  int bytes = 16 << 20;
  if (setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  // Arrivals carry the kernel's receive stamp: a receiving thread held off the processor on a
  // loaded machine does not move them.
  for (const UdpSocket* s : {&socket_, &requests_}) {
    if (!s->isOpen()) continue;
    UdpPacketInfo::enable(s->fd(), true);
    UdpPacketInfo::enableTos(s->fd());
  }
  address_ = *socket_.localAddress();
  thread_ = std::thread([this] { run(socket_, true); });
  if (requests_.isOpen()) requestThread_ = std::thread([this] { run(requests_, false); });
}

LoopbackStreamNode::~LoopbackStreamNode() {
  stop_ = true;
  thread_.join();
  if (requestThread_.joinable()) requestThread_.join();
}

void LoopbackStreamNode::setKey(std::optional<NetNodeSign::Key> key) {
  std::lock_guard g(mutex_);
  key_ = std::move(key);
}

void LoopbackStreamNode::setStatusLine(std::string line) {
  std::lock_guard g(mutex_);
  config_.statusLine = std::move(line);
}

int LoopbackStreamNode::revealHold(int replies) {
  const int at = timeReplies_.load();
  revealCount_.store(replies);
  revealAt_.store(at);
  return at;
}

std::vector<LoopbackStreamNode::Arrival> LoopbackStreamNode::arrivalsInOrder() const {
  std::vector<Arrival> order;
  {
    std::lock_guard g(mutex_);
    order = order_;
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Arrival& a, const Arrival& b) { return a.arrivalUs < b.arrivalUs; });
  return order;
}

std::size_t LoopbackStreamNode::packetCount() const {
  std::lock_guard g(mutex_);
  return raw_.size();
}

bool LoopbackStreamNode::drained() const {
  int queued = 0;
  if (::ioctl(socket_.fd(), FIONREAD, &queued) != 0 || queued != 0) return false;
  const uint64_t seen = waits_.load();
  while (waits_.load() == seen && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::vector<LoopbackStreamNode::Packet> LoopbackStreamNode::packets() const {
  std::vector<std::vector<uint8_t>> raw;
  std::vector<double> arrivals;
  std::vector<bool> tagValid;
  {
    std::lock_guard g(mutex_);
    raw = raw_;
    arrivals = arrivals_;
    tagValid = tagValid_;
  }
  std::vector<Packet> out(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    out[i].bytes = std::move(raw[i]);
    out[i].arrivalUs = arrivals[i];
    out[i].tagValid = tagValid[i];
    if (auto view = NodeWire::parseAudioPacket(out[i].bytes)) out[i].view = *view;
  }
  return out;
}

void LoopbackStreamNode::run(UdpSocket& socket, bool audio) {
  std::array<uint8_t, 2048> buf{};
  UdpPacketInfo::WallLeadKeeper lead;
  NodeRecord::Cipher cipher;
  while (!stop_) {
    if (audio) waits_.fetch_add(1);
    pollfd waiting{socket.fd(), POLLIN, 0};
    if (::poll(&waiting, 1, 20) <= 0) continue;
    const auto received = UdpPacketInfo::receiveNow(socket.fd(), buf, lead);
    if (!received) continue;
    const UdpAddress from = UdpAddress::fromSockaddr(received->from);
    const double arrival = received->arrivalHostNs ? double(received->arrivalHostNs) / 1000.0 : hostUs();
    const std::span<const uint8_t> bytes(buf.data(), received->length);
    std::optional<NetNodeSign::Key> current;
    std::string statusLine;
    {
      std::lock_guard g(mutex_);
      current = key_;
      statusLine = config_.statusLine;
    }
    const NetNodeSign::Key* key = current ? &*current : nullptr;
    if (config_.longTermKey && answerSession(socket, bytes, from, statusLine)) continue;
    std::optional<NetNodeSign::Key> replyKey;
    {
      std::lock_guard g(mutex_);
      replyKey = replyKey_ ? replyKey_ : key_;
    }
    auto note = [&](char kind) {
      std::lock_guard g(mutex_);
      order_.push_back({kind, received->tos, from.port, arrival});
    };
    if (bytes.size() == 4 && std::equal(bytes.begin(), bytes.end(), "STAT")) {
      note('S');
      if (!statusLine.empty())
        socket.sendTo(from, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(statusLine.data()),
                                                      statusLine.size()));
      continue;
    }
    if (key && bytes.size() == NodeSession::kTimsBytes && std::equal(bytes.begin(), bytes.begin() + 4, "TIMS")) {
      // A session's sealed request: opened under the keys the node holds, answered sealed.
      note('T');
      timeRequests_ += 1;
      const auto keys = keysNamedBy(bytes, *key, replyKey ? *replyKey : *key);
      const auto req = keys ? NodeSession::openRequest("TIMS", bytes, *keys) : std::nullopt;
      if (!config_.answerTime || !req) continue;
      timeReplies_.fetch_add(1);
      const uint64_t at = uint64_t(nodeTimeUs(arrival));
      std::array<uint8_t, NodeSession::kTimrBytes> out{};
      const std::size_t len = NodeSession::writeTimr(out, req->t0, at, uint64_t(nodeTimeUs(hostUs())), config_.playoutUs,
                                                     req->count, *keys, cipher);
      socket.sendTo(from, std::span<const uint8_t>(out.data(), len));
      continue;
    }
    if (auto req = NodeWire::parseTimeRequest(bytes, key)) {
      note('T');
      timeRequests_ += 1;
      if (!config_.answerTime || (req->isSigned && !req->tagValid)) continue;
      NodeWire::TimeReply reply;
      reply.t0Us = req->t0Us;
      reply.recvUs = uint64_t(nodeTimeUs(arrival));
      if (config_.holdReplyUs > 0) {
        const double until = hostUs() + double(config_.holdReplyUs);
        while (hostUs() < until) std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
      const int replyIndex = timeReplies_.fetch_add(1);
      const int revealAt = revealAt_.load();
      const bool reveal = revealAt >= 0 && replyIndex >= revealAt && replyIndex < revealAt + revealCount_.load();
      reply.sendUs = config_.holdReplyUs > 0 && !reveal ? reply.recvUs : uint64_t(nodeTimeUs(hostUs()));
      reply.playoutUs = config_.playoutUs;
      std::array<uint8_t, 44> out{};
      const std::size_t len = NodeWire::writeTimr(out, reply, req->isSigned && replyKey ? &*replyKey : nullptr);
      socket.sendTo(from, std::span<const uint8_t>(out.data(), len));
      continue;
    }
    // A keyed node opens the sealed record (its record key drawn from the session key as the
    // session draws it, named by the record's sid) and keeps the plain packet.
    std::vector<uint8_t> opened;
    std::span<const uint8_t> packet = bytes;
    bool valid = false;
    const bool audioKind = bytes.size() >= 4 && (std::equal(bytes.begin(), bytes.begin() + 4, "TWK2") ||
                                                 std::equal(bytes.begin(), bytes.begin() + 4, "TWK3"));
    if (key && audioKind) {
      if (const auto names = NodeRecord::namesOf(bytes)) {
        NodeRecord::Key recordKey = NodeSession::keysFrom(key->bytes(), key->bytes(), NodeSession::Id{}).sealToNode;
        recordKey.sid = names->sid;
        opened.assign(bytes.begin(), bytes.end());
        if (const auto len = cipher.open(opened, recordKey)) {
          opened.resize(*len);
          packet = opened;
          valid = true;
        }
      }
    }
    auto view = NodeWire::parseAudioPacket(packet);
    if (view) note('A');
    if (view && config_.onPlay) {
      std::array<float, NodeWire::kFramesPerPacket> lane{};
      for (int f = 0; f < NodeWire::kFramesPerPacket; ++f) lane[size_t(f)] = view->sampleAsFloat(f, 0);
      const double playsAt = view->timed() ? double(view->playoutUs) - config_.offsetUs : arrival + double(config_.playoutUs);
      config_.onPlay(playsAt, lane.data(), NodeWire::kFramesPerPacket);
    }
    std::lock_guard g(mutex_);
    raw_.emplace_back(packet.begin(), packet.end());
    arrivals_.push_back(arrival);
    tagValid_.push_back(valid);
  }
}

std::optional<NodeSession::Keys> LoopbackStreamNode::keysNamedBy(std::span<const uint8_t> record,
                                                                 const NetNodeSign::Key& toNode,
                                                                 const NetNodeSign::Key& toHost) {
  // The node holds the session's two keys but not its id: the record names the session.
  const auto names = NodeRecord::namesOf(record);
  if (!names) return std::nullopt;
  NodeSession::Id id{};
  std::memcpy(id.data(), names->sid.data(), names->sid.size());
  auto keys = NodeSession::keysFrom(toNode.bytes(), toHost.bytes(), id);
  keys.sealToNode.sid = keys.sealToHost.sid = names->sid;
  return keys;
}

bool LoopbackStreamNode::answerSession(UdpSocket& socket, std::span<const uint8_t> bytes, const UdpAddress& from,
                                       const std::string& statusLine) {
  if (NodeSession::kindOf(bytes) == NodeSession::Kind::init) {
    // The node's side of the run handshake, with the statics its key derives (a pairing that
    // kept none): the session it makes tags what it takes from then on.
    const auto statics = *NodeSession::derivedStatics(*config_.longTermKey, false);
    if (!NodeSession::mac1Holds(bytes, statics.own.publicKey)) return true;
    const auto accepted = NodeSession::accept(bytes, *config_.longTermKey, statics);
    if (!accepted || accepted->stamp <= newestStamp_) return true;
    newestStamp_ = accepted->stamp;
    {
      std::lock_guard g(mutex_);
      key_ = accepted->keys.toNode;
      replyKey_ = accepted->keys.toHost;
    }
    socket.sendTo(from, accepted->reply);
    return true;
  }
  std::optional<NetNodeSign::Key> toNode, toHost;
  {
    std::lock_guard g(mutex_);
    toNode = key_;
    toHost = replyKey_;
  }
  if (!toNode || !toHost) return false;
  const auto keys = keysNamedBy(bytes, *toNode, *toHost);
  const auto request = keys ? NodeSession::openRequest("STAS", bytes, *keys) : std::nullopt;
  if (!request) return false;
  const std::string answer = NodeSession::statusAnswer(statusLine, request->count, *keys);
  socket.sendTo(from, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
  return true;
}
