#pragma once
// ArrayTaskButton: one setup-task button (Calibrate, Tune or Rebuild) of the array strip. It
// runs its task when the store may run it, and cancels it while it runs; the face shows the
// kind's symbol and title and then the progress and stage, the last failure or the time of the
// last success. A 2-point bar along its bottom edge follows the task's progress. Disabled (and
// drawn at 0.4) unless running or runnable; the pressed face is drawn at 0.8 (TaskButtonStyle).
// GUI thread.
#include <QWidget>

#include "model/TaskKind.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/TaskButtonRules.hpp"

class TransitionFrames;

class ArrayTaskButton final : public QWidget {
 public:
  static constexpr double kHeight = 40;
  static constexpr double kPadding = 14;
  static constexpr double kRadius = 12;
  static constexpr double kDisabledOpacity = 0.4;
  static constexpr double kPressedOpacity = 0.8;

  ArrayTaskButton(UiContext& context, TaskKind kind, QWidget* parent = nullptr);

  TaskKind kind() const { return kind_; }
  bool running() const;
  bool enabled() const;
  bool clickable() const { return running() || enabled(); }
  // The face's opacity now (1 running or enabled, 0.4 otherwise).
  double faceOpacity() const;
  // Runs, or cancels a running task.
  void press();
  void refresh();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  TaskButtonRules::Facts facts() const;
  void animate();

  UiContext& context_;
  TaskKind kind_;
  bool hovering_ = false;
  bool pressed_ = false;
  AnimatedValue hover_{Curve{Curve::Easing::easeInOut, 0.15}, 0.0};
  AnimatedValue opacity_{Curve{Curve::Easing::easeInOut, 0.2}, 1.0};
  AnimatedValue progress_{Curve{Curve::Easing::linear, 0.1}, 0.0};
  TransitionFrames* frames_;
};
