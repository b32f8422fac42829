#pragma once
// InspHeader: the fixed top of the Tune inspector. It names what is tuned (one speaker or a
// linked group), gives a line of facts, the speaker's grade while exactly one speaker is
// selected (following the meter clock then), and fades in a warning while a selected speaker
// has no routed channel. No controls; a hairline at its foot. GUI thread.
#include <QWidget>

#include "ui/kit/UiContext.hpp"

class ElidedText;
class KitText;
class OpacityFade;
class WrappingText;

class InspHeader final : public QWidget {
 public:
  explicit InspHeader(UiContext& context, QWidget* parent = nullptr);

  // Reads the store again.
  void refresh();

  // The parts, for tests and the gallery.
  ElidedText* title() const { return title_; }
  WrappingText* detail() const { return detail_; }
  QWidget* gradeBlock() const { return grade_; }
  KitText* gradeLabel() const { return gradeLabel_; }
  WrappingText* gradeReason() const { return gradeReason_; }
  QWidget* warningRow() const { return warning_; }
  KitText* warningText() const { return warningText_; }
  OpacityFade* warningFade() const { return warningFade_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  ElidedText* title_;
  WrappingText* detail_;
  QWidget* grade_;
  KitText* gradeLabel_;
  WrappingText* gradeReason_;
  QWidget* warning_;
  KitText* warningText_;
  OpacityFade* warningFade_;
  bool single_ = false;
};
