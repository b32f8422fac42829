#pragma once
// RootView: the main window's content. Back to front: the window ground; the console column
// (chrome bar, chain strip, the stage column beside the mode panel, the dock); the toast pill;
// the crash notice bar; the format hero card over everything. It also runs the first-show
// sequence (the move-to-Applications offer, else Setup when needed and the resume of an array
// that played at the last quit), presents the Setup sheet while `showSetup` is true and asks for
// a scene name while `sceneSavePrompt` is true. Everything it shows or changes is the store's.
// GUI thread.
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "model/ConsoleMode.hpp"

#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"

class AppActivation;
class ArrayDock;
class ArrayStrip;
class ChainStrip;
class ChromeBar;
class CrashNotice;
class CrashNoticeBar;
class FormatHero;
class FrameClock;
class PermissionProbe;
class QGraphicsOpacityEffect;
class ModePanelFrame;
class QVBoxLayout;
class SlimPlayerCard;
class SoundstageView;
class TransitionFrames;

// The toast pill: the toast's text in 12.5 points on a rounded D.raised plate with a shadow, in a
// frame at most 460 points wide that takes clicks anywhere (a click dismisses the toast). It is
// the widget the store's announcements speak through.
class ToastPill final : public ClickArea {
 public:
  static constexpr double kMaxWidth = 460;
  static constexpr double kSideInset = 22;
  static constexpr double kBottomInset = 84;

  ToastPill(UiContext& context, QWidget* parent = nullptr);

  // The frame (the clickable part) in this widget, and the plate drawn in it.
  QRectF frameRect() const;
  QRectF plateRect() const;
  const QString& text() const { return text_; }
  void setText(const QString& text);
  // The frame's height for the current text.
  double frameHeight() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  QString text_;
};

class RootView final : public QWidget {
 public:
  static constexpr int kPanelMinWidth = 330;
  static constexpr int kPanelMaxWidth = 392;

  struct Services {
    // The move-to-Applications offer; none: Relocation::offerIfNeeded().
    std::function<bool()> relocationOffer;
    // The crash notice the bar follows; none: CrashNotice::shared().
    std::shared_ptr<CrashNotice> crashNotice;
    // Where the chrome and chain ask about the microphone; none: the desktop's.
    std::shared_ptr<PermissionProbe> permissions;
    AppActivation* activation = nullptr;
    // The chain strip's frame clock; none: its own.
    FrameClock* frameClock = nullptr;
  };

  explicit RootView(UiContext& context, QWidget* parent = nullptr);
  RootView(UiContext& context, Services services, QWidget* parent = nullptr);
  ~RootView() override;

  // The parts, for the window's tests and the gallery.
  ChromeBar* chromeBar() const { return chrome_; }
  SoundstageView* stage() const { return stage_; }
  // Null when not shown.
  SlimPlayerCard* playerCard() const { return card_; }
  ArrayStrip* arrayStrip() const { return strip_; }
  ArrayDock* dock() const { return dock_; }
  QWidget* modePanel() const;
  QWidget* modePanelFrame() const;
  ToastPill* toastPill() const { return toast_; }
  CrashNoticeBar* crashBar() const { return crashBar_; }
  FormatHero* formatHero() const { return hero_; }
  QDialog* setupSheet() const { return setupSheet_; }
  QDialog* savePrompt() const { return savePrompt_; }
  QLineEdit* sceneNameField() const { return nameField_; }
  // Whether the toast pill shows (or is fading in).
  bool toastShown() const { return toastShown_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  // Tab and Shift+Tab go through the console's shown controls in their order on the screen: the
  // chrome bar (the mode switcher first), the chain strip, the stage column, the mode's panel,
  // the dock.
  bool focusNextPrevChild(bool next) override;

 private:
  std::vector<QWidget*> tabOrder() const;
  void refreshStage();
  // Whether a mode change moves the column now (animations on, motion allowed, shown).
  bool columnMoves() const;
  // Springs a card or strip of the stage column in from no height, or away to none (and then
  // deletes it).
  void springColumnItem(QWidget* item, bool entering);
  void refreshModePanel();
  // A mode change moves the keyboard focus to the shown panel's first control.
  void moveFocusInto(QWidget* panel);
  void refreshToast();
  void refreshSetupSheet();
  void refreshSavePrompt();
  void placeOverlays();
  void placeToast();
  void firstShow();
  void answerSavePrompt(bool save);

  UiContext& context_;
  Services services_;
  QVBoxLayout* stageColumn_ = nullptr;
  ChromeBar* chrome_ = nullptr;
  ChainStrip* chain_ = nullptr;
  SoundstageView* stage_ = nullptr;
  SlimPlayerCard* card_ = nullptr;
  ArrayStrip* strip_ = nullptr;
  ModePanelFrame* panelFrame_ = nullptr;
  QWidget* listenPanel_ = nullptr;
  QWidget* tunePanel_ = nullptr;
  QWidget* engineerPanel_ = nullptr;
  ArrayDock* dock_ = nullptr;
  ToastPill* toast_ = nullptr;
  QGraphicsOpacityEffect* toastEffect_ = nullptr;
  TransitionFrames* toastFrames_ = nullptr;
  AnimatedValue toastAppear_;
  // The console's spring on a mode change: the new mode panel comes in with it.
  QGraphicsOpacityEffect* panelEffect_ = nullptr;
  TransitionFrames* panelFrames_ = nullptr;
  AnimatedValue panelAppear_;
  std::optional<ConsoleMode> shownMode_;
  std::optional<ConsoleMode> stageMode_;
  bool toastShown_ = false;
  CrashNoticeBar* crashBar_ = nullptr;
  FormatHero* hero_ = nullptr;
  QPointer<QDialog> setupSheet_;
  QPointer<QDialog> savePrompt_;
  QPointer<QLineEdit> nameField_;
};
