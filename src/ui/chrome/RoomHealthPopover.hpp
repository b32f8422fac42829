#pragma once
// The room-health popover: a hook on the chrome bar's live pill (a click in the pill's capsule
// opens and closes it) and its content, this host's load and link over the last 30 minutes and
// one row per network node with its grade badge, a strip of one-minute bars, its minutes per
// state and its delivery holes, then the likely causes. While open it reads the recorder again
// every 2 s on the main loop; it changes nothing. GUI thread.
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "nodes/health/RoomHealth.hpp"
#include "platform/MainLoop.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/UiContext.hpp"

class Popover;
class QVBoxLayout;
namespace RoomHealth {
class Recorder;
}

// One line of text that takes the width it is given and cuts the text at the tail to fit.
class TailText final : public KitText {
 public:
  TailText(UiContext& context, const QString& text, QFont font, Shade colour, QWidget* parent = nullptr);
  // The text as drawn at the current width.
  QString shownText() const;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont font_;
};

// The strip: one bar per mark, 2 points apart, 10 high, sharing the width equally. One
// accessible element named "Last 30 minutes: " + the row's minutes text.
class GradeStrip final : public QWidget {
 public:
  static constexpr double kGap = 2;
  static constexpr double kHeight = 10;
  static constexpr double kRadius = 1.5;
  static constexpr double kStubHeight = 2;

  GradeStrip(UiContext& context, std::vector<RoomHealth::Mark> marks, const QString& name, QWidget* parent = nullptr);
  const std::vector<RoomHealth::Mark>& marks() const { return marks_; }
  // The bar rectangles at the current width, as painted (a none mark's stub included).
  std::vector<QRectF> barRects() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  std::vector<RoomHealth::Mark> marks_;
};

// One node's row: name and badge, the strip, the minutes line and the holes line.
class NodeHealthRow final : public QWidget {
 public:
  NodeHealthRow(UiContext& context, const RoomHealth::NodeSummary& n, const QString& badge, QWidget* parent = nullptr);
  const QString& uid() const { return uid_; }
  TailText* nameText() const { return name_; }
  KitText* badgeText() const { return badge_; }
  GradeStrip* strip() const { return strip_; }
  TailText* minutesText() const { return minutes_; }
  TailText* holesText() const { return holes_; }

 private:
  QString uid_;
  TailText* name_;
  KitText* badge_;
  GradeStrip* strip_;
  TailText* minutes_;
  TailText* holes_;
};

// The popover's content, 400 points wide on D.surface. It keeps no state but the last summary
// it drew (for a redraw when a grade changes); open() reads the source and starts the 2 s
// timeline, which stops when the view is hidden.
class RoomHealthView final : public QWidget {
 public:
  static constexpr int kWidth = 400;
  static constexpr int kInset = 16;
  static constexpr double kTickSeconds = 2.0;

  RoomHealthView(UiContext& context, std::function<RoomHealth::Summary()> source, QWidget* parent = nullptr);
  ~RoomHealthView() override;

  // Reads the source, lays it out and starts the timeline.
  void open();
  // Reads the source and lays it out.
  void refresh();
  std::vector<NodeHealthRow*> rows() const;
  bool ticking() const { return timer_.has_value(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void layOut(const RoomHealth::Summary& summary);
  void stop();

  UiContext& context_;
  std::function<RoomHealth::Summary()> source_;
  RoomHealth::Summary last_;
  QVBoxLayout* column_;
  QWidget* body_ = nullptr;
  std::optional<MainLoop::TimerId> timer_;
};

// The hook: an event filter on its anchor that toggles `shown` on a click in the anchor's
// capsule, shows the hook's help as the anchor's tooltip, and owns the popover.
class RoomHealthHook final : public QObject {
 public:
  RoomHealthHook(UiContext& context, QWidget* anchor, RoomHealth::Recorder& recorder);
  ~RoomHealthHook() override;

  bool shown() const { return shown_; }
  Popover* popover() const;
  RoomHealthView* view() const { return view_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setShown(bool shown);

  QPointer<QWidget> anchor_;
  bool shown_ = false;
  ClickGesture click_;
  RoomHealthView* view_;
  QPointer<Popover> popover_;
};

// The recorder's summary of the 30 minutes before the main loop's steady time now (seconds since
// boot, counting time asleep: the clock the store records with).
RoomHealth::Summary roomHealthNow(RoomHealth::Recorder& recorder);

// Installs a RoomHealthHook on the anchor (owned by the anchor) over the shared recorder, or the
// one given (tests).
RoomHealthHook* roomHealthPopover(UiContext& context, QWidget* anchor, RoomHealth::Recorder* recorder = nullptr);
