#pragma once
// TheaterReturn: the return-audio receiver. A network node that plays a film sends the film's
// soundtrack back as "TWKT" datagrams (16-bit stereo) to UDP port 41103; the receiver keeps
// them in a ring and, while a stream is live, plays the ring into the system-audio tap, which
// the array already captures as its input. Once started it listens for the life of the
// process (or of the object) and brings the playback up and down with each stream.
//
// Datagram "TWKT" (all integers little-endian): magic "TWKT", sequence (u32, +1 per datagram),
// frame count n (u16, >= 1), channel count (u8, must be 2), flags (u8; bit 0 restart), then
// n frames of interleaved left/right signed 16-bit samples. Bytes beyond 12 + 4n are ignored.
//
// A keyed node (one whose key this computer holds, or whose key file does not read) seals every
// datagram as a record of the session this computer agreed with it (NodeRecord, under the
// session's node-to-host record key): such a record is taken only when it opens under the
// session it names and its counter is new to that session's replay window, whatever its source
// address; anything else that names no such session (a plain datagram, a forged or replayed
// record) is refused and counted (refused()), even from the node's own address. Only an unkeyed
// node is trusted by its address: its plain datagrams are played when their source belongs to
// it (its resolved address or one of its interface-map addresses). A utility worker refreshes
// the snapshot of addresses and session keys at most once a second, so the receiver thread
// never looks a name up.
//
// Threads: the receiver thread "twk.theater.return" calls onDatagram/onReceiveTimeout (tests
// call them directly) and onStream; setupEngine/teardownEngine run on the main loop; render
// runs on the audio system's IO thread (real-time: it takes only the short lock and never
// allocates). setOnStream and start are called from one normal thread before streams arrive.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nodes/trust/Record.hpp"
#include "nodes/trust/Session.hpp"
#include "platform/AudioBufferList.hpp"
#include "platform/UdpSocket.hpp"
#include "platform/UnfairLock.hpp"
#include "platform/audio/AudioSystem.hpp"

class MainLoop;

class TheaterReturn : public std::enable_shared_from_this<TheaterReturn> {
 public:
  static constexpr uint16_t kDefaultPort = 41103;
  static constexpr int64_t kRingFrames = 16384;
  // Playback starts once more than this many frames are buffered (4800 = 100 ms at 48 kHz).
  static constexpr int64_t kPrimeAboveFrames = 4799;
  // An overrun trims the buffer to this many frames.
  static constexpr int64_t kOverrunKeepFrames = 8192;
  static constexpr std::size_t kHeaderBytes = 12;
  static constexpr std::size_t kReceiveBufferBytes = 4096;
  // Sequence gaps filled with silence: 1 to kMaxFilledGap datagrams.
  static constexpr int64_t kMaxFilledGap = 63;
  // A stream ends after more than this many seconds without an accepted datagram.
  static constexpr double kStreamEndSeconds = 3.0;
  static constexpr int64_t kReceiveTimeoutMicros = 1'000'000;
  static constexpr double kSourceRefreshSeconds = 1.0;
  static constexpr double kPlaybackRate = 48000;
  // Frames rendered per pass of the IO callback's scratch buffers.
  static constexpr uint32_t kScratchFrames = 1024;

  struct Options {
    // The listen port; 0 takes any free port (boundPort() reports it).
    uint16_t listenPort = kDefaultPort;
    // The audio system whose tap plays the stream; none: the shared one.
    std::shared_ptr<AudioSystem> audio;
    // Where the playback is built and torn down; none: MainLoop::main().
    MainLoop* mainLoop = nullptr;
    // The node-to-host record key of the session agreed with the node uid; none: the probe's.
    std::function<std::optional<NodeRecord::Key>(const std::string& uid)> sessionKey;
  };

  TheaterReturn();
  explicit TheaterReturn(Options options);
  virtual ~TheaterReturn();
  TheaterReturn(const TheaterReturn&) = delete;
  TheaterReturn& operator=(const TheaterReturn&) = delete;

  // Told true when a stream starts and false when it ends, on the receiver thread.
  virtual void setOnStream(std::function<void(bool)> onStream);
  // Binds the socket and starts the receiver thread; later calls do nothing. The object must be
  // owned by a shared_ptr (the thread holds it weakly). A failed bind leaves the receiver silent.
  virtual void start();
  // The bound port once start() bound it.
  std::optional<uint16_t> boundPort() const;

  // ---- the socket loop's steps (receiver thread; tests call them directly) ----
  // One received datagram from `from`, at `now` (monotonic seconds).
  void onDatagram(std::span<const uint8_t> bytes, const UdpAddress& from, double now);
  // A receive that timed out (or failed), at `now`.
  void onReceiveTimeout(double now);

  // ---- the source check ----
  // Looks up the addresses of every configured node and swaps them in as the snapshot. Runs on
  // a utility worker (tests call it directly).
  void refreshSources();
  // Datagrams refused: a keyed node's not sealed in its session, forged, replayed, or from an
  // address that is no unkeyed node's (receiver thread writes; any thread reads).
  int64_t refused() const { return refused_.load(); }

  // ---- playback ----
  // Renders k frames into a non-interleaved stereo list (buffer 0 left, buffer 1 right); with
  // fewer than two buffers nothing is written. Real-time safe.
  void render(uint32_t k, const AudioBufferListView& out);
  // Main loop: builds the playback on the tap (nothing when it is running or there is no tap).
  void setupEngine();
  // Main loop: stops and drops the playback.
  void teardownEngine();
  // Main loop: whether the playback runs.
  bool enginePlaying() const { return engine_.has_value(); }

  // Readers for tests and diagnostics (any thread).
  bool streaming() const { return streaming_.load(); }
  uint32_t expectedSequence() const { return expected_; }
  int64_t fillFrames() const;
  bool primed() const;

 private:
  // The ring and its counters, shared with the IO callback (which never holds the receiver).
  struct Ring {
    mutable UnfairLock lock;
    std::vector<float> samples;  // 2 x kRingFrames, interleaved left/right
    int64_t wr = 0;
    int64_t rd = 0;
    bool primed = false;
    Ring() : samples(size_t(2 * kRingFrames), 0.f) {}
    void resetLocked() { wr = rd = 0, primed = false; }
    void render(uint32_t k, float* left, float* right);
  };
  struct Engine {
    std::shared_ptr<AudioSystem> audio;
    AudioDeviceId device = 0;
    AudioProcessHandle proc = 0;
  };
  struct Sources {
    std::vector<uint32_t> addresses;    // the unkeyed nodes'
    std::vector<NodeRecord::Key> keys;  // the keyed nodes' sessions
  };
  // A record opened under a keyed node's session and taken by its window: the plain datagram's
  // length in opened_; none otherwise (receiver thread).
  std::optional<std::size_t> openRecord(std::span<const uint8_t> bytes, const Sources& sources);

  static void loop(std::weak_ptr<TheaterReturn> weak, uint64_t gen, UdpSocket socket);
  MainLoop& mainLoop() const;
  std::shared_ptr<AudioSystem> audio() const;
  std::optional<AudioDeviceId> blackHoleDevice() const;
  void postToMain(void (TheaterReturn::*step)());
  // Ring writes, under the ring's lock.
  void writeFramesLocked(std::span<const uint8_t> frames, int64_t n);
  void writeSilenceLocked(int64_t frames);
  void maybeRefreshSources(double now);
  void endStream();

  Options options_;
  std::shared_ptr<Ring> ring_;

  mutable std::mutex startMutex_;
  bool threadMade_ = false;  // guarded by startMutex_
  std::atomic<uint64_t> generation_{0};
  std::atomic<int> boundPort_{-1};
  std::function<void(bool)> onStream_;

  // Receiver-thread state (the socket loop's locals).
  std::atomic<bool> streaming_{false};
  double lastDatagram_ = -1e300;
  std::atomic<uint32_t> expected_{0};
  std::atomic<int64_t> refused_{0};
  NodeRecord::Cipher cipher_;
  std::array<uint8_t, kReceiveBufferBytes> opened_{};
  // A replay window per session whose record opened, one per session key held (a window whose
  // session is no longer held, else the one used longest ago, is replaced only past kWindows).
  struct Window {
    NodeRecord::Sid sid{};
    bool used = false;
    uint64_t lastUse = 0;
    NodeSession::ReplayWindow window;
  };
  static constexpr std::size_t kWindows = 64;
  Window* windowOf(const NodeRecord::Sid& sid);
  Window* newWindow(const NodeRecord::Sid& sid, const Sources& sources);
  std::array<Window, kWindows> windows_{};
  uint64_t uses_ = 0;

  // The source snapshot, swapped whole.
  mutable std::mutex sourcesMutex_;
  std::shared_ptr<const Sources> sources_;
  std::atomic<bool> refreshInFlight_{false};
  double lastRefreshAsked_ = -1e300;  // receiver thread

  // Main loop only.
  std::optional<Engine> engine_;
};
