#pragma once
// Help and accessibility for custom-painted views, whose elements (a seat, a stage node, a
// chip) are regions of one widget rather than widgets of their own. GUI thread.
//
// RegionToolTips: the view names its regions with their help texts; a tooltip request over a
// region shows its text, elsewhere none, and leaving the view clears it.
//
// PaintedElements: a painted view lists its elements (rectangle, name, value, button or static,
// selected), and accessibility exposes them as children of the view. Value controls also
// answer the value interface and the increase and decrease actions (by their step).
// installPaintedAccessibility() registers the factory once, at start-up.
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

class RegionToolTips final : public QObject {
 public:
  struct Region {
    QRectF rect;
    QString help;
  };

  explicit RegionToolTips(QWidget* view);
  void setRegions(std::vector<Region> regions) { regions_ = std::move(regions); }
  // The help text at a point of the view, if a region holds it (the last one drawn wins).
  std::optional<QString> helpAt(QPointF point) const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWidget> view_;
  std::vector<Region> regions_;
};

struct PaintedElement {
  enum class Role { button, staticText };
  struct Range {
    double value = 0, minimum = 0, maximum = 1, step = 0.05;
  };

  QRectF rect;
  QString name;
  QString value;
  QString description;  // the accessibility hint (what a press does), empty for none
  Role role = Role::staticText;
  bool selected = false;
  std::optional<Range> range;          // value controls
  std::function<void(double)> setValue;  // value controls: sets a new value
  std::function<void()> press;           // buttons
};

// A painted view that exposes its elements to accessibility.
class PaintedElements {
 public:
  virtual ~PaintedElements() = default;
  virtual std::vector<PaintedElement> accessibleElements() const = 0;
};

void installPaintedAccessibility();
