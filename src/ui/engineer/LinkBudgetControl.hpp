#pragma once
// LinkBudgetControl: the Engineer panel's Wi-Fi link budget group. A row with the title, the
// shown budget, a stepper (10 … 400 in steps of 5; two small arrow buttons, and the arrow keys)
// and, while a budget is stored, the "Default" capsule; under it the status line: the bandwidth
// in use (sent while the array plays, planned while stopped) against the node layer's budget and
// the number of node streams, in D.alert when over. The stored budget is the panel's binding to
// "link.budget.mbps" (0: none stored); the control snaps and writes it and redraws. It re-reads
// the node figures on every store delivery of live, tick or the device list. GUI thread.
#include <QWidget>

#include "ui/kit/SharedControls.hpp"
#include "ui/kit/UiContext.hpp"

class KitText;
class WrappingText;
class RaisedCapsuleButton;

// The two arrow buttons of the budget. The accessible name is the budget's title and the value
// the budget in megabits per second; Up and Down step as the arrows do.
class BudgetStepper final : public QWidget {
 public:
  static constexpr double kWidth = 14;
  static constexpr double kHeight = 22;

  BudgetStepper(UiContext& context, std::function<void()> up, std::function<void()> down, QWidget* parent = nullptr);
  // The spoken value; a change is announced (the value, and the text as the description).
  void setAccessibleValue(const QString& value);
  const QString& accessibleValue() const { return accessibleValue_; }
  // The budget a screen reader reads and sets (Mbps); set snaps and clamps as the control does.
  void setValueAccess(std::function<double()> get, std::function<void(double)> set);
  double value() const { return get_ ? get_() : 0; }
  void setValue(double mbps) {
    if (set_) set_(mbps);
  }
  // The halves that take clicks.
  QRectF upRect() const;
  QRectF downRect() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  UiContext& context_;
  std::function<void()> up_;
  std::function<void()> down_;
  QString accessibleValue_;
  std::function<double()> get_;
  std::function<void(double)> set_;
};

class LinkBudgetControl final : public QWidget {
 public:
  static constexpr double kTitlePoints = 13;
  static constexpr double kSmallPoints = 10;

  // The stored budget in the standard settings ("link.budget.mbps", 0 when absent).
  static Binding<double> storedSetting();

  LinkBudgetControl(UiContext& context, Binding<double> stored, QWidget* parent = nullptr);
  // Re-reads the stored budget, the node figures and the store; redraws in place.
  void refresh();

  // linkBudgetBinding: the shown budget, and the setter that snaps, clamps and stores.
  double budget() const;
  void setBudget(double proposed);
  void stepUp();
  void stepDown();

  KitText* valueText() const { return value_; }
  WrappingText* statusText() const { return status_; }
  RaisedCapsuleButton* defaultButton() const { return default_; }
  BudgetStepper* stepper() const { return stepper_; }

 private:
  UiContext& context_;
  Binding<double> stored_;
  KitText* value_;
  BudgetStepper* stepper_;
  RaisedCapsuleButton* default_;
  WrappingText* status_;
};
