/*
 * Gives regions painted inside one widget what separate widgets would have: tooltips, accessible
 * children and keyboard focus. RegionToolTips filters its view's events and looks up help by
 * position. For accessibility, paintedFactory wraps a view that implements PaintedElements, and
 * the ElementAccessible children keep an index and ask accessibleElements() again when queried.
 * PaintedKeyboard filters the application's events and stores the current element's index in a
 * property on the view, which the accessible children read back to report focus.
 * installPaintedAccessibility() has to run after the application object exists, or the keyboard
 * filter is not installed.
 */
#include "ui/paint/PaintedHelp.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QToolTip>
#include <algorithm>
#include <map>

// The view is both parent and filtered object, so the filter is destroyed with it.
RegionToolTips::RegionToolTips(QWidget* view) : QObject(view), view_(view) { view->installEventFilter(this); }

std::optional<QString> RegionToolTips::helpAt(QPointF point) const {
  // Searched from the last region back, so the topmost wins. A region with empty help does not
  // block: one below it that has a text still answers.
  for (auto it = regions_.rbegin(); it != regions_.rend(); ++it) {
    if (it->rect.contains(point) && !it->help.isEmpty()) return it->help;
  }
  return std::nullopt;
}

bool RegionToolTips::eventFilter(QObject* watched, QEvent* event) {
  if (watched != view_) return false;
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    if (auto text = helpAt(help->pos())) {
      QToolTip::showText(help->globalPos(), *text, view_);
    } else {
      QToolTip::hideText();
      event->ignore();
    }
    // Consumed with or without a text, so the widget's own tooltip handling does not run as well.
    return true;
  }
  if (event->type() == QEvent::Leave) QToolTip::hideText();
  return false;
}

namespace {

class PaintedViewAccessible;

// The element a painted view's keyboard stands on (its index), kept on the view.
const char* const kCurrentElement = "quillaryCurrentElement";

bool actionable(const PaintedElement& e) { return e.range.has_value() || static_cast<bool>(e.press); }

// Gives -1 both for a view without the property and for one whose keyboard stands on nothing yet.
// Code that must tell these apart checks whether the property is valid.
int currentElement(const QWidget* view) {
  const QVariant v = view ? view->property(kCurrentElement) : QVariant();
  return v.isValid() ? v.toInt() : -1;
}

// One painted element, read fresh from its view on every question.
class ElementAccessible final : public QAccessibleInterface,
                                public QAccessibleValueInterface,
                                public QAccessibleActionInterface {
 public:
  ElementAccessible(QWidget* view, int index) : view_(view), index_(index) {}

  bool isValid() const override { return view_ && element().has_value(); }
  // An element has no QObject of its own, so it is found again through its registered id rather
  // than through an object.
  QObject* object() const override { return nullptr; }
  QWindow* window() const override { return view_ ? view_->window()->windowHandle() : nullptr; }
  QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(view_); }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    auto e = element();
    if (!e) return {};
    if (t == QAccessible::Name) return e->name;
    if (t == QAccessible::Value) return e->value;
    if (t == QAccessible::Description) return e->description;
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    auto e = element();
    if (!e || !view_) return {};
    // Rounded outwards to whole pixels: an element at x 10.4 with width 20 spans 10 to 31, so its
    // reported width is 21.
    QRect local = e->rect.toAlignedRect();
    return QRect(view_->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override {
    auto e = element();
    // A range outranks the declared role: a valued element is a slider even if it is listed as a
    // button.
    if (e && e->range) return QAccessible::Slider;
    return e && e->role == PaintedElement::Role::button ? QAccessible::Button : QAccessible::StaticText;
  }
  QAccessible::State state() const override {
    QAccessible::State s;
    auto e = element();
    if (e && e->selected) {
      s.selectable = true;
      s.selected = true;
    }
    if (!view_ || !view_->isVisible()) s.invisible = true;
    if (e && actionable(*e)) {
      s.focusable = true;
      // Focus needs both halves: the widget has the keyboard, and its stored index is this
      // element's. The index stays on the view after focus leaves, so it is not enough alone.
      s.focused = view_ && view_->hasFocus() && currentElement(view_) == index_;
    }
    return s;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    auto e = element();
    // The casts matter because the result is a void pointer: with several base classes, each
    // interface sits at its own address within the object. The value interface is offered just
    // while the element has a range.
    if (type == QAccessible::ValueInterface && e && e->range) return static_cast<QAccessibleValueInterface*>(this);
    if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
  }

  // Value.
  QVariant currentValue() const override { return element() && element()->range ? element()->range->value : QVariant(); }
  void setCurrentValue(const QVariant& value) override {
    auto e = element();
    // The clamp keeps requests within the element's limits: with a range of 0 to 1, a request for
    // 1.2 sets 1.
    if (e && e->range && e->setValue) e->setValue(std::clamp(value.toDouble(), e->range->minimum, e->range->maximum));
  }
  QVariant maximumValue() const override { return element() && element()->range ? element()->range->maximum : QVariant(); }
  QVariant minimumValue() const override { return element() && element()->range ? element()->range->minimum : QVariant(); }
  QVariant minimumStepSize() const override { return element() && element()->range ? element()->range->step : QVariant(); }

  // Actions.
  QStringList actionNames() const override {
    auto e = element();
    if (!e) return {};
    if (e->range) return {increaseAction(), decreaseAction()};
    if (e->press) return {pressAction()};
    return {};
  }
  void doAction(const QString& name) override {
    auto e = element();
    if (!e) return;
    if (e->range && (name == increaseAction() || name == decreaseAction())) {
      double step = name == increaseAction() ? e->range->step : -e->range->step;
      // Goes through setCurrentValue() for its clamp: a step of 0.05 from 0.98 asks for 1.03 and
      // sets 1 when the maximum is 1.
      setCurrentValue(e->range->value + step);
    } else if (e->press && name == pressAction()) {
      e->press();
    }
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  std::optional<PaintedElement> element() const {
    // A destroyed view gives a null pointer here, and the cast passes that on as null, so the
    // callers get no element instead of a dangling one.
    auto* source = dynamic_cast<PaintedElements*>(view_.data());
    if (!source) return std::nullopt;
    auto elements = source->accessibleElements();
    // The view may list fewer elements than when this interface was made; an index past the end
    // then makes it invalid.
    if (index_ < 0 || index_ >= int(elements.size())) return std::nullopt;
    return elements[size_t(index_)];
  }

  // Cleared by Qt when the view is destroyed, since an accessibility client may still ask after
  // that.
  QPointer<QWidget> view_;
  int index_;
};

// The painted view: its elements are its children. Child interfaces are made once per index
// and registered with accessibility, which keeps them (and their ids) stable.
class PaintedViewAccessible final : public QAccessibleWidget {
 public:
  explicit PaintedViewAccessible(QWidget* view) : QAccessibleWidget(view, QAccessible::Client) {}

  // The painted elements, then the view's child widgets (the stage's buttons over its painting).
  int childCount() const override { return elementCount() + QAccessibleWidget::childCount(); }
  QAccessibleInterface* child(int index) const override {
    if (index < 0 || index >= childCount()) return nullptr;
    // Child widgets are numbered after the elements: with 3 elements and 2 child widgets, index 4
    // is child widget 1. indexOfChild() applies the same offset in reverse.
    if (index >= elementCount()) return QAccessibleWidget::child(index - elementCount());
    auto it = children_.find(index);
    if (it != children_.end()) return QAccessible::accessibleInterface(it->second);
    auto* child = new ElementAccessible(widget(), index);
    // Registration hands the interface to accessibility's cache, so the map keeps the id and looks
    // the pointer up when it is needed.
    children_[index] = QAccessible::registerAccessibleInterface(child);
    return child;
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    for (const auto& [index, id] : children_) {
      if (QAccessible::accessibleInterface(id) == child) return index;
    }
    const int widgetIndex = QAccessibleWidget::indexOfChild(child);
    return widgetIndex < 0 ? -1 : elementCount() + widgetIndex;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Real child widgets lie over the painting and are tried first. The elements are then searched
    // from last to first, so the one listed later wins where two overlap.
    if (QAccessibleInterface* over = QAccessibleWidget::childAt(x, y)) return over;
    const QPoint local = widget()->mapFromGlobal(QPoint(x, y));
    auto elements = source()->accessibleElements();
    for (int i = int(elements.size()) - 1; i >= 0; --i) {
      if (elements[size_t(i)].rect.contains(local)) return child(i);
    }
    return nullptr;
  }
  ~PaintedViewAccessible() override {
    // The registered children are not deleted along with this map of ids; they have to be released
    // by id.
    for (const auto& [index, id] : children_) QAccessible::deleteAccessibleInterface(id);
  }

 private:
  PaintedElements* source() const { return dynamic_cast<PaintedElements*>(widget()); }
  int elementCount() const { return int(source()->accessibleElements().size()); }
  mutable std::map<int, QAccessible::Id> children_;
};

QAccessibleInterface* paintedFactory(const QString&, QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  // A cross-cast, as PaintedElements is not a base of QWidget. Returning null for other objects
  // leaves them to the remaining factories.
  if (widget && dynamic_cast<PaintedElements*>(widget)) return new PaintedViewAccessible(widget);
  return nullptr;
}

}  // namespace

// The keyboard of a painted view: Tab reaches the view and then goes through its pressable and
// valued elements one by one before it leaves; Space, Return and Enter press the element, the
// arrow keys step a valued one by its step (up or right more). The element the keyboard stands
// on has the accessibility focus.
class PaintedKeyboard final : public QObject {
 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* view = qobject_cast<QWidget*>(watched);
    if (!view) return false;
    // A view is taken on when it is polished, if it takes no focus by itself. One with a focus
    // policy of its own never gets the property here, so the check further down leaves its keys
    // alone. The property also marks the view as already taken on.
    if (event->type() == QEvent::Polish && dynamic_cast<PaintedElements*>(view) && view->focusPolicy() == Qt::NoFocus &&
        !view->property(kCurrentElement).isValid()) {
      view->setFocusPolicy(Qt::TabFocus);
      view->setProperty("quillaryFocusRing", true);
      view->setProperty(kCurrentElement, -1);
      return false;
    }
    auto* source = dynamic_cast<PaintedElements*>(view);
    if (!source || !view->property(kCurrentElement).isValid()) return false;
    if (event->type() == QEvent::FocusIn) {
      const auto reason = static_cast<QFocusEvent*>(event)->reason();
      const auto elements = source->accessibleElements();
      // Starts just outside the list, as moveTo() skips its starting index: with 5 elements,
      // Backtab starts from 5 and tries 4 first, while Tab starts from -1 and tries 0.
      moveTo(view, elements, reason == Qt::BacktabFocusReason ? int(elements.size()) : -1, reason != Qt::BacktabFocusReason);
      return false;
    }
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    const auto elements = source->accessibleElements();
    const int at = currentElement(view);
    // The stored index may be older than this list, so it is checked before it is used to read an
    // element.
    const bool valid = at >= 0 && at < int(elements.size());
    switch (key->key()) {
      case Qt::Key_Tab:
      case Qt::Key_Backtab: {
        if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
        // Shift+Tab counts as backwards whether it arrives as Backtab or as Tab with Shift held.
        const bool forward = key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier);
        return moveTo(view, elements, at, forward);  // at the last element Tab leaves the view
      }
      case Qt::Key_Space:
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // Left unhandled when there is nothing to press, so the view can still receive the key.
        if (!valid || !elements[size_t(at)].press) return false;
        elements[size_t(at)].press();
        return true;
      case Qt::Key_Up:
      case Qt::Key_Right:
      case Qt::Key_Down:
      case Qt::Key_Left: {
        if (!valid || !elements[size_t(at)].range || !elements[size_t(at)].setValue) return false;
        const auto& e = elements[size_t(at)];
        const double step = key->key() == Qt::Key_Up || key->key() == Qt::Key_Right ? e.range->step : -e.range->step;
        // Stays within the range at the ends: stepping down by 0.05 from 0.02 with a minimum of 0
        // sets 0.
        e.setValue(std::clamp(e.range->value + step, e.range->minimum, e.range->maximum));
        QAccessibleValueChangeEvent changed(view, e.range->value + step);
        changed.setChild(at);
        QAccessible::updateAccessibility(&changed);
        return true;
      }
      default: return false;
    }
  }

 private:
  // Moves to the next actionable element after `from` (or before it); false when there is none.
  static bool moveTo(QWidget* view, const std::vector<PaintedElement>& elements, int from, bool forward) {
    // Skips elements that can be neither pressed nor valued. Running off either end returns false
    // without touching the stored index, and the unhandled Tab then moves focus on to the next
    // widget.
    for (int i = forward ? from + 1 : from - 1; i >= 0 && i < int(elements.size()); i += forward ? 1 : -1) {
      if (!actionable(elements[size_t(i)])) continue;
      // Stored before the focus event goes out, because a client that reacts to it asks state(),
      // which compares against this index.
      view->setProperty(kCurrentElement, i);
      view->update();
      QAccessibleEvent focus(view, QAccessible::Focus);
      // The element's index is also its child index, since the accessible view numbers elements
      // ahead of child widgets.
      focus.setChild(i);
      QAccessible::updateAccessibility(&focus);
      return true;
    }
    return false;
  }
};

void installPaintedAccessibility() {
  static bool installed = false;
  // A second call would add another application filter, and a single FocusIn would then be handled
  // twice.
  if (installed) return;
  installed = true;
  QAccessible::installFactory(paintedFactory);
  if (auto* app = QCoreApplication::instance()) app->installEventFilter(new PaintedKeyboard);
}
