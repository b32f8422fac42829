#pragma once
// StoreSignal: the store's observation as a Qt signal. One per store; it subscribes once and
// emits changed() once per delivery with the ids that changed in that main-loop turn.
//
// A view declares the properties it reads with watch(): it then updates (repaints, or runs its
// rebuild) only when one of them is in a delivered set. Views that follow engine values read
// `tick`. GUI thread.
//
// ModelSignal does the same for the other observable models the window shows (CrashNotice,
// UpdateController, PermissionsModel): changed() once per turn after any change.
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "store/AppStore.hpp"

Q_DECLARE_METATYPE(StoreChanges)

class StoreSignal final : public QObject {
  Q_OBJECT
 public:
  explicit StoreSignal(std::shared_ptr<AppStore> store, QObject* parent = nullptr);

  AppStore& store() const { return *store_; }

  // Runs onChange (default: view->update()) after every delivery that holds one of reads,
  // while view lives. A delivery that holds nothing but `tick` (the meters' redraw counter) waits
  // while the view's window is not presented (WindowPresence): onChange runs once when it is
  // presented again.
  void watch(QWidget* view, StoreChanges reads, std::function<void()> onChange = {});

 Q_SIGNALS:
  void changed(const StoreChanges& changes);

 private:
  std::shared_ptr<AppStore> store_;
  AppStore::Subscription subscription_;
};

class ModelSignal final : public QObject {
  Q_OBJECT
 public:
  // Observes a model that offers observe(callback) -> id and unobserve(id); the model must
  // outlive this object (hold it in the same owner).
  template <class Model>
  static ModelSignal* of(Model& model, QObject* parent = nullptr) {
    auto* signal = new ModelSignal(parent);
    signal->id_ = model.observe([guard = QPointer<ModelSignal>(signal)] {
      if (guard) Q_EMIT guard->changed();
    });
    signal->unobserve_ = [&model](uint64_t id) { model.unobserve(id); };
    return signal;
  }
  // The same over a shared model, held weakly: the observation ends only while the model lives,
  // so an owner whose members release the model before its children die never touches it freed.
  template <class Model>
  static ModelSignal* ofShared(const std::shared_ptr<Model>& model, QObject* parent = nullptr) {
    auto* signal = of(*model, parent);
    signal->unobserve_ = [weak = std::weak_ptr<Model>(model)](uint64_t id) {
      if (auto live = weak.lock()) live->unobserve(id);
    };
    return signal;
  }
  ~ModelSignal() override {
    if (unobserve_) unobserve_(id_);
  }

  // Runs onChange (default: view->update()) after every change, while view lives.
  void watch(QWidget* view, std::function<void()> onChange = {});

 Q_SIGNALS:
  void changed();

 private:
  explicit ModelSignal(QObject* parent) : QObject(parent) {}
  uint64_t id_ = 0;
  std::function<void(uint64_t)> unobserve_;
};
