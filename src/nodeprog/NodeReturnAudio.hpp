#pragma once
// NodeReturnAudio: return audio from the node to the host. What the node's input hears (a
// film's soundtrack, say) goes back to the host's return-audio port as "TWKT" datagrams: 480
// frames (10 ms at 48 kHz) of 16-bit stereo, clipped, the sequence +1 per datagram and the
// restart flag on the first datagram of a run. All integers little-endian:
//   "TWKT" | sequence u32 | frame count u16 | channels u8 (2) | flags u8 (bit 0 restart) | frames
//
// A keyed node seals every datagram as a record of its newest host session (NodeRecord: the
// datagram encrypted in place after its kind, then sid, counter and tag, under the session's
// node-to-host record key), so the host takes return audio by the key alone, never by an
// address; a keyed node that holds no session yet sends nothing. The seal is in place in the
// sender's own buffer and allocates nothing.
//
// The input's IO callback only converts and hands frames over through a single-producer,
// single-consumer ring; the sender thread "node.return" cuts and sends the datagrams, so the
// IO thread never touches the socket. The test option --return-tone feeds a tone through the
// same hand-over in place of the input.
//
// make/start/stop on the main thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "nodes/trust/Record.hpp"
#include "platform/UdpSocket.hpp"
#include "platform/audio/AudioSystem.hpp"

class NodeReturnAudio {
 public:
  static constexpr int kFramesPerDatagram = 480;
  static constexpr std::size_t kHeaderBytes = 12;
  static constexpr std::size_t kDatagramBytes = kHeaderBytes + 4 * kFramesPerDatagram;
  static constexpr double kSampleRate = 48000;
  // The hand-over holds about 0.68 s; frames that do not fit are dropped.
  static constexpr uint32_t kRingFrames = 32768;

  struct Config {
    UdpAddress to;
    std::string inputUID;  // empty: the default input
    double toneHz = 0;     // > 0: a tone in place of the input
    // Whether the node is keyed, and the key to seal under (asked per datagram on the sender
    // thread); empty: an unkeyed node, datagrams go plain.
    std::function<std::pair<bool, std::optional<NodeRecord::Key>>()> sealing;
  };

  static std::unique_ptr<NodeReturnAudio> make(const Config& config, std::string* error);
  ~NodeReturnAudio();

  bool start(std::string* error);
  void stop();

  // Writes one datagram of n frames (interleaved left/right) into out (room for 12 + 4n bytes)
  // and returns its length.
  static std::size_t pack(uint32_t sequence, bool restart, std::span<const int16_t> frames, uint8_t* out);
  // The same sealed in place under key with counter (out holds NodeRecord::sealedBytes of the
  // plain datagram); its length, 0 when the seal failed. Allocation-free.
  static std::size_t packSealed(uint32_t sequence, bool restart, std::span<const int16_t> frames,
                                const NodeRecord::Key& key, uint64_t counter, NodeRecord::Cipher& cipher,
                                std::span<uint8_t> out);
  // A float sample as 16 bits, clipped to -32768...32767 (NaN is silence).
  static int16_t toSample(float x);

  int64_t sent() const { return sent_.load(); }
  // Datagrams a keyed node held back for want of a session.
  int64_t unsealed() const { return unsealed_.load(); }

 private:
  NodeReturnAudio() = default;
  // Producer side (the IO thread or the tone thread): false when the ring is full.
  bool push(int16_t left, int16_t right);
  void sendLoop();
  void toneLoop();

  Config config_;
  UdpSocket socket_;
  std::shared_ptr<AudioSystem> audio_;
  AudioDeviceId device_ = 0;
  AudioProcessHandle proc_ = 0;
  std::vector<int16_t> ring_ = std::vector<int16_t>(2 * kRingFrames);
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> read_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> unsealed_{0};
  NodeRecord::Cipher cipher_;  // the sender thread's
  std::thread sender_;
  std::thread tone_;
  bool started_ = false;
};
