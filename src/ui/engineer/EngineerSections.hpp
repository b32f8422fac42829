#pragma once
// The Engineer panel's "Folds", "Dynamics" and "Latency budget" section bodies. Each reads the
// store and, through it, the engine when the store delivers a change (every meter tick while
// the array plays), keeps that one snapshot and paints it; the panel frame places them. Values
// that only mean something while the array plays (the ride, the limiter reductions) are asked
// of the engine only while it plays. Read-only: no controls. GUI thread.
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/LatencyBudgetRules.hpp"

class Sparkline;
class TransitionFrames;

// The running plan's folds, one line each, or the sentence that says why there are none.
class EngineerFolds final : public QWidget {
 public:
  static constexpr double kLinePoints = 12;
  static constexpr double kPlaceholderPoints = 11.5;
  static constexpr double kLinePadding = 5;

  explicit EngineerFolds(UiContext& context, QWidget* parent = nullptr);
  // Re-reads the fold list and the live flag; repaints.
  void refresh();
  const std::vector<std::string>& lines() const { return lines_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double rowHeight() const;
  UiContext& context_;
  std::vector<std::string> lines_;
  bool live_ = false;
};

// The leveler's ride with its 12-second plot, one limiter row per routed speaker, a footer.
// The limiter bars glide linearly over 0.13 s to each tick's reduction.
class EngineerDynamics final : public QWidget {
 public:
  static constexpr double kGlide = 0.13;
  static constexpr double kSpacing = 8;
  static constexpr double kItemGap = 10;
  static constexpr double kPlotWidth = 110;
  static constexpr double kPlotHeight = 16;
  static constexpr double kBarHeight = 8;
  static constexpr double kCapsuleHeight = 4;
  static constexpr double kNumberWidth = 58;
  static constexpr double kTextPoints = 11.5;
  static constexpr double kFooterPoints = 9;

  struct LimiterRow {
    std::string id;
    std::string name;
    double reductionDB = 0;
  };

  explicit EngineerDynamics(UiContext& context, QWidget* parent = nullptr);
  // Re-reads the store and, while live, the engine; repaints.
  void refresh();
  double ride() const { return ride_; }
  const std::vector<LimiterRow>& limiterRows() const { return rows_; }
  Sparkline* ridePlot() const { return plot_; }
  // The limiter bar's track of row i, in the widget's points.
  QRectF barTrack(std::size_t row) const;
  // The reduction row i's bar shows now (gliding to the row's value).
  double shownReductionDB(std::size_t row) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  double rowHeight() const;
  UiContext& context_;
  Sparkline* plot_;
  double ride_ = 0;
  std::vector<LimiterRow> rows_;
  std::map<std::string, AnimatedValue> shown_;  // by speaker id
  TransitionFrames* frames_;
};

// Each routed speaker's path, applied delay and sync trim as a total and a bar on a fixed
// 160 ms scale; the largest total marked as the one that limits lip-sync; a legend.
class LatencyBudget final : public QWidget {
 public:
  static constexpr double kSpacing = 8;
  static constexpr double kLineGap = 3;
  static constexpr double kBarHeight = 4;
  static constexpr double kSegmentGap = 1;
  static constexpr double kNamePoints = 11.5;
  static constexpr double kSmallPoints = 9;

  explicit LatencyBudget(UiContext& context, QWidget* parent = nullptr);
  // Reads every routed speaker's measurement once and keeps that snapshot; repaints.
  void refresh();
  const std::vector<LatencyBudgetRules::Row>& rows() const { return rows_; }
  // The row under a point (none outside every row) and its tooltip text.
  std::optional<std::size_t> rowAt(QPointF point) const;
  QString toolTipAt(QPointF point) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool event(QEvent* event) override;

 private:
  double rowHeight(std::size_t index) const;
  double lineHeight(double points) const;
  UiContext& context_;
  std::vector<LatencyBudgetRules::Row> rows_;
};
