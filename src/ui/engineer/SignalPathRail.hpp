#pragma once
// SignalPathRail: the Engineer panel's "Signal path" rail: four cards joined by three
// connectors, left to right the source format the tap delivers (with a D.live dot while the tap
// is present and the array plays), what the engine does with it (the action, then "direct", the
// three lane bars while live, or the engine's detail; a tap while live and not discrete opens
// the per-lane view), how many output channels carry which roles, and the room with the engine's
// rate and latency. The connectors are D.live at 25 % while live, else D.hair. The open flag of
// the extraction card is the panel's. Everything is re-read on every store delivery (the meter
// tick, discoveryEpoch, ...) and updated in place; the lane levels are asked of the engine only
// while the array plays. The lane bars glide linearly over 0.13 s to each tick's levels; the
// source code and the channel count count to their new values (CountUp). GUI thread.
#include <QFont>
#include <QVBoxLayout>
#include <QWidget>
#include <array>

#include "ui/kit/CountUp.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/UiContext.hpp"

// The extraction card's lane bars: collapsed, three 3-point capsules side by side; expanded, one
// row per lane with its name, a bar over a D.rail track and the percentage.
class LaneBars final : public QWidget {
 public:
  static constexpr double kNameWidth = 32;
  static constexpr double kRowGap = 4;
  static constexpr double kItemGap = 6;
  static constexpr double kBarHeight = 3;
  static constexpr double kCollapsedGap = 3;
  static constexpr double kGlide = 0.13;

  explicit LaneBars(UiContext& context, QWidget* parent = nullptr);
  void show(bool expanded, std::array<double, 3> levels);
  bool expanded() const { return expanded_; }
  // Each lane's bar width at the widget's present width, as drawn now (gliding to the levels).
  std::array<double, 3> barWidths() const;
  // Each lane's percentage (expanded view).
  std::array<QString, 3> percents() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double trackWidth() const;
  double rowHeight() const;
  UiContext& context_;
  bool expanded_ = false;
  std::array<double, 3> levels_{};
  GlidingValues shown_{Curve{Curve::Easing::linear, kGlide}};
  TransitionFrames frames_;
};

// A card of the rail: D.raised, corner 12, content padded 10 × 8, at least 56 high; it shares
// the rail's width evenly with the other cards; its owner ends the content with a stretch, so
// the lines stand from the top. A tap runs onTap when one is set.
class RailCard final : public QWidget {
 public:
  explicit RailCard(UiContext& context, QWidget* parent = nullptr);
  QVBoxLayout* content() const { return content_; }
  void setOnTap(std::function<void()> onTap) { onTap_ = std::move(onTap); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  QVBoxLayout* content_;
  std::function<void()> onTap_;
  bool pressed_ = false;
};

class SignalPathRail final : public QWidget {
 public:
  // extractOpen: the panel's flag of the extraction card.
  SignalPathRail(UiContext& context, Binding<bool> extractOpen, QWidget* parent = nullptr);
  void refresh();

  // What the rail shows now.
  ElidedText* sourceTitle() const { return sourceTitle_; }
  // The source code and the channel count as their counts stand now (the frames hand them to
  // sourceTitle() and laneCount()).
  QString shownSourceTitle() const { return titleCount_.text(); }
  QString shownLaneCount() const { return laneCountUp_.text(); }
  StateDot* sourceDot() const { return dot_; }
  ElidedText* formatLine() const { return format_; }
  RailCard* extractCard() const { return extract_; }
  ElidedText* actionLine() const { return action_; }
  // The collapsed card's text line ("direct" or the engine's detail); hidden while bars show.
  ElidedText* extractDetail() const { return detail_; }
  LaneBars* laneBars() const { return bars_; }
  ElidedText* laneCount() const { return laneCount_; }
  ElidedText* laneLetters() const { return letters_; }
  ElidedText* roomLine() const { return room_; }
  ElidedText* rateLine() const { return rate_; }
  // The connectors' colour now.
  QColor connectorColour() const;
  const std::array<QWidget*, 3>& connectors() const { return connectors_; }

 private:
  UiContext& context_;
  Binding<bool> extractOpen_;
  bool live_ = false;
  bool discrete_ = false;
  ElidedText* sourceTitle_;
  StateDot* dot_;
  ElidedText* format_;
  RailCard* extract_;
  ElidedText* action_;
  ElidedText* detail_;
  LaneBars* bars_;
  ElidedText* laneCount_;
  ElidedText* letters_;
  ElidedText* room_;
  ElidedText* rate_;
  std::array<QWidget*, 3> connectors_{};
  CountUp titleCount_;
  CountUp laneCountUp_;
  TransitionFrames* countFrames_;
};
