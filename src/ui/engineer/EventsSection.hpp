#pragma once
// EventsSection: the Engineer panel's event list: the store's 14 newest activity rows, newest
// first, each its local time ("HH:mm:ss", small monospaced D.ink3) beside its text (D.ink2,
// wrapping, the time level with the first line); with an empty log, one sentence in D.ink3.
// Texts come from devices, peers and notices and are drawn as typed. It is rebuilt when the
// log changes. GUI thread.
#include <QWidget>
#include <vector>

#include "ui/kit/UiContext.hpp"

class KitText;
class QVBoxLayout;
class WrappingText;

class EventsSection final : public QWidget {
 public:
  static constexpr double kTimePoints = 10;
  static constexpr double kTextPoints = 11.5;

  struct Row {
    KitText* time;
    WrappingText* text;
  };

  explicit EventsSection(UiContext& context, QWidget* parent = nullptr);
  void refresh();

  WrappingText* emptyText() const { return empty_; }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  UiContext& context_;
  QVBoxLayout* list_;
  WrappingText* empty_;
  std::vector<Row> rows_;
  std::vector<QWidget*> rowWidgets_;
};
