#pragma once
// DeviceGlyph: a small line drawing of a speaker's kind on a width × 0.46 width canvas, every
// mark stroked in `tint` (1.5 points, round caps and joins), nothing filled, transparent
// elsewhere. Decoration only: hidden from assistive technology. GUI thread.
#include <QWidget>

#include "model/DeviceKind.hpp"
#include "ui/kit/UiContext.hpp"

class DeviceGlyph final : public QWidget {
 public:
  DeviceGlyph(UiContext& context, DeviceKind kind, double width, Shade tint, QWidget* parent = nullptr);

  DeviceKind kind() const { return kind_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  DeviceKind kind_;
  double width_;
  Shade tint_;
};
