/*
 * Re-emits the store's change notices as a Qt signal, on which a watching view repaints or runs
 * its own callback; notices touching nothing the view reads are dropped.
 */
#include "ui/StoreSignal.hpp"

StoreSignal::StoreSignal(std::shared_ptr<AppStore> store, QObject* parent) : QObject(parent), store_(std::move(store)) {
  qRegisterMetaType<StoreChanges>();
  QPointer<StoreSignal> self(this);
  subscription_ = store_->observe([self](const StoreChanges& changes) {
    if (self) Q_EMIT self->changed(changes);
  });
}

void StoreSignal::watch(QWidget* view, StoreChanges reads, std::function<void()> onChange) {
  // With the view as context, Qt ends the connection when the view is destroyed, before its
  // captured pointer could dangle.
  connect(this, &StoreSignal::changed, view, [view, reads, onChange = std::move(onChange)](const StoreChanges& changes) {
    if ((changes & reads).none()) return;
    if (onChange) {
      onChange();
    } else {
      view->update();
    }
  });
}

void ModelSignal::watch(QWidget* view, std::function<void()> onChange) {
  connect(this, &ModelSignal::changed, view, [view, onChange = std::move(onChange)] {
    if (onChange) {
      onChange();
    } else {
      view->update();
    }
  });
}
