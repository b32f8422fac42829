#pragma once
// UtilityButtons: the chrome bar's row of four glyph controls: Activity (its popover), Scenes
// (a menu built from the store each time it opens, with a badge while speakers wait), Phone
// remote (the pairing popover) and Video mode (a switch, disabled while a task runs). The row
// keeps no state: each control reads and sets the store. GUI thread.
#include <QMenu>
#include <QWidget>
#include <memory>

#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/UtilityButtonRules.hpp"

class Popover;
class TransitionFrames;

// glyphLabel: a symbol at 12-point medium in a 30 × 28 frame, D.ink on a D.raised capsule when
// on, D.ink2 on clear otherwise; the whole capsule takes the click. Optionally a badge over its
// top-trailing corner, entering and leaving by a scale from 0.00001 with a fade.
class GlyphButton final : public QWidget {
 public:
  static constexpr double kWidth = 30;
  static constexpr double kHeight = 28;

  GlyphButton(UiContext& context, QString symbol, std::function<void()> action, QWidget* parent = nullptr);
  void setSymbol(const QString& symbol);
  void setOn(bool on);
  void setBadge(bool shown);
  void setOpacity(double opacity);
  const QString& symbol() const { return symbol_; }
  bool isOn() const { return on_; }
  bool badgeShown() const { return badge_.target() > 0.5; }
  double opacity() const { return opacity_; }
  QSize sizeHint() const override { return QSize(int(kWidth), int(kHeight)); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  QString symbol_;
  std::function<void()> action_;
  bool on_ = false;
  ClickGesture click_;
  double opacity_ = 1.0;
  AnimatedValue badge_;
  TransitionFrames* frames_;
};

class UtilityButtons final : public QWidget {
 public:
  explicit UtilityButtons(UiContext& context, QWidget* parent = nullptr);
  ~UtilityButtons() override;

  GlyphButton* activityButton() const { return activity_; }
  GlyphButton* scenesButton() const { return scenes_; }
  GlyphButton* phoneButton() const { return phone_; }
  GlyphButton* videoButton() const { return video_; }
  Popover* activityPopover() const { return activityPopover_; }
  Popover* phonePopover() const { return phonePopover_; }
  // The Scenes menu as the store reads now (the button pops it up).
  std::unique_ptr<QMenu> buildScenesMenu();
  void refresh();

 private:
  void openScenesMenu();

  UiContext& context_;
  GlyphButton* activity_;
  GlyphButton* scenes_;
  GlyphButton* phone_;
  GlyphButton* video_;
  Popover* activityPopover_ = nullptr;
  Popover* phonePopover_ = nullptr;
  std::unique_ptr<QMenu> menu_;
};
