#pragma once
// QtWindowCapture: the window stream's capture source in the window: it lists the main window and
// captures it with QWidget::grab(). A main-loop timer fires at most 24 times a second; each tick
// grabs the window on the GUI thread (the only work there) and converts it to ARGB32, which is
// BGRA in memory on little-endian machines; scaling to the configured size and the delivery run
// on the caller's handler queue. While the handler queue still holds queueDepth frames, a tick
// is skipped.
//
// setWindow() runs on the GUI thread; content(), startCapture() and stopCapture() may be called
// from any thread (the window's facts are kept under a lock, the timer lives on the main loop).
// The source is destroyed on the GUI thread.
#include <QPointer>
#include <QWidget>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/MainLoop.hpp"
#include "platform/video/WindowCapture.hpp"

class QtWindowCapture final : public WindowCapture {
 public:
  static constexpr double kMinFrameInterval = 1.0 / 24;

  // ownerIdentifier: the application's bundle identifier; none in a development build.
  explicit QtWindowCapture(std::optional<std::string> ownerIdentifier);
  ~QtWindowCapture() override;

  // The window to list and capture (the main window once it exists). GUI thread.
  void setWindow(QWidget* window);

  CaptureContent content() override;
  std::optional<std::string> startCapture(uint64_t windowId, const CaptureConfig& config, Executor& handlerQueue,
                                          OnFrame onFrame, OnStop onStop) override;
  void stopCapture() override;

 private:
  class Watcher;
  void tick();
  void updateFacts();

  const std::optional<std::string> owner_;
  QPointer<QWidget> window_;
  std::unique_ptr<Watcher> watcher_;

  std::mutex mutex_;
  std::optional<CaptureWindow> facts_;
  struct Run {
    uint64_t generation = 0;
    CaptureConfig config;
    Executor* queue = nullptr;
    OnFrame onFrame;
    OnStop onStop;
    MainLoop::TimerId timer{};
  };
  std::optional<Run> run_;
  uint64_t generation_ = 0;
  std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
};
