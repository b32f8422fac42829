#pragma once
// A widget that counts its paints: the tests that check a change repaints a view (and only
// once) watch one of these.
#include <QWidget>

namespace {

class CountingView final : public QWidget {
 public:
  int paints = 0;

 protected:
  void paintEvent(QPaintEvent*) override { ++paints; }
};

}  // namespace
