#pragma once
// ui/chrome: the window's frame around the panels: the chrome bar and its buttons and popovers,
// the chain strip and format hero, the array strip and dock, the crash notice and update footer.
//
// ChromeBar: the first row of the main window: the title, the mode switcher, the slot of the
// utility buttons, the master slider, the chip of a running task, the live pill (state dot,
// mini meter, status line) and the Start/Stop button. It owns no state and no timer: every
// piece is read from the store when a property it reads changes, and every action sets a store
// member or calls a store method. GUI thread.
//
// The live pill carries the room-health hook (installPillHook). While a failed start has an
// explanation the pill is the Activity button: its click and tooltip are its own and the hook
// sees neither; otherwise the hook's click and tooltip apply.
#include <QHBoxLayout>
#include <QPointer>
#include <QWidget>
#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "appservices/Permissions.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/UiContext.hpp"
#include "ui/paint/PaintedLayer.hpp"
#include "uilogic/ChromeBarRules.hpp"

class CapsuleSlider;
class KitText;
class ModeSwitcher;
class OpacityFade;
class StateDot;
class TransitionFrames;
class UtilityButtons;

// The press feedback of a button: its face scaled 0.97 about the centre while pressed, 1.0
// otherwise, eased out over 0.12 s.
class PressScale {
 public:
  static constexpr double kPressedScale = 0.97;
  static constexpr double kDuration = 0.12;

  void setPressed(bool pressed);
  double scale() const;
  bool running() const;
  // Scales the painter about the rectangle's centre.
  void apply(QPainter& painter, const QRectF& rect) const;

 private:
  AnimatedValue scale_{Curve{Curve::Easing::easeOut, kDuration}, 1.0};
};

// The Start/Stop button: its label on a 28-point capsule; the whole capsule takes the click.
class StartButton final : public QWidget {
 public:
  StartButton(UiContext& context, std::function<void()> action, QWidget* parent = nullptr);
  void setFace(const ChromeBarRules::StartButtonFace& face);
  const ChromeBarRules::StartButtonFace& face() const { return face_; }
  const PressScale& pressScale() const { return press_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void press(bool pressed);

  UiContext& context_;
  std::function<void()> action_;
  ChromeBarRules::StartButtonFace face_;
  PressScale press_;
  ClickGesture click_;
  TransitionFrames* frames_;
};

// The mini meter: three bars (left, voice, right) in a 13-point frame, animating linearly over
// 0.13 s to the heights of the last tick.
class MiniMeter final : public QWidget {
 public:
  static constexpr double kAnimation = 0.13;

  explicit MiniMeter(UiContext& context, QWidget* parent = nullptr);
  // New bar heights (left, voice, right) for this tick.
  void setHeights(const std::array<double, 3>& heights);
  std::array<double, 3> targets() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  std::array<AnimatedValue, 3> bars_;
  TransitionFrames* frames_;
};

// The live pill: the state dot, the mini meter while live and the status line on a
// half-opaque D.raised capsule. A change of live eases in and out over 0.2 s: the dot blends to
// its new colour and the meter fades in or out.
class LivePill final : public QWidget {
 public:
  LivePill(UiContext& context, QWidget* parent = nullptr);
  ~LivePill() override;

  static constexpr double kLiveChange = 0.2;

  // The dot's colour and whether the meter shows (live).
  void setState(Shade dot, bool live);
  OpacityFade* meterFade() const { return meterFade_; }
  // The explanation of a failed start (none: the pill is not a button).
  void setFailureHelp(std::optional<QString> help);
  bool isButton() const { return failureHelp_.has_value(); }
  // The tooltip the pill shows as the Activity button.
  QString buttonToolTip() const;
  StateDot* dot() const { return dot_; }
  MiniMeter* meter() const { return meter_; }
  KitText* status() const { return status_; }
  // Puts the pill's own handling of clicks and tooltips ahead of every filter installed so far.
  void raiseOwnHandling();
  // The accessibility description while the pill is not the Activity button (a hook's hint).
  void setRestingDescription(const QString& description);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  class Guard;
  UiContext& context_;
  StateDot* dot_;
  MiniMeter* meter_;
  OpacityFade* meterFade_;
  KitText* status_;
  std::optional<QString> failureHelp_;
  QString restingDescription_;
  Guard* guard_;
  // The capsule's pixels, kept while its size, pixel ratio and colour stay: the meter inside
  // repaints the pill under it on every level frame, and a copy costs less than filling the
  // path again.
  struct Plate {
    PaintedLayer layer;
    QSize size;
    double ratio = 0;
    QColor colour;
  };
  Plate plate_;
};

// The chip of a running task: its stage, its percentage and a cancel circle.
class TaskChip final : public QWidget {
 public:
  static constexpr double kMaxStageWidth = 180;

  TaskChip(UiContext& context, std::function<void()> cancel, QWidget* parent = nullptr);
  void set(TaskKind kind, const QString& stage, const QString& percent);
  const QString& stage() const { return stage_; }
  const QString& percent() const { return percent_; }
  QWidget* cancelButton() const { return cancel_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  double stageWidth() const;
  double percentWidth() const;

  UiContext& context_;
  QString stage_;
  QString percent_;
  QWidget* cancel_;
};

class ChromeBar final : public QWidget {
 public:
  // permissions: where the Start tooltip asks about the microphone (none: the desktop's).
  explicit ChromeBar(UiContext& context, std::shared_ptr<PermissionProbe> permissions = nullptr,
                     QWidget* parent = nullptr);
  ~ChromeBar() override;

  UtilityButtons* utilityButtons() const { return utilities_; }
  // The row the utility buttons go into, between the spacer and the speaker glyph.
  QHBoxLayout* utilitySlot() const { return utilitySlot_; }
  // Installs the room-health hook (an event filter) on the live pill; the pill's handling of a
  // failed start stays ahead of it.
  void installPillHook(QObject* hook);

  ModeSwitcher* modeSwitcher() const { return switcher_; }
  CapsuleSlider* masterSlider() const { return master_; }
  TaskChip* taskChip() const { return chip_; }
  LivePill* livePill() const { return pill_; }
  StartButton* startButton() const { return start_; }

  // What the pill and the button are computed from, read from the store now.
  ChromeBarRules::StartInputs startInputs() const;
  // Reads the store again (the StoreSignal calls it when something the bar reads changes).
  void refresh();
  // Reads the engine's bus levels for the mini meter (on each tick while live).
  void refreshMeter();

 private:
  void cancelTask();

  UiContext& context_;
  std::shared_ptr<PermissionProbe> permissions_;
  ModeSwitcher* switcher_ = nullptr;
  QHBoxLayout* utilitySlot_ = nullptr;
  UtilityButtons* utilities_ = nullptr;
  CapsuleSlider* master_ = nullptr;
  TaskChip* chip_ = nullptr;
  LivePill* pill_ = nullptr;
  StartButton* start_ = nullptr;
};
