#pragma once
// TestWindowCapture: a window capture source for tests. A settable window list; injectable
// failures of the content query, the output registration and the capture start; deliver(n)
// frames of a test pattern (four flat coloured quadrants and a grey bar that moves one step a
// frame along the top band), paced at 24 a second when asked; stopWithError() ends the capture
// as a source would. Any thread.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/video/WindowCapture.hpp"

class TestWindowCapture final : public WindowCapture {
 public:
  // The quadrant colours as R, G, B: top left red, top right green, bottom left blue, bottom
  // right white.
  static constexpr uint8_t kQuadrants[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  // The bar lives in the top 1/16 of the picture; it is 16 pixels wide and moves 8 a frame.
  static constexpr int kBarWidth = 16;
  static constexpr int kBarStep = 8;

  void setWindows(std::vector<CaptureWindow> windows);
  void failContent(std::optional<std::string> error) { set(contentError_, std::move(error)); }
  void failOutput(std::optional<std::string> error) { set(outputError_, std::move(error)); }
  void failStart(std::optional<std::string> error) { set(startError_, std::move(error)); }
  // Runs inside content() before it answers, and inside startCapture() after a capture
  // started (both without the source's lock), so a test can act in the middle of a set-up.
  void setContentHook(std::function<void()> hook) { std::lock_guard l(m_); contentHook_ = std::move(hook); }
  void setStartedHook(std::function<void()> hook) { std::lock_guard l(m_); startedHook_ = std::move(hook); }

  // Delivers n frames of the pattern at the configured size through the handler queue (frame
  // numbers continue across calls). Paced: one every 1/24 s. False when no capture runs.
  bool deliver(int n, bool paced = false);
  // Delivers one frame of another kind (never encoded) or without a picture.
  bool deliverOther(CaptureFrame::Kind kind, bool withPicture);
  // The source ends the capture: onStop with the text, then no more frames.
  void stopWithError(const std::string& error);

  bool capturing() const;
  std::optional<uint64_t> capturedWindow() const;
  std::optional<CaptureConfig> config() const;
  int starts() const { return starts_.load(); }
  int stops() const { return stops_.load(); }
  int delivered() const { return delivered_.load(); }

  // Frame `index` of the pattern, BGRA, width x height, stride width * 4.
  static std::vector<uint8_t> pattern(int width, int height, int index);

  CaptureContent content() override;
  std::optional<std::string> startCapture(uint64_t windowId, const CaptureConfig& config, Executor& handlerQueue,
                                          OnFrame onFrame, OnStop onStop) override;
  void stopCapture() override;

 private:
  void set(std::optional<std::string>& field, std::optional<std::string> value);

  mutable std::mutex m_;
  std::vector<CaptureWindow> windows_;
  std::optional<std::string> contentError_, outputError_, startError_;
  bool capturing_ = false;
  std::optional<uint64_t> window_;
  std::optional<CaptureConfig> config_;
  Executor* queue_ = nullptr;
  OnFrame onFrame_;
  OnStop onStop_;
  std::function<void()> contentHook_, startedHook_;
  int frameNumber_ = 0;
  std::atomic<int> starts_{0}, stops_{0}, delivered_{0};
};
