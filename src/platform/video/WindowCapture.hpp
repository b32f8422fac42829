#pragma once
// WindowCapture: the capture source of the window stream: which windows there are, and a
// capture of one of them that delivers BGRA frames on a queue of the caller's choosing. The
// window toolkit supplies the real source (a grab of our own main window); the default source
// lists no window, so a process without a window never streams.
//
// Threads: content(), startCapture() and stopCapture() may be called from any normal thread;
// frames and the stop notice arrive on the handler queue given to startCapture().
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Executor.hpp"

// One window the source can capture; sizes in points.
struct CaptureWindow {
  uint64_t id = 0;
  // The owning application's identifier; none when the owner has none.
  std::optional<std::string> ownerIdentifier;
  double width = 0;
  double height = 0;
};

// What content() found: the windows, or the source's error text.
struct CaptureContent {
  std::vector<CaptureWindow> windows;
  std::optional<std::string> error;
};

// How a capture runs. Frames are BGRA (four bytes a pixel, blue first) of width x height.
struct CaptureConfig {
  int width = 1920;
  int height = 1080;
  double minFrameIntervalSeconds = 1.0 / 24;  // at most 24 frames a second
  bool showsCursor = false;
  int queueDepth = 3;
};

// One delivered frame. Only screen frames carry a picture worth encoding.
struct CaptureFrame {
  enum class Kind { screen, audio, microphone };
  Kind kind = Kind::screen;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
  // The BGRA pixels; none when the frame carries no image.
  std::shared_ptr<const std::vector<uint8_t>> pixels;
};

class WindowCapture {
 public:
  using OnFrame = std::function<void(const CaptureFrame&)>;
  using OnStop = std::function<void(const std::string& error)>;

  virtual ~WindowCapture() = default;

  // The windows that can be captured, or an error text.
  virtual CaptureContent content() = 0;
  // Registers the frame output on handlerQueue and starts capturing the window. None on
  // success; the source's error text when the output cannot be registered or the capture
  // cannot start. onStop runs (on handlerQueue) when the source ends the capture itself.
  virtual std::optional<std::string> startCapture(uint64_t windowId, const CaptureConfig& config,
                                                  Executor& handlerQueue, OnFrame onFrame, OnStop onStop) = 0;
  // Stops the running capture (nothing when none runs). No frame is delivered after it returns,
  // except one already handed to the handler queue.
  virtual void stopCapture() = 0;
};

// The source of a process without a window: it lists no window and starts nothing.
class NoWindowCapture final : public WindowCapture {
 public:
  CaptureContent content() override { return {}; }
  std::optional<std::string> startCapture(uint64_t, const CaptureConfig&, Executor&, OnFrame, OnStop) override {
    return std::string("no window to capture");
  }
  void stopCapture() override {}
};

// The process's capture source: the window toolkit installs its own when a window runs;
// NoWindowCapture until then.
std::shared_ptr<WindowCapture> defaultWindowCapture();
void setDefaultWindowCapture(std::shared_ptr<WindowCapture> source);
