#pragma once
// ArrangeControl: the "Arrange" button of the Roles section's heading and its popover, which
// previews the store's proposed arrangement of roles for a chosen layout (Auto, Stereo, Voice
// anchor): the store's reasoning and one line per speaker it would change. "Cancel" closes it;
// "Apply" hands the plan shown back to the store and closes it whatever the store did. The
// layout survives closing and reopening; the plan is recomputed whenever the content is drawn
// anew (opening, a segment change, a store change while open). GUI thread.
#include <QWidget>

#include "store/AppStore.hpp"
#include "ui/kit/UiContext.hpp"

class Popover;
class QAbstractButton;
class QVBoxLayout;
class WrappingText;

class ArrangeControl final : public QWidget {
 public:
  using Layout = AppStore::ArrangeLayout;

  explicit ArrangeControl(UiContext& context, QWidget* parent = nullptr);

  bool isOpen() const { return open_; }
  void setOpen(bool open);
  Layout layout() const { return layout_; }
  void setLayout(Layout layout);
  // What the popover shows now.
  const AppStore::ArrangePlan& shownPlan() const { return plan_; }

  // The popover's parts, for tests and the gallery.
  QWidget* popover() const;
  QWidget* content() const { return content_; }
  QAbstractButton* segment(Layout layout) const;
  QWidget* cancelButton() const { return cancel_; }
  QWidget* applyButton() const { return apply_; }
  WrappingText* reasoning() const { return reasoning_; }
  QStringList moveLines() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void redrawProposal();
  void apply();

  UiContext& context_;
  bool open_ = false;
  Layout layout_ = Layout::automatic;
  AppStore::ArrangePlan plan_;
  QWidget* content_;
  Popover* popover_;
  QAbstractButton* segments_[3] = {};
  WrappingText* reasoning_;
  QWidget* moves_;
  QVBoxLayout* movesLayout_;
  QWidget* cancel_;
  QWidget* apply_;
};
