/*
 * Takes 16-bit stereo datagrams on a detached thread, checks their sender and plays them into an
 * audio device through a ring. The receiver thread writes the ring and an audio callback drains
 * it; the two meet only at the ring's lock. The first accepted datagram of a stream posts the
 * building of the playback to the main loop, and a long enough silence posts its removal. A worker
 * rebuilds the list of senders and keys and swaps it in whole, so each datagram is judged against
 * one consistent snapshot.
 */
#include "nodes/send/TheaterReturn.hpp"

#include <algorithm>
#include <thread>

#include "model/TapPreference.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/HostClock.hpp"
#include "platform/MainLoop.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/WorkPool.hpp"

namespace {

constexpr uint8_t kMagic[4] = {'T', 'W', 'K', 'T'};

// Each byte is widened before its shift: a byte of 0x80 or more shifted by 24 would not fit an
// int.
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
// The cast to int16_t brings the sign back: bytes 00 80 read as 32768, become -32768 and give
// -1.0.
float sample(const uint8_t* p) { return float(int16_t(le16(p))) / 32768.f; }

double monotonicSeconds() { return HostClock::toSeconds(HostClock::now()); }

// Points at channel `index` counted across all buffers of an interleaved list; null when the
// list has fewer channels.
float* channelStart(const AudioBufferListView& list, uint32_t index, uint32_t* stride) {
  for (uint32_t b = 0; b < list.count; ++b) {
    const AudioBuffer& buffer = list[b];
    // The index counts down past each buffer's channels. With two mono buffers, channel 1 becomes
    // index 0 of the second, stride 1; with one stereo buffer it is data + 1, stride 2.
    if (index < buffer.numberChannels) {
      *stride = buffer.numberChannels;
      return buffer.data ? buffer.data + index : nullptr;
    }
    index -= buffer.numberChannels;
  }
  return nullptr;
}

}  // namespace

TheaterReturn::TheaterReturn() : TheaterReturn(Options{}) {}

TheaterReturn::TheaterReturn(Options options)
    : options_(std::move(options)), ring_(std::make_shared<Ring>()), sources_(std::make_shared<Sources>()) {}

TheaterReturn::~TheaterReturn() {
  // The receiver is going: its playback must not outlive it. The main-loop jobs hold the
  // receiver while they run, so none runs now.
  if (engine_) teardownEngine();
}

void TheaterReturn::setOnStream(std::function<void(bool)> onStream) { onStream_ = std::move(onStream); }

std::optional<uint16_t> TheaterReturn::boundPort() const {
  int port = boundPort_.load();
  if (port < 0) return std::nullopt;
  return uint16_t(port);
}

void TheaterReturn::start() {
  std::lock_guard guard(startMutex_);
  if (threadMade_) return;
  // Set before the bind, so a start that fails is not tried again by a later call.
  threadMade_ = true;
  uint64_t gen = ++generation_;
  refreshInFlight_ = false;
  auto socket = UdpSocket::bound(UdpAddress{0, options_.listenPort});
  // No socket or no bind: the receiver stays silent for good.
  if (!socket || !socket->setReceiveTimeout(kReceiveTimeoutMicros)) return;
  if (auto local = socket->localAddress()) boundPort_ = local->port;
  std::weak_ptr<TheaterReturn> weak = weak_from_this();
  // Nothing joins this thread, so loop has to find out by itself, through the weak reference, that
  // the receiver is gone.
  std::thread(loop, std::move(weak), gen, std::move(*socket)).detach();
}

void TheaterReturn::loop(std::weak_ptr<TheaterReturn> weak, uint64_t gen, UdpSocket socket) {
  setCurrentThreadName("twk.theater.return");
  std::vector<uint8_t> buffer(kReceiveBufferBytes);
  {
    auto self = weak.lock();
    if (!self) return;
    self->maybeRefreshSources(monotonicSeconds());
  }
  for (;;) {
    // Never hold the receiver across the blocking receive: a released receiver ends the
    // thread at the next time-out.
    UdpAddress from;
    auto got = socket.receive(buffer, &from);
    auto self = weak.lock();
    if (!self) return;
    double now = monotonicSeconds();
    if (got) self->onDatagram(std::span<const uint8_t>(buffer.data(), *got), from, now);
    else self->onReceiveTimeout(now);
    if (self->generation_.load() != gen) {
      self->postToMain(&TheaterReturn::teardownEngine);
      return;
    }
  }
}

std::optional<std::size_t> TheaterReturn::openRecord(std::span<const uint8_t> bytes, const Sources& sources) {
  const auto names = NodeRecord::namesOf(bytes);
  if (!names || bytes.size() > opened_.size()) return std::nullopt;
  const auto key = std::find_if(sources.keys.begin(), sources.keys.end(),
                                [&](const NodeRecord::Key& k) { return k.sid == names->sid; });
  if (key == sources.keys.end()) return std::nullopt;
  // The counter is checked before the open when the session has a window (a replay costs no
  // decryption), and taken after it. A window is given to a session only once its record opened:
  // forged records naming other sessions never take a real one's place.
  Window* w = windowOf(names->sid);
  if (w && !w->window.fresh(names->counter)) return std::nullopt;
  // The cipher opens in place, so it works on a copy and the caller's bytes stay as they came. The
  // plain datagram remains in opened_ until the next record overwrites it.
  std::copy(bytes.begin(), bytes.end(), opened_.begin());
  const auto len = cipher_.open(std::span<uint8_t>(opened_.data(), bytes.size()), *key);
  if (!len) return std::nullopt;
  if (!w) w = newWindow(names->sid, sources);
  w->lastUse = ++uses_;
  if (!w->window.take(names->counter)) return std::nullopt;
  return len;
}

TheaterReturn::Window* TheaterReturn::windowOf(const NodeRecord::Sid& sid) {
  for (auto& c : windows_)
    if (c.used && c.sid == sid) return &c;
  return nullptr;
}

TheaterReturn::Window* TheaterReturn::newWindow(const NodeRecord::Sid& sid, const Sources& sources) {
  // A free place, else one of a session no longer held, else the one used longest ago.
  const auto held = [&](const Window& c) {
    return std::any_of(sources.keys.begin(), sources.keys.end(), [&](const NodeRecord::Key& k) { return k.sid == c.sid; });
  };
  Window* w = &windows_[0];
  for (auto& c : windows_) {
    // The search ends at the first place that is unused or whose session was dropped. Only when
    // every place belongs to a held session does w end on the smallest lastUse.
    if (!c.used || !held(c)) {
      w = &c;
      break;
    }
    if (c.lastUse < w->lastUse) w = &c;
  }
  *w = Window{sid, true, 0, {}};
  return w;
}

void TheaterReturn::onDatagram(std::span<const uint8_t> bytes, const UdpAddress& from, double now) {
  // Datagrams ask for the refresh, time-outs do not. It runs on a worker, so the first datagram
  // after a quiet spell may still be judged by the older snapshot.
  maybeRefreshSources(now);
  if (bytes.size() < kHeaderBytes || !std::equal(kMagic, kMagic + 4, bytes.begin())) return;
  std::shared_ptr<const Sources> snapshot;
  {
    std::lock_guard guard(sourcesMutex_);
    snapshot = sources_;
  }
  // A keyed node's record opens under its session; a plain datagram plays only from an unkeyed
  // node's address.
  if (const auto plain = openRecord(bytes, *snapshot)) {
    bytes = std::span<const uint8_t>(opened_.data(), *plain);
  } else if (std::find(snapshot->addresses.begin(), snapshot->addresses.end(), from.ipv4) == snapshot->addresses.end()) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const uint8_t* p = bytes.data();
  uint32_t seq = le32(p + 4);
  int64_t n = le16(p + 8);
  uint8_t channels = p[10];
  uint8_t flags = p[11];
  // The frame count must be covered by the bytes received: n = 480 needs 1920 after the header.
  // The 4096-byte receive buffer thus limits n to (4096 - 12) / 4 = 1021, far below the ring's
  // size, which writeFramesLocked relies on.
  if (channels != 2 || n < 1 || int64_t(bytes.size() - kHeaderBytes) < 4 * n) return;

  // Set before the sequence check, so even a late datagram dropped below keeps the stream alive.
  lastDatagram_ = now;
  bool restart = (flags & 1) != 0;
  auto frames = bytes.subspan(kHeaderBytes, size_t(4 * n));
  bool started = false;
  {
    std::lock_guard guard(ring_->lock);
    // A new stream may begin at any sequence number, so expected_, left from the stream before, is
    // not compared.
    if (!streaming_) {
      ring_->resetLocked();
      started = true;
    } else if (restart) {
      ring_->resetLocked();
    } else if (seq != expected_) {
      // Reading the unsigned difference as signed carries it across the counter's wrap: expected
      // 0xFFFFFFFE and seq 1 give 3, not a huge gap.
      int32_t d = int32_t(seq - expected_);
      if (d < 0) return;  // late or repeated: dropped, expected unchanged
      // The gap is sized by this datagram's frame count: expecting 10 and getting 12 with n = 480
      // writes 960 silent frames, so the audio keeps its place in time. After a gap above
      // kMaxFilledGap the new frames follow straight on.
      if (d <= kMaxFilledGap) writeSilenceLocked(n * d);
    }
    writeFramesLocked(frames, n);
  }
  expected_ = seq + 1;
  if (started) {
    postToMain(&TheaterReturn::setupEngine);
    streaming_ = true;
    if (onStream_) onStream_(true);
  }
}

void TheaterReturn::writeSilenceLocked(int64_t frames) {
  Ring& r = *ring_;
  // One lap clears every slot, so more writing would gain nothing, yet wr still moves by the full
  // gap. For 63 * 480 = 30240 frames, 16384 slots are zeroed, and the overrun check in
  // writeFramesLocked then pulls rd forward.
  int64_t silence = std::min<int64_t>(frames, kRingFrames);
  for (int64_t i = 0; i < silence; ++i) {
    size_t at = size_t((r.wr + i) % kRingFrames) * 2;
    r.samples[at] = 0.f;
    r.samples[at + 1] = 0.f;
  }
  r.wr += frames;
}

void TheaterReturn::writeFramesLocked(std::span<const uint8_t> frames, int64_t n) {
  Ring& r = *ring_;
  // The counters run on without wrapping and their difference is the fill. With 16000 frames held
  // and 480 arriving, 16480 is over 16384, so rd skips the oldest 8288 and 8192 remain after the
  // write.
  if ((r.wr - r.rd) + n > kRingFrames) r.rd = r.wr + n - kOverrunKeepFrames;
  const uint8_t* p = frames.data();
  for (int64_t i = 0; i < n; ++i) {
    size_t at = size_t((r.wr + i) % kRingFrames) * 2;
    r.samples[at] = sample(p + 4 * i);
    r.samples[at + 1] = sample(p + 4 * i + 2);
  }
  r.wr += n;
  // Ten datagrams of 480 frames reach 4800 and prime the ring; nine, 4320 frames, leave it silent.
  if (!r.primed && r.wr - r.rd > kPrimeAboveFrames) r.primed = true;
}

void TheaterReturn::onReceiveTimeout(double now) {
  // Checked only when a receive brings nothing, so with one-second time-outs a stream that falls
  // quiet ends about 3 to 4 seconds after its last datagram.
  if (streaming_ && now - lastDatagram_ > kStreamEndSeconds) endStream();
}

void TheaterReturn::endStream() {
  postToMain(&TheaterReturn::teardownEngine);
  if (onStream_) onStream_(false);
  streaming_ = false;
}

// ---- source check ----

void TheaterReturn::maybeRefreshSources(double now) {
  if (now - lastRefreshAsked_ < kSourceRefreshSeconds) return;
  // The exchange sets the flag, so it comes after the interval check: set on a call that then
  // returned early, it would have no worker to clear it and would block later refreshes.
  if (refreshInFlight_.exchange(true)) return;
  lastRefreshAsked_ = now;
  std::weak_ptr<TheaterReturn> weak = weak_from_this();
  if (weak.expired()) {
    refreshInFlight_ = false;
    return;
  }
  WorkPool::utility().async([weak] {
    if (auto self = weak.lock()) {
      self->refreshSources();
      self->refreshInFlight_ = false;
    }
  });
}

void TheaterReturn::refreshSources() {
  // Built in full before sourcesMutex_ is taken, because looking up names can be slow and the
  // receiver thread needs that lock to judge a datagram.
  auto fresh = std::make_shared<Sources>();
  auto add = [&](const std::optional<std::string>& dotted) {
    if (!dotted) return;
    if (auto address = UdpAddress::parse(*dotted, 0)) fresh->addresses.push_back(address->ipv4);
  };
  for (const auto& node : NetNode::configuredNodes()) {
    // A key file that does not read counts as keyed: nothing from the node plays plain.
    if (NetNode::key(node.uid).kind != NetNode::KeyState::Kind::absent) {
      std::optional<NodeRecord::Key> key;
      if (options_.sessionKey) {
        key = options_.sessionKey(node.uid);
      } else if (auto probe = NetNodeProbe::existing(node.uid)) {
        if (const auto session = probe->sessionKeys()) key = session->sealToHost;
      }
      // A keyed node without a session adds neither a key nor an address, so its records do not
      // open until a later refresh finds the session.
      if (key) fresh->keys.push_back(*key);
      continue;
    }
    if (auto address = NetNodeProbe::resolve(NetNode::hostString(node.hostOrIP), node.port))
      fresh->addresses.push_back(address->ipv4);
    if (auto probe = NetNodeProbe::existing(node.uid)) {
      auto map = probe->interfaceMap();
      add(map.eth);
      add(map.wlan);
    }
  }
  std::lock_guard guard(sourcesMutex_);
  sources_ = std::move(fresh);
}

// ---- playback ----

void TheaterReturn::Ring::render(uint32_t k, float* left, float* right) {
  std::lock_guard guard(lock);
  for (uint32_t i = 0; i < k; ++i) {
    float l = 0.f, r = 0.f;
    // Once rd meets wr, the rest of the block is silent, and so are later blocks until
    // writeFramesLocked primes the ring again: one pause instead of a break at every datagram.
    if (primed && rd < wr) {
      size_t at = size_t(rd % kRingFrames) * 2;
      l = samples[at];
      r = samples[at + 1];
      ++rd;
    } else if (primed) {
      primed = false;  // underrun: wait for a full prime again
    }
    left[i] = l;
    right[i] = r;
  }
}

void TheaterReturn::render(uint32_t k, const AudioBufferListView& out) {
  if (out.count < 2 || !out[0].data || !out[1].data) return;
  k = std::min({k, out[0].sampleCount(), out[1].sampleCount()});
  ring_->render(k, out[0].data, out[1].data);
}

int64_t TheaterReturn::fillFrames() const {
  return ring_->lock.withLock([&] { return ring_->wr - ring_->rd; });
}

bool TheaterReturn::primed() const {
  return ring_->lock.withLock([&] { return ring_->primed; });
}

MainLoop& TheaterReturn::mainLoop() const { return options_.mainLoop ? *options_.mainLoop : MainLoop::main(); }

std::shared_ptr<AudioSystem> TheaterReturn::audio() const {
  return options_.audio ? options_.audio : sharedAudioSystem();
}

void TheaterReturn::postToMain(void (TheaterReturn::*step)()) {
  std::weak_ptr<TheaterReturn> weak = weak_from_this();
  if (weak.expired()) return;
  // The job holds the receiver weakly, so a step still waiting when the receiver is released does
  // nothing.
  mainLoop().post([weak, step] {
    if (auto self = weak.lock()) ((*self).*step)();
  });
}

std::optional<AudioDeviceId> TheaterReturn::blackHoleDevice() const {
  auto system = audio();
  if (!system) return std::nullopt;
  std::vector<AudioDeviceId> ids = system->deviceIDs();
  std::vector<TapPreference::Candidate> candidates;
  std::vector<AudioDeviceId> listed;
  for (AudioDeviceId id : ids) {
    auto info = system->deviceInfo(id);
    // One device without details ends the whole search, and setupEngine then builds nothing for
    // this stream.
    if (!info) return std::nullopt;
    candidates.push_back({info->uid, info->name, info->isAggregate(), true});
    listed.push_back(id);
  }
  auto picked = TapPreference::pick(candidates);
  if (!picked) return std::nullopt;
  // The pick is an index into candidates; listed was filled in step with it, so the same index
  // gives the device.
  return listed[*picked];
}

void TheaterReturn::setupEngine() {
  if (engine_) return;
  auto system = audio();
  auto tap = blackHoleDevice();
  if (!system || !tap) return;
  // Two mono scratch buffers made here, so the IO callback never allocates; the stereo result
  // goes to the tap's first two output channels.
  struct Scratch {
    std::vector<float> left = std::vector<float>(kScratchFrames);
    std::vector<float> right = std::vector<float>(kScratchFrames);
  };
  auto scratch = std::make_shared<Scratch>();
  std::shared_ptr<Ring> ring = ring_;
  AudioProcessCallback callback = [ring, scratch](const AudioBufferListView&, const AudioBufferListView& output,
                                             const AudioProcessTimes&) {
    uint32_t leftStride = 0, rightStride = 0;
    float* left = channelStart(output, 0, &leftStride);
    float* right = channelStart(output, 1, &rightStride);
    if (!left || !right) return;
    uint32_t frames = output[0].frames();
    // A device block larger than the scratch buffers goes through in pieces: 2500 frames are
    // rendered as 1024, 1024 and 452.
    for (uint32_t done = 0; done < frames;) {
      uint32_t k = std::min(kScratchFrames, frames - done);
      ring->render(k, scratch->left.data(), scratch->right.data());
      for (uint32_t i = 0; i < k; ++i) {
        left[size_t(done + i) * leftStride] = scratch->left[i];
        right[size_t(done + i) * rightStride] = scratch->right[i];
      }
      done += k;
    }
  };
  Engine engine{system, *tap, 0};
  if (system->createProcess(*tap, std::move(callback), &engine.proc) != AudioError::ok) return;
  if (system->startProcess(*tap, engine.proc) != AudioError::ok) {
    system->destroyProcess(*tap, engine.proc);
    return;
  }
  // Stored only after both calls succeeded, so a value in engine_ means there is a process to
  // destroy. After a failure it stays empty and the next stream's start tries again.
  engine_ = std::move(engine);
}

void TheaterReturn::teardownEngine() {
  if (!engine_) return;
  // The process is destroyed through the audio system that created it, which engine_ has kept
  // alive.
  engine_->audio->destroyProcess(engine_->device, engine_->proc);
  engine_.reset();
}
