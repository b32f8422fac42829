/*
 * Turns store and model observation into Qt signals and lets views hang a refresh on them. Each
 * delivery is cut down to the properties a view reads, and a tick-only result for a window that is
 * off screen is remembered as owed until WindowPresence reports a change. The view is the context
 * object of every connection, so Qt drops the connections when it is destroyed and the raw view
 * pointer is not used afterwards.
 */
#include "ui/bridge/StoreSignal.hpp"

#include "ui/bridge/WindowPresence.hpp"

StoreSignal::StoreSignal(std::shared_ptr<AppStore> store, QObject* parent) : QObject(parent), store_(std::move(store)) {
  qRegisterMetaType<StoreChanges>();
  QPointer<StoreSignal> self(this);
  subscription_ = store_->observe([self](const StoreChanges& changes) {
    if (self) Q_EMIT self->changed(changes);
  });
}

void StoreSignal::watch(QWidget* view, StoreChanges reads, std::function<void()> onChange) {
  auto run = [view, onChange = std::move(onChange)] {
    if (onChange) {
      onChange();
    } else {
      view->update();
    }
  };
  // Set while a tick-only delivery waits for the window to be presented again.
  auto owed = std::make_shared<bool>(false);
  connect(this, &StoreSignal::changed, view, [view, reads, run, owed](const StoreChanges& changes) {
    // The test looks at what is left after the cut. A view reading tick and activityLog waits on
    // {tick}, but runs on {tick, activityLog} even when hidden, and that run also settles an owed
    // tick.
    const StoreChanges read = changes & reads;
    if (read.none()) return;
    if (read == storeChanges({StoreProp::tick}) && !WindowPresence::shared().presented(view)) {
      *owed = true;
      return;
    }
    *owed = false;
    run();
  });
  connect(&WindowPresence::shared(), &WindowPresence::changed, view, [view, run, owed] {
    if (!*owed || !WindowPresence::shared().presented(view)) return;
    *owed = false;
    run();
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
