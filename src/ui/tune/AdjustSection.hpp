#pragma once
// The Tune inspector's collapsible "Adjust" section: four fill cards (Loudness, Bass, Exciter,
// Bleed) that show the selection's common voicing value, or "mixed", and set it on every
// selected speaker by a click or a drag (with Alt, and a common value, a fifth of the way from
// the fill edge towards the pointer), the default by a double click, and a step by assistive
// technology. Whether the section is open is kept under "tune.adjust.open" and written at every
// fold. GUI thread.
#include <QWidget>
#include <optional>
#include <vector>

#include "model/DSPKey.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/paint/PaintedHelp.hpp"
#include "ui/kit/UiContext.hpp"

class OpacityFade;
class ScrubAffordance;
class TransitionFrames;
class WrappingText;

class FillCard final : public QWidget, public PaintedElements {
 public:
  static constexpr int kHeight = 56;

  FillCard(UiContext& context, DSPKey key, QWidget* parent = nullptr);

  DSPKey key() const { return key_; }
  bool dragging() const { return dragging_; }
  // The selection's common value, or none when mixed.
  std::optional<double> value() const;
  QString valueText() const;
  QColor valueColour() const;
  // The fill's width at the card's width now (none without a common value) and its colour.
  std::optional<double> fillWidth() const;
  QColor fillColour() const;

  std::vector<PaintedElement> accessibleElements() const override;
  QSize sizeHint() const override { return QSize(140, kHeight); }
  QSize minimumSizeHint() const override { return QSize(10, kHeight); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void change(QMouseEvent* event);

  UiContext& context_;
  DSPKey key_;
  bool dragging_ = false;
  bool pressed_ = false;
  std::optional<double> drawnFraction_;  // the fill as last drawn
  ScrubAffordance* affordance_;
};

class AdjustSection final : public QWidget {
 public:
  explicit AdjustSection(UiContext& context, QWidget* parent = nullptr);

  bool isOpen() const { return open_; }
  // The header's click: folds or unfolds and stores the new state.
  void toggle();

  QWidget* header() const { return header_; }
  QWidget* cardGrid() const { return grid_; }
  OpacityFade* gridFade() const { return fade_; }
  const std::vector<FillCard*>& cards() const { return cards_; }
  FillCard* card(DSPKey key) const;
  WrappingText* footnote() const { return footnote_; }
  // The chevron's angle now (180 while open: pointing up).
  double chevronAngle() const;

 private:
  UiContext& context_;
  bool open_;
  QWidget* header_;
  QWidget* chevron_;
  AnimatedValue angle_;
  TransitionFrames* chevronFrames_;
  QWidget* grid_;
  OpacityFade* fade_;
  std::vector<FillCard*> cards_;
  WrappingText* footnote_;
};
