#pragma once
// CanonicalRoom: the room a device stands in for: a box in perspective with the eight seats,
// the listener, and, for a discrete source, dashed curves along which an uncarried seat's
// content folds; then a legend and a caption. A click on a filled seat auditions that role
// through the device (the store ignores it while stopped). Each seat has its help text and is
// one accessibility element. It keeps no state; it repaints when the store members it reads
// change (engine texts on tick). GUI thread.
#include <QWidget>

#include "model/SpeakerDevice.hpp"
#include "ui/paint/PaintedHelp.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/CanonicalRoomRules.hpp"

class CanonicalRoom final : public QWidget, public PaintedElements {
 public:
  CanonicalRoom(UiContext& context, SpeakerDevice device, QWidget* parent = nullptr);

  void setDevice(SpeakerDevice device);
  const SpeakerDevice& device() const { return device_; }
  // The canvas (full width, 205 high) and a seat's centre on it.
  QRectF canvasRect() const;
  QPointF seatPoint(Role role) const;
  std::vector<PaintedElement> accessibleElements() const override;
  const RegionToolTips& toolTips() const { return *tips_; }
  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return false; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Facts {
    RoleSet lit;
    RoleSet covered;
    bool discrete = false;
    bool heights = false;
    bool live = false;
  };
  Facts facts() const;
  std::optional<Role> seatAt(QPointF point) const;
  void updateRegions();

  UiContext& context_;
  SpeakerDevice device_;
  RegionToolTips* tips_;
};
