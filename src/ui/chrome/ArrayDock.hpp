#pragma once
// ArrayDock: the floating bar of whole-array sound controls along the bottom of the window:
// Separation (a slider), Steady volume (a switch, its caption and the "FULL" capsule), Dialogue
// (a slider) and Lip-sync (a trim stepper between two chips), on a floating glass. Each control
// writes one store setting; the lip-sync stepper collects clicks and writes the store once,
// 1.5 s after the last one (through the main loop). It repaints when a property it reads
// changes; engine texts (source mode, leveler ride) follow `tick`. GUI thread.
#include <QWidget>
#include <memory>

#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/ArrayDockRules.hpp"

class CapsuleSlider;
class ChipButton;
class DockSwitch;
class ElidedText;
class FloatingGlass;
class KitText;
class FullCapsule;
class QGraphicsOpacityEffect;
class TransitionFrames;

class ArrayDock final : public QWidget {
 public:
  static constexpr int kBarHeight = 48;

  explicit ArrayDock(UiContext& context, QWidget* parent = nullptr);
  ~ArrayDock() override;

  // One lip-sync step of d ms (the chips call it with −5 and +5).
  void nudgeTrim(double d);

  // The parts, for the window's tests and the gallery.
  CapsuleSlider* separationSlider() const { return separation_; }
  CapsuleSlider* dialogueSlider() const { return dialogue_; }
  DockSwitch* levelerSwitch() const { return leveler_; }
  QWidget* fullCapsule() const;
  ElidedText* levelerCaption() const { return caption_; }
  KitText* discreteNote() const { return discrete_; }
  KitText* trimReadout() const { return trim_; }
  KitText* wholeHome() const { return wholeHome_; }
  ChipButton* minusChip() const { return minus_; }
  ChipButton* plusChip() const { return plus_; }
  const TrimStepper& stepper() const { return *stepper_; }

  // Reads the store again (the StoreSignal calls it on a change of what the dock reads).
  void refresh();

 private:
  QWidget* buildRow();
  bool discreteSource() const;

  UiContext& context_;
  std::unique_ptr<TrimStepper> stepper_;
  FloatingGlass* glass_ = nullptr;
  CapsuleSlider* separation_ = nullptr;
  CapsuleSlider* dialogue_ = nullptr;
  DockSwitch* leveler_ = nullptr;
  FullCapsule* full_ = nullptr;
  ElidedText* caption_ = nullptr;
  KitText* discrete_ = nullptr;
  KitText* trim_ = nullptr;
  KitText* wholeHome_ = nullptr;
  ChipButton* minus_ = nullptr;
  ChipButton* plus_ = nullptr;
  QWidget* levelerGroup_ = nullptr;
  QWidget* lipsyncGroup_ = nullptr;
  bool shownDiscrete_ = false;
  // The separation slider fades to 0.35 for a discrete source, ease-in-out over 0.25 s.
  AnimatedValue separationOpacity_{Curve{Curve::Easing::easeInOut, 0.25}, 1.0};
  QGraphicsOpacityEffect* separationEffect_ = nullptr;
  TransitionFrames* separationFrames_ = nullptr;
};
