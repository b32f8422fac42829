#pragma once
// The room stage's small controls: the capsule face of its buttons (StageButtonLabel), the
// button (StageButton, drawn at 0.75 while pressed), the hidden-speakers menu button and the
// room-width scrubber of the key. GUI thread.
#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"

class ScrubAffordance;
class TransitionFrames;
class QPainter;

// StageButtonLabel: 12-point semibold text (D.stageInk when tinted, D.stageInk2 otherwise),
// 14 padding at the sides, 30 tall, on a capsule of D.stageInk at `fillOpacity` (0.1 hovering,
// 0.06 otherwise).
namespace StageButtonLabel {
inline constexpr double kHeight = 30;
inline constexpr double kPadding = 14;
inline constexpr double kHoverFill = 0.1;
inline constexpr double kRestFill = 0.06;
QSize size(const QString& text);
void paint(QPainter& painter, const QRectF& rect, const QString& text, bool tinted, double fillOpacity,
           const UiContext& context);
}  // namespace StageButtonLabel

class StageButton final : public QWidget {
 public:
  static constexpr double kPressedOpacity = 0.75;

  StageButton(UiContext& context, QString label, std::function<void()> action, QWidget* parent = nullptr);
  void setLabel(const QString& label);
  const QString& label() const { return label_; }
  bool hovering() const { return hovering_; }
  bool pressed() const { return pressed_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void setHovering(bool hovering);

  UiContext& context_;
  QString label_;
  std::function<void()> action_;
  bool hovering_ = false;
  bool pressed_ = false;
  AnimatedValue fill_;
  TransitionFrames* frames_;
};

// The hidden-speakers menu: the tinted face "Hidden (n)" without a hover shade; a click opens
// one "Restore …" item per excluded id.
class HiddenSpeakersMenu final : public QWidget {
 public:
  HiddenSpeakersMenu(UiContext& context, QWidget* parent = nullptr);
  // Rebuilds the face and the items from the store.
  void refresh();
  QMenu* menu() const { return menu_; }
  const QString& face() const { return face_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  QString face_;
  QMenu* menu_;
};

// RoomWidthScrubber: "room %.1f m" (10-point monospaced D.stageInk2, 24 tall); a sideways drag
// of at least 1 point sets the room width from the width at its start, 50 points a metre,
// within 2 … 12 m.
class RoomWidthScrubber final : public QWidget {
 public:
  static constexpr double kHeight = 24;

  explicit RoomWidthScrubber(UiContext& context, QWidget* parent = nullptr);
  QString text() const;
  ScrubAffordance* affordance() const { return affordance_; }
  QSize sizeHint() const override;
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  ScrubAffordance* affordance_;
  std::optional<QPointF> press_;
  std::optional<double> base_;
  bool scrubbing_ = false;
};
