/*
 * A capture source driven by hand: the code under test starts a capture, then the test pushes
 * frames or an error, which reach the stored handlers as tasks on the queue given at the start.
 * One mutex guards the state that the test's threads and the caller's share.
 */
#include "support/TestWindowCapture.hpp"

#include <chrono>
#include <thread>

void TestWindowCapture::set(std::optional<std::string>& field, std::optional<std::string> value) {
  std::lock_guard l(m_);
  field = std::move(value);
}

void TestWindowCapture::setWindows(std::vector<CaptureWindow> windows) {
  std::lock_guard l(m_);
  windows_ = std::move(windows);
}

CaptureContent TestWindowCapture::content() {
  std::function<void()> hook;
  {
    std::lock_guard l(m_);
    // Copied under the lock but run after its release: a hook that calls back into this object
    // would otherwise deadlock. The answer is read afterwards, so it shows what the hook changed.
    hook = contentHook_;
  }
  if (hook) hook();
  std::lock_guard l(m_);
  if (contentError_) return {{}, contentError_};
  return {windows_, std::nullopt};
}

std::optional<std::string> TestWindowCapture::startCapture(uint64_t windowId, const CaptureConfig& config,
                                                           Executor& handlerQueue, OnFrame onFrame, OnStop onStop) {
  std::function<void()> hook;
  {
    std::lock_guard l(m_);
    // Both failures return before any state changes, so a refused start is not counted.
    if (outputError_) return outputError_;
    if (startError_) return startError_;
    capturing_ = true;
    window_ = windowId;
    config_ = config;
    queue_ = &handlerQueue;
    onFrame_ = std::move(onFrame);
    onStop_ = std::move(onStop);
    ++starts_;
    hook = startedHook_;
  }
  if (hook) hook();
  return std::nullopt;
}

void TestWindowCapture::stopCapture() {
  std::lock_guard l(m_);
  if (!capturing_) return;
  capturing_ = false;
  onFrame_ = nullptr;
  onStop_ = nullptr;
  ++stops_;
}

bool TestWindowCapture::capturing() const {
  std::lock_guard l(m_);
  return capturing_;
}

std::optional<uint64_t> TestWindowCapture::capturedWindow() const {
  std::lock_guard l(m_);
  // Still answers after a stop, which leaves window_ and config_ set.
  return window_;
}

std::optional<CaptureConfig> TestWindowCapture::config() const {
  std::lock_guard l(m_);
  return config_;
}

std::vector<uint8_t> TestWindowCapture::pattern(int width, int height, int index) {
  std::vector<uint8_t> px(size_t(width) * size_t(height) * 4);
  const int band = height / 16;
  // The bar wraps before leaving the picture: at width 64 the offset is index * 8 modulo 48, so
  // frame 6 is back at 0. The width check also prevents a modulo by zero at width 16.
  const int barX = width > kBarWidth ? (index * kBarStep) % (width - kBarWidth) : 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const uint8_t* rgb = kQuadrants[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
      uint8_t r = rgb[0], g = rgb[1], b = rgb[2];
      if (y < band && x >= barX && x < barX + kBarWidth) r = g = b = 128;
      uint8_t* p = &px[(size_t(y) * size_t(width) + size_t(x)) * 4];
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
  return px;
}

bool TestWindowCapture::deliver(int n, bool paced) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    // Deadlines count from the start, so delays do not add up: frame 3 is due at 125,000 µs.
    if (paced) std::this_thread::sleep_until(start + std::chrono::microseconds(i * 1'000'000 / 24));
    std::lock_guard l(m_);
    if (!capturing_ || !config_) return false;
    CaptureFrame frame;
    frame.width = config_->width;
    frame.height = config_->height;
    frame.stride = frame.width * 4;
    frame.pixels = std::make_shared<const std::vector<uint8_t>>(pattern(frame.width, frame.height, frameNumber_++));
    // The task owns a copy of the handler, so clearing onFrame_ does not affect frames already
    // queued.
    queue_->async([onFrame = onFrame_, frame] { onFrame(frame); });
    ++delivered_;
  }
  return true;
}

bool TestWindowCapture::deliverOther(CaptureFrame::Kind kind, bool withPicture) {
  std::lock_guard l(m_);
  if (!capturing_ || !config_) return false;
  CaptureFrame frame;
  frame.kind = kind;
  frame.width = config_->width;
  frame.height = config_->height;
  frame.stride = frame.width * 4;
  // Uses pattern 0 and leaves frameNumber_ and delivered_ alone, so the numbering of deliver() is
  // undisturbed.
  if (withPicture) frame.pixels = std::make_shared<const std::vector<uint8_t>>(pattern(frame.width, frame.height, 0));
  queue_->async([onFrame = onFrame_, frame] { onFrame(frame); });
  return true;
}

void TestWindowCapture::stopWithError(const std::string& error) {
  std::lock_guard l(m_);
  if (!capturing_) return;
  capturing_ = false;
  // stops_ stays unchanged here, and a later stopCapture() returns early.
  queue_->async([onStop = onStop_, error] { onStop(error); });
  onFrame_ = nullptr;
  onStop_ = nullptr;
}
