/*
 * Captures the app's own window, encodes it as H.264 and sends it over UDP to the primary node.
 * start() queues setup() on a utility worker, which resolves the node, opens the socket, picks the
 * window and starts the capture. Frames then pass through onFrame() on the capture queue and
 * ship() to the send queue, where they are sealed if needed, cut up and paced. lock_ guards the
 * run state, socket and address, while the encoder and frame counter belong to the capture queue.
 * A generation number, raised by each effective start(), lets a slow set-up notice that it has
 * been overtaken.
 */
#include "nodes/media/ScreenStreamer.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "model/LifecycleNote.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/SenderLinks.hpp"
#include "nodes/trust/Session.hpp"
#include "platform/WorkPool.hpp"

namespace {
// Takes the place of the 4-byte length in front of each NAL unit.
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
}

ScreenStreamer::ScreenStreamer() : ScreenStreamer(Options{}) {}

ScreenStreamer::ScreenStreamer(Options options)
    : options_(std::move(options)), source_(options_.capture ? options_.capture : defaultWindowCapture()) {
  if (!options_.sleeper) options_.sleeper = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
}

ScreenStreamer::~ScreenStreamer() {
  bool wasCapturing = false;
  {
    std::lock_guard guard(lock_);
    wasCapturing = capturing_;
  }
  // Called with lock_ released, because the capture's stop handler takes the same lock.
  if (wasCapturing) source_->stopCapture();
}

// ---- pure rules ----

ScreenStreamer::Size ScreenStreamer::encodeSize(double width, double height) {
  // Treating a height below 1 as 1 avoids a division by zero.
  double aspect = width / std::max(height, 1.0);
  if (double(kMaxWidth) / aspect > double(kMaxHeight)) {
    return {2 * int(std::trunc(aspect * kMaxHeight / 2)), kMaxHeight};
  }
  // Halving, truncating and doubling keeps the computed side even, as 4:2:0 chroma needs: a fitted
  // height of 675 gives 337.5, then 337, then 674.
  return {kMaxWidth, 2 * int(std::trunc(kMaxWidth / 2 / aspect))};
}

std::optional<CaptureWindow> ScreenStreamer::pickWindow(const std::vector<CaptureWindow>& windows,
                                                        const std::optional<std::string>& appIdentifier) {
  std::optional<CaptureWindow> best;
  for (const auto& w : windows) {
    if (w.ownerIdentifier != appIdentifier) continue;
    if (!(w.width > kMinWindowWidth && w.height > kMinWindowHeight)) continue;
    // Only a strictly larger area replaces the choice, so the first of equal windows wins.
    if (!best || w.width * w.height > best->width * best->height) best = w;
  }
  return best;
}

std::vector<uint8_t> ScreenStreamer::annexB(bool keyFrame, const std::vector<std::vector<uint8_t>>& parameterSets,
                                            std::span<const uint8_t> avcc) {
  std::vector<uint8_t> out;
  // A start code is as long as the length it replaces, so only the parameter sets need extra room.
  out.reserve(avcc.size() + 64);
  // The parameter sets go before every key frame, so a decoder that joins late or lost data can
  // begin at the next one.
  if (keyFrame) {
    for (const auto& set : parameterSets) {
      out.insert(out.end(), kStartCode, kStartCode + 4);
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  std::size_t at = 0;
  // The bytes 0 0 0 2 65 88 become 0 0 0 1 65 88, and at moves on by 6. It never passes the end,
  // so the unsigned subtraction cannot wrap.
  while (avcc.size() - at >= 4) {
    uint32_t length = uint32_t(avcc[at]) << 24 | uint32_t(avcc[at + 1]) << 16 | uint32_t(avcc[at + 2]) << 8 |
                      uint32_t(avcc[at + 3]);
    // A zero length, or one running past the end, stops the conversion; the units already
    // converted are kept.
    if (length == 0 || length > avcc.size() - at - 4) break;
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), avcc.begin() + std::ptrdiff_t(at + 4), avcc.begin() + std::ptrdiff_t(at + 4 + length));
    at += 4 + length;
  }
  return out;
}

void ScreenStreamer::splitDatagrams(std::span<const uint8_t> bytes,
                                    const std::function<void(std::span<const uint8_t>)>& send,
                                    const std::function<void()>& pause) {
  int sent = 0;
  // Cuts by size alone, ignoring NAL boundaries: one byte more than kMaxDatagramBytes makes two
  // datagrams, the second of 1 byte. Empty input sends nothing.
  for (std::size_t at = 0; at < bytes.size(); at += kMaxDatagramBytes) {
    send(bytes.subspan(at, std::min(kMaxDatagramBytes, bytes.size() - at)));
    if (++sent % kDatagramsPerPause == 0) pause();
  }
}

// ---- control ----

void ScreenStreamer::start() {
  uint64_t generation = 0;
  {
    std::lock_guard guard(lock_);
    if (running_) return;
    running_ = true;
    // Marks this run, so a set-up left over from an earlier start can tell that it is stale.
    generation = ++generation_;
    // The queues are kept across restarts, so jobs left by an earlier run still finish before
    // those of the next.
    if (!sendQ_) sendQ_ = std::make_unique<SerialQueue>("twk.screen.send");
    if (!captureQ_) captureQ_ = std::make_unique<SerialQueue>("twk.screen.capture");
  }
  // The streamer must be owned by a shared_ptr, or the weak pointer is empty and set-up never
  // runs. The queued job does not keep the streamer alive.
  std::weak_ptr<ScreenStreamer> weak = weak_from_this();
  WorkPool::utility().async([weak, generation] {
    if (auto self = weak.lock()) self->setup(generation);
  });
}

void ScreenStreamer::stop() {
  bool wasCapturing = false;
  std::shared_ptr<UdpSocket> socket;
  {
    std::lock_guard guard(lock_);
    running_ = false;
    // Clearing the flag in the same step lets only one caller stop the capture, even if stop() is
    // called twice.
    wasCapturing = std::exchange(capturing_, false);
    // Taking the socket out at once means that later frames find none in ship() and are not
    // queued.
    socket = std::move(socket_);
    if (!captureQ_) return;  // never started
  }
  if (wasCapturing) source_->stopCapture();
  // The encoder goes on the capture queue, so a frame being encoded is never cut off.
  std::weak_ptr<ScreenStreamer> weak = weak_from_this();
  captureQ_->async([weak] {
    if (auto self = weak.lock()) self->session_.reset();
  });
  // This socket (not whatever is open when the job runs) closes after the frames queued before.
  if (socket) sendQ_->async([socket]() mutable { socket->close(); });
}

bool ScreenStreamer::running() const {
  std::lock_guard guard(lock_);
  return running_;
}

bool ScreenStreamer::stillWanted(uint64_t generation) const {
  std::lock_guard guard(lock_);
  // running_ alone is not enough: after start (1), stop and start (2) it is true again, yet set-up
  // 1 must give up.
  return running_ && generation_ == generation;
}

ScreenStreamer::Size ScreenStreamer::encodeDimensions() const {
  std::lock_guard guard(lock_);
  return encode_;
}

int64_t ScreenStreamer::frameIndex() const {
  SerialQueue* queue = nullptr;
  {
    std::lock_guard guard(lock_);
    queue = captureQ_.get();
  }
  int64_t index = 0;
  // Waits with lock_ released: a frame on that queue takes the lock in running(), so holding it
  // here would deadlock.
  if (queue) queue->sync([&] { index = frameIndex_; });
  return index;
}

std::optional<uint16_t> ScreenStreamer::socketPort() const {
  std::lock_guard guard(lock_);
  if (!socket_ || !socket_->isOpen()) return std::nullopt;
  auto local = socket_->localAddress();
  if (!local) return std::nullopt;
  return local->port;
}

void ScreenStreamer::fail(uint64_t generation, const std::string& line) {
  LifecycleNote::write(line);
  std::shared_ptr<UdpSocket> socket;
  {
    std::lock_guard guard(lock_);
    // An overtaken set-up still writes its line, but must not stop the newer run or take its
    // socket.
    if (generation_ != generation) return;
    running_ = false;
    socket = std::move(socket_);
  }
  if (socket) sendQ_->async([socket]() mutable { socket->close(); });
}

// ---- set-up (a utility worker) ----

void ScreenStreamer::setup(uint64_t generation) {
  // 1. The primary node's address, with the window-stream port.
  auto uid = NetNode::primaryUID();
  std::optional<UdpAddress> addr;
  if (uid) {
    auto listed = NetNode::entry(*uid);
    // The entry may have gone since primaryUID() read the list. The uid then serves without its
    // prefix: "net:twk-node" gives "twk-node". The min keeps substr from throwing on a uid shorter
    // than 4.
    std::string host = listed ? listed->hostOrIP : uid->substr(std::min<std::size_t>(4, uid->size()));
    addr = NetNodeProbe::resolve(NetNode::hostString(host), kResolvePort);
  }
  if (!addr) return fail(generation, "screen: node resolve failed");
  addr->port = options_.destinationPort;
  if (!options_.sealing) {
    // A keyed node (its key file here) hears its window stream only sealed in its session.
    const std::string node = *uid;
    options_.sealing = [node]() -> std::pair<bool, std::optional<NodeRecord::Key>> {
      // A key file that does not read counts as keyed: nothing goes out plain (fail closed).
      if (NetNode::key(node).kind == NetNode::KeyState::Kind::absent) return {false, std::nullopt};
      const auto telemetry = NetNodeSenderLinks::links().telemetry(node);
      if (!telemetry || !telemetry->session) return {true, std::nullopt};
      return {true, telemetry->session->sealToNode};
    };
  }

  // 2. The socket, marked as background traffic.
  std::string error;
  auto opened = UdpSocket::open(&error);
  if (!opened) return fail(generation, "screen: " + error);
  int tos = kTypeOfService;
  ::setsockopt(opened->fd(), IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  auto socket = std::make_shared<UdpSocket>(std::move(*opened));
  {
    std::lock_guard guard(lock_);
    // Checked in the same hold of the lock that installs the socket, so stop() either finds it or
    // prevents its installation. After this point fail() closes it too.
    if (!running_ || generation_ != generation) return;
    socket_ = socket;
    addr_ = *addr;
  }

  // 3. Our window.
  CaptureContent content = source_->content();
  if (content.error) return fail(generation, "screen: " + *content.error);
  auto window = pickWindow(content.windows, options_.appIdentifier);
  if (!window) {
    return fail(generation,
                "screen: app window not found (" + std::to_string(content.windows.size()) + " windows visible)");
  }

  // 4. The encode size.
  Size size = encodeSize(window->width, window->height);
  {
    std::lock_guard guard(lock_);
    encode_ = size;
  }

  // 5. The capture of that window, frames on the capture queue.
  CaptureConfig config;
  config.width = size.width;
  config.height = size.height;
  std::shared_ptr<H264Encoder> encoder = H264Encoder::open(size.width, size.height);
  // Resolving, listing windows and opening the encoder take time, so a stopped run leaves here
  // before any capture starts.
  if (!stillWanted(generation)) return;
  std::weak_ptr<ScreenStreamer> weak = weak_from_this();
  // The handlers hold weak pointers: the streamer owns the source, and strong ones could keep both
  // alive for good.
  auto startError = source_->startCapture(
      window->id, config, *captureQ_,
      [weak](const CaptureFrame& frame) {
        if (auto self = weak.lock()) self->onFrame(frame);
      },
      [weak](const std::string&) {
        if (auto self = weak.lock()) self->onCaptureStopped();
      });
  if (startError) return fail(generation, "screen: " + *startError);
  {
    std::unique_lock guard(lock_);
    if (!running_ || generation_ != generation) {
      // stop() came while the capture started: it found nothing to stop, so stop it here.
      guard.unlock();
      source_->stopCapture();
      return;
    }
    capturing_ = true;
  }

  // 6. The encoder, handed to the capture queue; then the note.
  captureQ_->async([weak, encoder] {
    if (auto self = weak.lock()) self->session_ = encoder;
  });
  LifecycleNote::write("screen: capturing " + std::to_string(size.width) + "x" + std::to_string(size.height));
}

// ---- frames (capture queue) ----

void ScreenStreamer::onCaptureStopped() {
  std::lock_guard guard(lock_);
  // The capture has ended by itself, so a later stop() need not stop the source, and start() can
  // run again.
  running_ = false;
  capturing_ = false;
}

void ScreenStreamer::onFrame(const CaptureFrame& frame) {
  if (frame.kind != CaptureFrame::Kind::screen || !running() || !frame.pixels || !session_) return;
  // The buffer must hold every row before the conversion reads it: a stride of 256 and 10 rows
  // need 2560 bytes.
  if (frame.pixels->size() < std::size_t(frame.stride) * std::size_t(std::max(frame.height, 0))) return;
  if (!I420::fromBGRA(frame.pixels->data(), frame.width, frame.height, frame.stride, picture_)) return;
  auto encoded = session_->encode(picture_, frameIndex_);
  // Advances even when the encoder returns nothing, so no index is given to it twice. Frames
  // dropped above do not count.
  frameIndex_ += 1;
  if (encoded) ship(*encoded, session_->parameterSets());
}

void ScreenStreamer::ship(const H264Encoder::Frame& frame, const std::vector<std::vector<uint8_t>>& parameterSets) {
  // Shared ownership keeps the bytes alive until the send job has run, after this call has
  // returned.
  auto bytes = std::make_shared<std::vector<uint8_t>>(annexB(frame.keyFrame, parameterSets, frame.avcc));
  if (bytes->empty()) return;
  // The socket open now: a stop() after this frame closes it on the send queue after the frame.
  std::shared_ptr<UdpSocket> socket;
  UdpAddress to;
  {
    std::lock_guard guard(lock_);
    // Socket and address are copied in one hold of the lock, so they come from the same set-up.
    socket = socket_;
    to = addr_;
  }
  if (!socket) return;
  Sleeper sleeper = options_.sleeper;
  auto onShipped = options_.onShipped;
  auto sealing = options_.sealing;
  // The job captures copies and not this, so it does not depend on the streamer's members when it
  // runs.
  sendQ_->async([socket, to, bytes, sleeper, onShipped, sealing] {
    if (!socket->isOpen()) return;
    // Asked once per frame, at sending time, so a session made during the stream is picked up.
    // False sends plain, true with a key seals, and true without one drops the frame.
    const auto sealed = sealing ? sealing() : std::pair<bool, std::optional<NodeRecord::Key>>{false, {}};
    const bool keyed = sealed.first;
    const std::optional<NodeRecord::Key>& key = sealed.second;
    if (keyed && !key) return;  // a keyed node without its session yet: it would refuse the frame
    // Receives the whole frame before sealing and splitting; dropped frames are not reported.
    if (onShipped) onShipped(*bytes);
    static thread_local NodeRecord::Cipher cipher;
    std::vector<uint8_t> record;
    // Send errors are ignored: a lost datagram costs the node a damaged frame at most.
    splitDatagrams(
        *bytes,
        [&](std::span<const uint8_t> chunk) {
          // Each chunk is sealed as its own record with a fresh count, not the frame as a whole.
          // An empty result sends nothing for that chunk.
          const auto datagram =
              key ? NodeRecord::sealPayload(NodeRecord::kWindowStreamKind, chunk, *key, NodeSession::nextCount(),
                                            cipher, record)
                  : chunk;
          if (!datagram.empty()) socket->sendTo(to, datagram);
        },
        [&] { sleeper(kPause); });
  });
}
