/*
 * Turns captured or generated samples into numbered datagrams and sends them over UDP. A producer,
 * either the audio device callback or the tone thread, pushes stereo frames into a ring, and the
 * sender thread takes them out in blocks of 480, packs them, seals them if asked and sends them.
 * Two ever-growing frame counters are all that the two sides share about the ring. Call make
 * first, then start; stop ends the producer and the sender.
 */
#include "nodeprog/NodeReturnAudio.hpp"

#include <pthread.h>

#include <chrono>
#include <cmath>

#include "platform/Log.hpp"

// The audio callback touches these counters, and an atomic built on a lock could make it wait for
// the sender thread.
static_assert(std::atomic<uint64_t>::is_always_lock_free);

std::unique_ptr<NodeReturnAudio> NodeReturnAudio::make(const Config& config, std::string* error) {
  std::unique_ptr<NodeReturnAudio> r(new NodeReturnAudio());
  r->config_ = config;
  auto socket = UdpSocket::open(error);
  if (!socket) return nullptr;
  r->socket_ = std::move(*socket);
  // A tone needs no device, so audio_ stays null; start branches on the same condition and never
  // uses it then.
  if (config.toneHz > 0) return r;
  r->audio_ = sharedAudioSystem();
  std::optional<AudioDeviceId> device =
      config.inputUID.empty() ? r->audio_->defaultInputDevice() : r->audio_->deviceForUID(config.inputUID);
  if (!device) {
    *error = config.inputUID.empty() ? std::string("there is no default input for the return audio")
                                     : "the return input " + config.inputUID + " does not exist";
    return nullptr;
  }
  r->device_ = *device;
  return r;
}

NodeReturnAudio::~NodeReturnAudio() { stop(); }

int16_t NodeReturnAudio::toSample(float x) {
  if (std::isnan(x)) return 0;
  // Rounds before clipping: 1.0 gives 32768 and is cut to 32767, while -1.0 gives exactly -32768
  // and fits.
  float scaled = std::nearbyint(x * 32768.f);
  if (scaled < -32768.f) return -32768;
  if (scaled > 32767.f) return 32767;
  return int16_t(scaled);
}

std::size_t NodeReturnAudio::pack(uint32_t sequence, bool restart, std::span<const int16_t> frames, uint8_t* out) {
  // The span counts samples, two per frame: 960 samples make n = 480, written below as the bytes
  // E0 01, and a datagram of 12 + 1920 = 1932 bytes.
  const std::size_t n = frames.size() / 2;
  out[0] = 'T', out[1] = 'W', out[2] = 'K', out[3] = 'T';
  for (int i = 0; i < 4; ++i) out[4 + i] = uint8_t(sequence >> (8 * i));
  out[8] = uint8_t(n);
  out[9] = uint8_t(n >> 8);
  out[10] = 2;
  out[11] = restart ? 1 : 0;
  for (std::size_t i = 0; i < 2 * n; ++i) {
    auto s = uint16_t(frames[i]);
    out[kHeaderBytes + 2 * i] = uint8_t(s);
    out[kHeaderBytes + 2 * i + 1] = uint8_t(s >> 8);
  }
  return kHeaderBytes + 4 * n;
}

std::size_t NodeReturnAudio::packSealed(uint32_t sequence, bool restart, std::span<const int16_t> frames,
                                        const NodeRecord::Key& key, uint64_t counter, NodeRecord::Cipher& cipher,
                                        std::span<uint8_t> out) {
  // Checked before anything is written, since pack itself has no bound on out.
  if (out.size() < NodeRecord::sealedBytes(kHeaderBytes + 2 * frames.size())) return 0;
  const std::size_t len = pack(sequence, restart, frames, out.data());
  return cipher.seal(out, len, key, counter);
}

bool NodeReturnAudio::push(int16_t left, int16_t right) {
  uint64_t w = written_.load(std::memory_order_relaxed);
  // The counters never wrap to the ring size, so their difference is the fill level. The acquire
  // pairs with the sender's release: a slot is overwritten only after its old frame was copied
  // out.
  if (w - read_.load(std::memory_order_acquire) >= kRingFrames) return false;
  std::size_t at = std::size_t(w % kRingFrames) * 2;
  ring_[at] = left;
  ring_[at + 1] = right;
  // Published after both samples are stored, so the sender never sees a frame half written.
  written_.store(w + 1, std::memory_order_release);
  return true;
}

bool NodeReturnAudio::start(std::string* error) {
  if (started_) return true;
  stop_ = false;
  if (config_.toneHz > 0) {
    tone_ = std::thread([this] { toneLoop(); });
  } else {
    // The IO callback converts and hands over; it never sends.
    AudioProcessCallback callback = [this](const AudioBufferListView& input, const AudioBufferListView&,
                                      const AudioProcessTimes&) {
      if (input.count == 0 || !input[0].data) return;
      const AudioBuffer& first = input[0];
      const uint32_t frames = first.frames();
      const float* right = input.count > 1 && input[1].data ? input[1].data : nullptr;
      const uint32_t rightStride = right ? input[1].numberChannels : 0;
      for (uint32_t f = 0; f < frames; ++f) {
        float l = first.data[std::size_t(f) * first.numberChannels];
        // Right comes from the second interleaved channel, else from a second buffer, else a mono
        // input is doubled.
        float r = first.numberChannels > 1 ? first.data[std::size_t(f) * first.numberChannels + 1]
                  : right                  ? right[std::size_t(f) * rightStride]
                                           : l;
        if (!push(toSample(l), toSample(r))) return;  // full: the rest of the block is dropped
      }
    };
    AudioStatus status = audio_->createProcess(device_, std::move(callback), &proc_);
    if (status == AudioError::ok) status = audio_->startProcess(device_, proc_);
    if (status != AudioError::ok) {
      // The handle may exist although starting it failed. No thread runs yet at this point, so
      // nothing needs joining.
      if (proc_) audio_->destroyProcess(device_, proc_);
      proc_ = 0;
      *error = "the return input cannot start: " + audioStatusText(status);
      return false;
    }
  }
  sender_ = std::thread([this] { sendLoop(); });
  started_ = true;
  return true;
}

void NodeReturnAudio::stop() {
  if (!started_) return;
  // Cleared first, so a second call, such as the destructor's after an explicit stop, does
  // nothing.
  started_ = false;
  if (proc_) audio_->destroyProcess(device_, proc_);
  proc_ = 0;
  stop_ = true;
  if (tone_.joinable()) tone_.join();
  if (sender_.joinable()) sender_.join();
}

void NodeReturnAudio::toneLoop() {
  pthread_setname_np(pthread_self(), "node.return.ton");
  auto next = std::chrono::steady_clock::now();
  const double step = 2 * M_PI * config_.toneHz / kSampleRate;
  uint64_t frame = 0;
  while (!stop_.load()) {
    for (int i = 0; i < kFramesPerDatagram; ++i, ++frame) {
      // The frame index runs on across blocks, so the sine has no phase jump between datagrams.
      int16_t s = toSample(0.5f * float(std::sin(step * double(frame))));
      push(s, s);
    }
    // Advances a fixed deadline instead of sleeping 10 ms after the work, so delays do not add up
    // and the rate stays at 48000 frames a second.
    next += std::chrono::milliseconds(10);
    std::this_thread::sleep_until(next);
  }
}

void NodeReturnAudio::sendLoop() {
  pthread_setname_np(pthread_self(), "node.return");
  std::vector<int16_t> frames(2 * kFramesPerDatagram);
  std::vector<uint8_t> datagram(NodeRecord::sealedBytes(kDatagramBytes));
  uint32_t sequence = 0;
  bool restart = true;
  uint64_t counter = 0;  // a record's counter, once per key: the sessions' keys are each new
  while (!stop_.load()) {
    uint64_t r = read_.load(std::memory_order_relaxed);
    if (written_.load(std::memory_order_acquire) - r < uint64_t(kFramesPerDatagram)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    for (int i = 0; i < kFramesPerDatagram; ++i) {
      std::size_t at = std::size_t((r + uint64_t(i)) % kRingFrames) * 2;
      frames[2 * std::size_t(i)] = ring_[at];
      frames[2 * std::size_t(i) + 1] = ring_[at + 1];
    }
    // Frees the slots only after the copy, and before sealing, so the ring keeps draining even
    // while datagrams are held back.
    read_.store(r + kFramesPerDatagram, std::memory_order_release);
    std::size_t len = 0;
    if (config_.sealing) {
      const auto [keyed, key] = config_.sealing();
      if (keyed && !key) {
        // No session yet: nothing leaves plain from a keyed node. The stream goes on counting,
        // so the host fills the hole with silence.
        ++sequence;
        ++unsealed_;
        continue;
      }
      len = keyed ? packSealed(sequence, restart, frames, *key, ++counter, cipher_, datagram) : 0;
      // A failed seal must skip the send here: with len at 0 the next step would pack the frames
      // plain.
      if (keyed && len == 0) continue;
    }
    if (len == 0) len = pack(sequence, restart, frames, datagram.data());
    socket_.sendTo(config_.to, {datagram.data(), len});  // a lost datagram becomes silence at the host
    ++sequence;
    // Cleared only after a send, so the flag still marks the first datagram to leave if earlier
    // ones were held back.
    restart = false;
    ++sent_;
  }
}
