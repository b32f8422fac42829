#pragma once
// ArrayStrip: the status card of the whole array: the "Array" heading with the health chip,
// the ENGINE, OUTPUT and ROOM EQ stats (with the Room EQ switch), a note about the setup tasks
// and the three task buttons, flowed into rows by StripFlowBox (the note is the flexible item,
// at least 150 points wide). It keeps no state; it reads the store again when a member it
// shows changes, the health chip on every tick. GUI thread.
#include <QWidget>
#include <array>

#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/ArrayStripRules.hpp"

class ArrayTaskButton;
class DockSwitch;
class TransitionFrames;

// The health chip: a 5-point dot in the verdict's colour (none while standing by) and the word.
// A change of the word eases in and out over 0.2 s: the capsule's colours blend and the old face
// fades into the new.
class HealthChip final : public QWidget {
 public:
  explicit HealthChip(UiContext& context, QWidget* parent = nullptr);
  void setHealth(const ArrayStripRules::Health& health);
  const ArrayStripRules::Health& health() const { return health_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  ArrayStripRules::Health health_;
  ArrayStripRules::Health previous_;
  AnimatedValue change_;  // 0: the previous face … 1: the present one
  TransitionFrames* frames_;
};

// A stat: the label (9-point bold, tracking 1.08, D.ink3) over the value (11-point monospaced,
// D.ink when bright, else D.ink3).
class StatStack final : public QWidget {
 public:
  StatStack(UiContext& context, QString label, QWidget* parent = nullptr);
  void setValue(const QString& value, bool bright);
  const QString& value() const { return value_; }
  bool bright() const { return bright_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  QString label_;
  QString value_;
  bool bright_ = true;
};

// The note line: 10-point medium text aligned to the trailing edge, cut with "…" when its
// space is too short. A change of emphasis eases in and out over 0.2 s (colour and text).
class NoteLine final : public QWidget {
 public:
  explicit NoteLine(UiContext& context, QWidget* parent = nullptr);
  void setNote(const ArrayStripRules::Note& note);
  const ArrayStripRules::Note& note() const { return note_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  ArrayStripRules::Note note_;
  ArrayStripRules::Note previous_;
  AnimatedValue change_;
  TransitionFrames* frames_;
};

class ArrayStrip final : public QWidget {
 public:
  explicit ArrayStrip(UiContext& context, QWidget* parent = nullptr);

  HealthChip* healthChip() const { return health_; }
  StatStack* engineStat() const { return engine_; }
  StatStack* outputStat() const { return output_; }
  StatStack* roomEQStat() const { return roomEQ_; }
  DockSwitch* roomEQSwitch() const { return switch_; }
  NoteLine* noteLine() const { return note_; }
  const std::array<ArrayTaskButton*, 3>& taskButtons() const { return buttons_; }
  // The nine flow items in order.
  const std::vector<QWidget*>& items() const { return items_; }

  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  HealthChip* health_;
  StatStack* engine_;
  StatStack* output_;
  StatStack* roomEQ_;
  DockSwitch* switch_;
  NoteLine* note_;
  std::array<ArrayTaskButton*, 3> buttons_{};
  std::vector<QWidget*> items_;
};
