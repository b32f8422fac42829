#pragma once
// CrashNoticeBar: the two pills "Send" and "Not now" that the window lays over the console's
// lower left while a crash report waits for an answer (CrashNotice's `pending`). It follows the
// notice through its model signal and comes and goes with an opacity transition. The root view
// places it (placeIn); it takes clicks only on its pills. GUI thread.
#include <QWidget>
#include <memory>

#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"

class CrashNotice;
class ModelSignal;
class QGraphicsOpacityEffect;
class TransitionFrames;

// A pill button: 12.5-point semibold title, insets 20/8, on a capsule; filled: D.ground text on
// D.ink, else D.ink text on D.raised.
class NoticePill final : public ClickArea {
 public:
  NoticePill(UiContext& context, QString title, bool filled, std::function<void()> action, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  const QString& title() const { return title_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  QString title_;
  bool filled_;
};

class CrashNoticeBar final : public QWidget {
 public:
  static constexpr int kSideInset = 22;
  static constexpr int kBottomInset = 142;
  static constexpr int kMaxWidth = 460;

  CrashNoticeBar(UiContext& context, std::shared_ptr<CrashNotice> notice, QWidget* parent = nullptr);
  ~CrashNoticeBar() override;

  // Puts the bar at the lower left of a host of this size.
  void placeIn(QSize host);

  NoticePill* sendPill() const { return send_; }
  NoticePill* notNowPill() const { return notNow_; }
  // Whether the bar shows (or is fading in): the notice has a pending report.
  bool shown() const { return shown_; }

 private:
  void follow();

  UiContext& context_;
  std::shared_ptr<CrashNotice> notice_;
  ModelSignal* signal_;
  NoticePill* send_;
  NoticePill* notNow_;
  QGraphicsOpacityEffect* effect_;
  TransitionFrames* frames_;
  AnimatedValue opacity_;
  bool shown_ = false;
};
