#pragma once
// The shared controls the console's panels, the dock, the room stage and the inspector draw
// with. None touches the store: each works through the values and functions its user hands
// in and keeps at most a little gesture state. Colours come from the tokens; values bound
// from outside are read when painting, so the owner repaints them (update()) when they change.
// GUI thread.
#include <QImage>
#include <QPointer>
#include <QRegion>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/KeyboardControls.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/UiContext.hpp"

// A two-way binding to a value kept elsewhere (usually a store property).
template <class T>
struct Binding {
  std::function<T()> get;
  std::function<void(T)> set;
};

// Repaints a widget every frame while one of its transitions runs (animation frames only). The
// frames follow the shared beat (FramePacer), so views animating together repaint in one pass;
// they pause while the widget's window is not presented (WindowPresence) and go on when it is.
class TransitionFrames final : public QObject {
 public:
  // How often a frame comes: smooth on every beat (about 60 a second, for motion the pointer
  // starts), level on every fourth beat (about 15 a second, two frames per tick for levels that
  // glide to each of the meters' 7.5 ticks a second: a meter's glide drawn at twice that rate
  // looks the same and costs the window twice the passes).
  enum class Pace { smooth, level };
  static constexpr int kLevelBeats = 4;

  explicit TransitionFrames(QWidget* widget);
  ~TransitionFrames() override;
  // Repaints now and keeps repainting until running() turns false; onFrame (if given) runs
  // before each repaint. At the level pace a glide that starts (running() true) starts from the
  // value shown, so its first frame waits for the next beat: a frame now would draw what is
  // shown, in a pass of the window's own between two beats.
  void start(std::function<bool()> running, std::function<void()> onFrame = {});
  // What a frame repaints: what repaint marks, or the whole widget when none is set.
  void setRepaint(std::function<void()> repaint) { repaint_ = std::move(repaint); }
  // Takes effect at once when the frames run.
  void setPace(Pace pace);
  Pace pace() const { return pace_; }
  bool active() const;

 private:
  void frame();
  void beat();
  void run();
  // Pauses the frames when the window stops being presented, and goes on when it is again.
  void follow();

  QPointer<QWidget> widget_;
  std::function<bool()> running_;
  std::function<void()> onFrame_;
  std::function<void()> repaint_;
  Pace pace_ = Pace::smooth;
  bool paused_ = false;  // stopped while running because the window is not presented
};

// A section heading: the text upper-cased, 11-point semibold, tracking 0.66, in `tint`.
class SectionLabel final : public KitText {
 public:
  SectionLabel(UiContext& context, const QString& text, Shade tint, QWidget* parent = nullptr);
};

// A filled circle, size × size.
class StateDot final : public QWidget {
 public:
  StateDot(UiContext& context, Shade colour, double size, QWidget* parent = nullptr);
  // A new colour; with fadeSeconds above 0 the dot blends into it, easing in and out.
  void setColour(Shade colour, double fadeSeconds = 0);
  // The colour drawn now.
  QColor shownColour() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  Shade colour_;
  Shade previous_;
  double size_;
  AnimatedValue fade_{Curve{Curve::Easing::easeInOut, 0}, 1.0};
  TransitionFrames frames_;
};

// A floating backdrop for content: a capsule of frosted glass over what lies under it (a
// blurred picture of the ancestors' own painting there, D.surface at 0.85 opacity over it), a
// 1-point D.hair border inside its edge, and a drop shadow (black 0.35, radius 32, offset (0, 8))
// from the kit's cached shadow image. The blurred picture is taken when the glass is shown,
// moved or resized and when the appearance changes, never while painting, so the glass costs
// one image draw a frame. The widget keeps margins around the capsule for the shadow; the
// content (in its layout) brings its own padding.
class FloatingGlass final : public QWidget {
 public:
  static constexpr double kSurfaceOpacity = 0.85;
  static constexpr int kShadowSide = 32;
  static constexpr int kShadowBelow = 40;
  // How far the picture under the glass is scaled down and up again (its blur).
  static constexpr int kBlurFactor = 8;

  FloatingGlass(UiContext& context, QWidget* content, QWidget* parent = nullptr);
  // The capsule's rectangle (the widget less its shadow margins).
  QRectF glassRect() const;
  // The blurred picture of what lies under the capsule (null before it is first taken).
  const QImage& backdrop() const { return backdrop_; }
  // Takes the picture again now.
  void refreshBackdrop();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // Takes the picture once the events queued now have run.
  void scheduleBackdrop();

  UiContext& context_;
  QImage backdrop_;
  bool backdropQueued_ = false;
};

// A capsule slider: the track (`width` × 24, its whole rectangle takes clicks and drags) and,
// with a readout, the readout text in a 52-point frame. `label` is its accessible name. Tab
// reaches it; the arrow keys step it as the assistive increment does, Home and End go to the
// ends. Every change is announced (the value, and its spoken text as the description).
class CapsuleSlider final : public QWidget {
 public:
  CapsuleSlider(UiContext& context, Binding<double> value, Shade fill, double width, QString label,
                std::function<QString(double)> readout = {}, std::function<void(bool)> onEditingChanged = {},
                QWidget* parent = nullptr);

  // Repaints only when the fill differs from the one drawn.
  void setFill(Shade fill);
  // The owner calls this after the bound value may have changed elsewhere: repaints only when it
  // differs from the value last drawn.
  void sync();
  // A new readout (none: the row holds only the track).
  void setReadout(std::function<QString(double)> readout);
  bool dragging() const { return dragging_; }
  double value() const { return value_.get(); }
  const QString& label() const { return label_; }
  QString accessibleValue() const;
  // Assistive increment and decrement (±0.05 within 0 … 1); nothing while disabled.
  void increment();
  void decrement();
  // An assistive set: the value clamped to 0 … 1; nothing while disabled.
  void setValue(double value);
  QRectF trackRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void change(double x);
  // Tells a screen reader the value changed.
  void announce();

  UiContext& context_;
  Binding<double> value_;
  Shade fill_;
  double width_;
  QString label_;
  std::function<QString(double)> readout_;
  std::function<void(bool)> onEditingChanged_;
  bool dragging_ = false;
  bool pressed_ = false;
  AnimatedValue rail_;
  AnimatedValue readoutInk_;  // 1: D.ink, 0: D.ink2
  TransitionFrames frames_;
  std::optional<double> paintedValue_;  // the value the last paint drew
  std::optional<double> announcedValue_;  // the value last told to a screen reader
};

// An on/off switch: a 40 × 24 capsule, `onColor` when on and D.rail when off, with a white
// 20-point knob at its trailing (on) or leading (off) end. A tap toggles it, and so do Space and
// Return once Tab has reached it. `label` is its accessible name; to a screen reader it is a
// toggle with its checked state and a toggle action.
class DockSwitch final : public QWidget {
 public:
  static constexpr double kWidth = 40;
  static constexpr double kHeight = 24;

  // scale draws the same look smaller (the mini switch of the update footer).
  DockSwitch(UiContext& context, Binding<bool> isOn, Shade onColor, QString label, double scale = 1.0,
             QWidget* parent = nullptr);
  bool isOn() const { return isOn_.get(); }
  const QString& label() const { return label_; }
  QSize sizeHint() const override;
  // The owner calls this after the bound value may have changed elsewhere: the knob slides to it,
  // and nothing repaints when it is already there.
  void sync();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  Binding<bool> isOn_;
  Shade onColor_;
  QString label_;
  double scale_;
  AnimatedValue knob_;  // 0 leading (off) … 1 trailing (on)
  TransitionFrames frames_;
};

// The hover underline and cursor of a value the user scrubs sideways. Put on the widget that
// draws the value; that widget calls paint() at the end of its paintEvent with the content's
// rectangle. While hovered and enabled: a 1-point underline in `tint`, 2 points below the
// content. On entry, when enabled and nothing is pushed yet, the resize-left-right cursor is
// pushed; it is popped on leaving, hiding or destruction, whichever comes first.
class ScrubAffordance final : public QObject {
 public:
  ScrubAffordance(QWidget* view, bool enabled, Shade tint);

  void setEnabled(bool enabled);
  bool hovering() const { return hovering_; }
  bool pushed() const { return cursor_->pushed(); }
  void paint(QPainter& painter, const QRectF& content, const UiContext& context) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> view_;
  bool enabled_;
  Shade tint_;
  bool hovering_ = false;
  HoverCursor* cursor_;  // a child of the view: popped when the view goes
};

// A painted button that carries the selected state for accessibility while it is on (the
// chip, the dock's "FULL" capsule). Its accessible name is the widget's accessibleName.
class SelectableButton {
 public:
  virtual ~SelectableButton() = default;
  virtual bool selected() const = 0;
};

// A capsule chip button: `label` on a D.ink capsule with D.ground text when on, on D.raised
// with D.ink2 text when off; 28 tall with 12 side padding and 12-point medium text (compact:
// 24, 10, 11.5). The whole capsule takes clicks. Tooltip `help`, else `label`.
class ChipButton final : public ClickArea, public SelectableButton {
 public:
  ChipButton(UiContext& context, QString label, bool on, bool compact, std::optional<QString> help,
             std::function<void()> action, QWidget* parent = nullptr);

  void setOn(bool on);
  bool isOn() const { return on_; }
  bool selected() const override { return on_; }
  const QString& label() const { return label_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont font() const;

  UiContext& context_;
  QString label_;
  bool on_;
  bool compact_;
};

// Registers the accessibility of the shared controls (once, at start-up).
void installSharedControlsAccessibility();
