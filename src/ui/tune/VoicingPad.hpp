#pragma once
// VoicingPad: the round pad on which the user blends the four voicing presets. Each preset sits
// at a pole; dragging the knob on the disc writes the blend of the point to the speakers being
// tuned (the selection, else every routed speaker), a pole label applies its preset outright
// and a double click on the disc returns to the even mix. A caption under the pad tells what the
// point sounds like, with a note while the targets' voicing is custom. The point is stored in
// "tune.pad.x"/"tune.pad.y" at the end of each drag and on each snap, never during a drag.
// The point springs (0.15 s / 0.85 while dragging, 0.32 s / 0.75 on a snap); the knob's size,
// halo and colour spring with the drag (0.28 s / 0.7 in, 0.32 s / 0.75 out); a pole label's
// active look eases out over 0.15 s. With reduced motion everything jumps. GUI thread.
#include <QWidget>
#include <array>
#include <optional>

#include "model/Preset.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/VoicingPadLogic.hpp"

class TransitionFrames;
class WrappingText;

class VoicingPad final : public QWidget {
 public:
  using PadPoint = VoicingPadLogic::PadPoint;
  static constexpr int kPadHeight = 240;

  // Starts at `point` (the host passes VoicingPadLogic::loadPoint) and syncs to a shared preset.
  VoicingPad(UiContext& context, PadPoint point, QWidget* parent = nullptr);

  PadPoint point() const { return point_; }
  bool dragging() const { return dragging_; }
  std::optional<Preset> nearestPole() const;
  bool selectionIsCustom() const;
  bool selectionIsMixed() const;

  // Puts the point on the shared preset's pole without animation; leaves it otherwise.
  void syncToPreset();
  // Springs the point to p, takes an undo step, applies the preset (or the even mix without
  // one) and stores p.
  void snap(PadPoint to, std::optional<Preset> preset);

  // Geometry in the pad area's coordinates (padArea()).
  QWidget* padArea() const { return area_; }
  QPointF centre() const;
  double radius() const;
  QRectF poleLabelRect(Preset preset) const;
  // Where the knob is drawn now (at 86 % of the radius for a point on the rim).
  QPointF knobCentre() const;
  double knobDiameter() const;
  QColor knobFill() const;
  // How active a pole label looks now: 0 … 1 (easing after the nearest pole changes).
  double poleActive(Preset preset) const;

  WrappingText* caption() const { return caption_; }
  WrappingText* customNote() const { return note_; }

 private:
  friend class VoicingPadArea;
  void dragChanged(QPointF location);
  void dragEnded();
  void setPoint(PadPoint p, std::optional<Spring> spring);
  void refresh();
  std::optional<Preset> sharedPreset() const;
  std::vector<SpeakerDevice> targets() const;

  UiContext& context_;
  QWidget* area_;
  WrappingText* caption_;
  WrappingText* note_;
  TransitionFrames* frames_;
  PadPoint point_;
  bool dragging_ = false;
  AnimatedValue shownX_;
  AnimatedValue shownY_;
  AnimatedValue dragAmount_;  // 0 resting … 1 dragging
  std::array<AnimatedValue, 4> poleActive_;  // in the order of the poles
};
