#pragma once
// ActivityPopover: the list of what the store logged as activity, newest first, with the time
// of each row, and the "Copy day log" button. 340 points wide; the list scrolls beyond 260
// points. It rebuilds when the activity log changes. GUI thread.
#include <QWidget>

#include "ui/kit/UiContext.hpp"

class QScrollArea;
class QVBoxLayout;

class ActivityPopover final : public QWidget {
 public:
  explicit ActivityPopover(UiContext& context, QWidget* parent = nullptr);

  QWidget* copyButton() const { return copy_; }
  // The list (none while the log is empty) and its rows.
  QScrollArea* list() const { return list_; }
  int rowCount() const;
  QSize sizeHint() const override;
  void rebuild();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void fitHost();

  UiContext& context_;
  QVBoxLayout* column_;
  QWidget* copy_;
  QWidget* body_ = nullptr;
  QScrollArea* list_ = nullptr;
};
