#pragma once
// ScreenStreamer: the window stream to the primary node. In the TV "mirror" mode it captures
// our own main window, encodes it as H.264 and sends the frames as an Annex-B byte stream in
// UDP datagrams of at most 1400 bytes of the stream each to the primary node's window-stream
// port (41104), which decodes and shows them. To a keyed node each datagram is a sealed record
// of the node's session (kind "QWS1", the bytes inside; NodeRecord), the counter the host's
// session counter; nothing goes to a keyed node before it has a session. To an unkeyed node the
// bytes go plain, with no header of their own. Diagnostics go to the lifecycle
// log, each line beginning "screen: "; nothing is shown to the user.
//
// One frame's byte string: for a key frame each parameter set (SPS, PPS) after 00 00 00 01,
// then each NAL unit of the frame after 00 00 00 01.
//
// The constructor opens no socket and starts no thread.
//
// Threads: start(), stop() and running() from any normal thread (the store calls them on the
// main thread). The set-up runs as one job on a utility worker; captured frames are converted
// and encoded on the queue "twk.screen.capture"; sends and the socket's close run on
// "twk.screen.send", so datagrams of consecutive frames never interleave.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nodes/trust/Record.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/UdpSocket.hpp"
#include "platform/video/H264Encoder.hpp"
#include "platform/video/I420Image.hpp"
#include "platform/video/WindowCapture.hpp"

class ScreenStreamer : public std::enable_shared_from_this<ScreenStreamer> {
 public:
  static constexpr uint16_t kDefaultPort = 41104;
  static constexpr uint16_t kResolvePort = 41100;
  static constexpr std::size_t kMaxDatagramBytes = 1400;
  static constexpr int kDatagramsPerPause = 8;
  static constexpr std::chrono::microseconds kPause{400};
  // The background class in the TOS byte (Linux has no per-socket service class).
  static constexpr int kTypeOfService = 0x20;
  static constexpr double kMinWindowWidth = 600;   // a candidate is wider than this
  static constexpr double kMinWindowHeight = 400;  // and taller than this
  static constexpr int kMaxWidth = 1920;
  static constexpr int kMaxHeight = 1080;

  using Sleeper = std::function<void(std::chrono::microseconds)>;

  struct Options {
    // The node's window-stream port.
    uint16_t destinationPort = kDefaultPort;
    // This application's identifier: a window is ours when its owner has this identifier (or
    // both have none).
    std::optional<std::string> appIdentifier;
    // The capture source; none: defaultWindowCapture().
    std::shared_ptr<WindowCapture> capture;
    // The pause between bursts of datagrams; none: a real sleep.
    Sleeper sleeper;
    // Told each frame's byte string on the send queue just before it is sent (tests, tools).
    std::function<void(std::span<const uint8_t>)> onShipped;
    // Whether the node is keyed, and its session's record key when it has one; asked on the
    // send queue for every frame. None: the primary node's, from its key file and the node
    // stream's session.
    std::function<std::pair<bool, std::optional<NodeRecord::Key>>()> sealing;
  };


  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };

  ScreenStreamer();
  explicit ScreenStreamer(Options options);
  virtual ~ScreenStreamer();
  ScreenStreamer(const ScreenStreamer&) = delete;
  ScreenStreamer& operator=(const ScreenStreamer&) = delete;

  // Starts streaming unless already running: the set-up runs off the calling thread. The object
  // must be owned by a shared_ptr.
  virtual void start();
  // Stops the capture, drops the encoder (on the capture queue) and closes the socket (on the
  // send queue, after the frames queued before).
  virtual void stop();
  virtual bool running() const;

  // The capture and encode size of a window: the largest even size within 1920 x 1080 with
  // the window's aspect.
  static Size encodeSize(double width, double height);
  // Our window among the listed ones: owner equal to our identifier (or both none), wider
  // than 600 and taller than 400, the largest by area (the first on a tie).
  static std::optional<CaptureWindow> pickWindow(const std::vector<CaptureWindow>& windows,
                                                 const std::optional<std::string>& appIdentifier);
  // One frame's Annex-B byte string from its AVCC data. The walk stops when fewer than 4 bytes
  // remain, at a zero length, or at a unit that would run past the end.
  static std::vector<uint8_t> annexB(bool keyFrame, const std::vector<std::vector<uint8_t>>& parameterSets,
                                     std::span<const uint8_t> avcc);
  // Cuts bytes into datagrams of at most 1400 bytes, handing each to send and calling pause
  // after every eighth.
  static void splitDatagrams(std::span<const uint8_t> bytes, const std::function<void(std::span<const uint8_t>)>& send,
                             const std::function<void()>& pause);

  // Readers for tests and diagnostics.
  Size encodeDimensions() const;
  int64_t frameIndex() const;
  // The local port of the open socket; none when no socket is open.
  std::optional<uint16_t> socketPort() const;

 private:
  void setup(uint64_t generation);
  bool stillWanted(uint64_t generation) const;
  void fail(uint64_t generation, const std::string& line);
  void onFrame(const CaptureFrame& frame);
  void onCaptureStopped();
  void ship(const H264Encoder::Frame& frame, const std::vector<std::vector<uint8_t>>& parameterSets);

  Options options_;
  std::shared_ptr<WindowCapture> source_;

  mutable std::mutex lock_;
  // Guarded by lock_.
  bool running_ = false;
  uint64_t generation_ = 0;  // moves with every start(): a set-up of an older start gives up
  bool capturing_ = false;
  std::shared_ptr<UdpSocket> socket_;
  UdpAddress addr_;
  Size encode_{kMaxWidth, kMaxHeight};

  // Capture queue only.
  std::shared_ptr<H264Encoder> session_;
  I420Image picture_;
  int64_t frameIndex_ = 0;

  // Made by the first start() (the constructor starts no thread) and kept from then on. Last,
  // so they stop first: their remaining tasks find the streamer gone.
  std::unique_ptr<SerialQueue> sendQ_;
  std::unique_ptr<SerialQueue> captureQ_;
};
