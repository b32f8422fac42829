#pragma once
// Relaxed<T>: one lock-free figure that one thread writes and others read, each reading standing
// alone (no order with other memory is promised): the render thread's published levels and
// detector flags, read by the meters and reports. Assignment stores and conversion loads with
// relaxed order, so the writer's code reads as plain assignments; copying copies the value.
// Neither allocates nor locks.
#include <atomic>

template <class T>
class Relaxed {
 public:
  static_assert(std::atomic<T>::is_always_lock_free);

  constexpr Relaxed(T value = T{}) noexcept : value_(value) {}
  Relaxed(const Relaxed& other) noexcept : value_(other.load()) {}
  Relaxed& operator=(const Relaxed& other) noexcept { return *this = other.load(); }
  Relaxed& operator=(T value) noexcept {
    value_.store(value, std::memory_order_relaxed);
    return *this;
  }

  T load() const noexcept { return value_.load(std::memory_order_relaxed); }
  operator T() const noexcept { return load(); }

 private:
  std::atomic<T> value_;
};
