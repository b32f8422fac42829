#pragma once
// FrameClock: the frames of the timelines (the radar, the moving wave, the chain links'
// highlight). At most 30 frames a second, on every other beat of the shared FramePacer (so they
// repaint in the same pass as the views' transitions); a clock made at the ambient rate takes
// every fourth beat (about 15 a second, the level frames' beats), for a soft highlight that
// drifts a few points a frame, where twice the frames look the same. Frames come only while at
// least one view asks for them and the window of one of those views is presented
// (WindowPresence): a hidden or minimised window costs no frames, and they come back when it
// shows again.
// The frame time is the wall clock in seconds since the reference date (2001-01-01 00:00 UTC);
// tests pin it. GUI thread.
#include <QObject>
#include <optional>
#include <set>

class FrameClock final : public QObject {
  Q_OBJECT
 public:
  static constexpr int kFrameIntervalMs = 34;         // just under 30 frames a second: two beats
  static constexpr int kAmbientFrameIntervalMs = 68;  // about 15 frames a second: four beats
  enum class Rate { timeline, ambient };

  explicit FrameClock(QObject* parent = nullptr, Rate rate = Rate::timeline);
  ~FrameClock() override;

  // A view asks for frames while it shows a timeline; released also when it is destroyed.
  void request(QObject* view);
  void release(QObject* view);
  bool running() const;
  // True while a view asks for frames (whether or not its window is presented).
  bool requested() const { return !views_.empty(); }

  double frameTime() const;
  void pin(std::optional<double> time) { pinned_ = time; }

 Q_SIGNALS:
  void frame(double time);

 private:
  // Runs the timer when a view that asks for frames is in a presented window.
  void reevaluate();

  std::set<QObject*> views_;
  std::optional<double> pinned_;
  int intervalMs_;
};
