#pragma once
// SpeakerFactCard: one routed speaker in the Engineer panel's "Speakers" section. A rounded,
// tappable card: the name, a "limiting" badge while the array plays and the limiter acts, small
// level bars while the speaker is heard, and a chevron; collapsed, a one-line calibration
// summary; expanded and calibrated, the facts grid, the measured capability, the sync-trim
// history and the response plot. Whether it is expanded and what a tap does are the panel's:
// it hands both in. It reads the store and the engine when the store delivers a change and
// paints that snapshot; nothing is kept between reads. GUI thread.
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/DeviceCapability.hpp"
#include "model/DeviceMeasurement.hpp"
#include "model/SpeakerDevice.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/SpeakerFactCardRules.hpp"

class Sparkline;
class ResponseCurveView;
class TransitionFrames;

class SpeakerFactCard final : public QWidget {
 public:
  static constexpr double kPadding = 12;
  static constexpr double kSpacing = 8;
  static constexpr double kCorner = 12;
  static constexpr double kNamePoints = 13;
  static constexpr double kStatusPoints = 10.5;
  static constexpr double kLabelPoints = 9;
  static constexpr double kValuePoints = 11.5;
  static constexpr double kCellWidth = 90;
  static constexpr double kColumnGap = 14;
  static constexpr double kGridRowGap = 5;
  static constexpr double kSyncPlotHeight = 14;
  static constexpr double kCurveHeight = 56;
  static constexpr double kBarWidth = 2;
  static constexpr double kBarGap = 2;

  SpeakerFactCard(UiContext& context, SpeakerDevice device, bool expanded, std::function<void()> toggle,
                  QWidget* parent = nullptr);

  void setDevice(SpeakerDevice device);
  void setExpanded(bool expanded);
  bool expanded() const { return expanded_; }
  // Re-reads the store and the engine; lays out and repaints.
  void refresh();

  // What the card shows now (tests and the panel read these).
  double chevronAngle() const { return expanded_ ? 180.0 : 0.0; }
  bool showsLimiting() const { return limiting_; }
  const std::vector<double>& levels() const { return levels_; }
  // The level bar i shows now (gliding linearly over 0.13 s to the tick's level).
  double shownLevel(std::size_t i) const;
  std::optional<std::string> statusLine() const;
  bool showsDetails() const { return expanded_ && measurement_.calibratedAt.has_value(); }
  const std::vector<SpeakerFactCardRules::FactCell>& facts() const { return facts_; }
  const std::vector<SpeakerFactCardRules::FactCell>& capabilityCells() const { return capabilityCells_; }
  const std::optional<std::string>& suggestion() const { return suggestion_; }
  Sparkline* syncTrimPlot() const { return syncPlot_; }
  ResponseCurveView* responsePlot() const { return curve_; }
  bool showsSyncTrimRow() const;
  bool showsResponsePlot() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Layout {
    double header = 0, status = 0, grid = 0, capability = 0, sync = 0, curve = 0, bottom = 0;
  };
  Layout layout() const;
  void placeChildren();

  UiContext& context_;
  SpeakerDevice device_;
  bool expanded_ = false;
  std::function<void()> toggle_;
  Sparkline* syncPlot_;
  ResponseCurveView* curve_;

  DeviceMeasurement measurement_;
  bool limiting_ = false;
  std::vector<double> levels_;
  GlidingValues shownLevels_{Curve{Curve::Easing::linear, 0.13}};
  TransitionFrames* frames_;
  std::vector<SpeakerFactCardRules::FactCell> facts_;
  std::vector<SpeakerFactCardRules::FactCell> capabilityCells_;
  bool hasCapability_ = false;
  std::optional<std::string> suggestion_;
  bool hasCurve_ = false;
  std::size_t syncValues_ = 0;
};
