#pragma once
// How views follow the store (StoreRegistrar, one per store). Every observable property has an id (StoreProp); a change marks
// its id, and the marks of one main-loop turn are delivered together, once, on the main loop,
// to every subscriber in subscription order (StoreChanges: the set of ids that changed). A
// window thus repaints once per turn and never sees half an edit. A subscriber may change the
// store; those changes come in the next delivery.
//
// Prop<T> is one observable property:
//   set(v)        stores v; marks the id only when v differs from the old value (pointers
//                 compare by identity), then runs the change hook with the old value, also
//                 when nothing changed;
//   mutate(f)     changes the value in place (append, increment, one map entry): always marks
//                 and runs the hook;
//   initialise(v) stores v without hook or mark (construction's first step).
// A hook may assign its own property again; the nested assignment runs its own hook.
//
// Threads: main thread only (asserted in debug builds).
#include <bitset>
#include <cassert>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/MainLoop.hpp"

enum class StoreProp : std::uint16_t {
#define STORE_PROP(name, Type, initial) name,
#define STORE_HOOKED_PROP(name, Type, initial, hook) name,
#include "store/AppStoreProps.def"
#undef STORE_PROP
#undef STORE_HOOKED_PROP
  count
};

using StoreChanges = std::bitset<static_cast<std::size_t>(StoreProp::count)>;

inline StoreChanges storeChanges(std::initializer_list<StoreProp> ids) {
  StoreChanges c;
  for (StoreProp id : ids) c.set(static_cast<std::size_t>(id));
  return c;
}

class StoreRegistrar {
 public:
  using Callback = std::function<void(const StoreChanges&)>;

  // Ends the subscription when dropped (or on reset()).
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept { *this = std::move(other); }
    Subscription& operator=(Subscription&& other) noexcept;
    ~Subscription() { reset(); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    void reset();

   private:
    friend class StoreRegistrar;
    std::weak_ptr<void> state_;
    void (*unsubscribe_)(const std::shared_ptr<void>&, std::uint64_t) = nullptr;
    std::uint64_t id_ = 0;
  };

  StoreRegistrar();
  StoreRegistrar(const StoreRegistrar&) = delete;
  StoreRegistrar& operator=(const StoreRegistrar&) = delete;

  Subscription observe(Callback callback);
  // Marks a change; the first mark of a turn queues the delivery on the main loop.
  void mark(StoreProp id);
  // Forgets the marks not yet delivered (the end of construction: nobody is told of it).
  void discardPending();
  // Delivers the pending marks now (the queued delivery calls this).
  void deliver();

  static void assertMainThread() {
    assert(!MainLoop::hasMain() || MainLoop::main().isLoopThread());
  }

 private:
  struct State {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Callback>>> subscribers;
    std::uint64_t nextId = 1;
    StoreChanges pending;
    bool queued = false;
  };
  static void deliver(const std::shared_ptr<State>& state);
  static void unsubscribe(const std::shared_ptr<void>& state, std::uint64_t id);

  std::shared_ptr<State> state_;
};

template <class T>
class Prop {
 public:
  using Hook = std::function<void(const T& old)>;

  Prop(StoreRegistrar& observation, StoreProp id, T initial)
      : observation_(observation), id_(id), value_(std::move(initial)) {}
  Prop(const Prop&) = delete;
  Prop& operator=(const Prop&) = delete;

  const T& get() const { return value_; }
  operator const T&() const { return value_; }
  const T* operator->() const { return &value_; }
  StoreProp id() const { return id_; }

  void set(T value) {
    StoreRegistrar::assertMainThread();
    T old = std::exchange(value_, std::move(value));
    if (!(old == value_)) observation_.mark(id_);
    if (hook_) hook_(old);
  }

  template <class F>
  void mutate(F&& change) {
    StoreRegistrar::assertMainThread();
    if (hook_) {
      T old = value_;
      change(value_);
      observation_.mark(id_);
      hook_(old);
    } else {
      change(value_);
      observation_.mark(id_);
    }
  }

  void initialise(T value) { value_ = std::move(value); }
  void setHook(Hook hook) { hook_ = std::move(hook); }

 private:
  StoreRegistrar& observation_;
  StoreProp id_;
  T value_;
  Hook hook_;
};
