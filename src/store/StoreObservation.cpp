/*
 * Gathers change marks into one bit set and hands that set to the subscribers in a single task
 * posted to the main loop. The registrar owns its state through a shared pointer, while
 * subscriptions and posted tasks hold weak ones. Either may therefore outlive the registrar and
 * then does nothing.
 */
#include "store/StoreObservation.hpp"

StoreRegistrar::Subscription& StoreRegistrar::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    unsubscribe_ = other.unsubscribe_;
    id_ = other.id_;
    other.state_.reset();
    other.id_ = 0;
  }
  return *this;
}

void StoreRegistrar::Subscription::reset() {
  if (auto state = state_.lock(); state && unsubscribe_) unsubscribe_(state, id_);
  state_.reset();
  id_ = 0;
}

StoreRegistrar::StoreRegistrar() : state_(std::make_shared<State>()) {}

StoreRegistrar::Subscription StoreRegistrar::observe(Callback callback) {
  Subscription sub;
  sub.id_ = state_->nextId++;
  // The shared pointer keeps a callback alive while it runs, even if it ends its own subscription,
  // because deliver walks a copied list.
  state_->subscribers.emplace_back(sub.id_, std::make_shared<Callback>(std::move(callback)));
  sub.state_ = state_;
  sub.unsubscribe_ = &StoreRegistrar::unsubscribe;
  return sub;
}

void StoreRegistrar::unsubscribe(const std::shared_ptr<void>& opaque, std::uint64_t id) {
  auto* state = static_cast<State*>(opaque.get());
  auto& subs = state->subscribers;
  for (auto it = subs.begin(); it != subs.end(); ++it) {
    if (it->first == id) {
      subs.erase(it);
      return;
    }
  }
}

void StoreRegistrar::mark(StoreProp id) {
  state_->pending.set(static_cast<std::size_t>(id));
  // Without a main loop the bit stays set until deliver is called directly; while a delivery is
  // queued, further marks join it.
  if (state_->queued || !MainLoop::hasMain()) return;
  state_->queued = true;
  std::weak_ptr<State> weak = state_;
  MainLoop::main().post([weak] {
    if (auto state = weak.lock()) deliver(state);
  });
}

void StoreRegistrar::discardPending() { state_->pending.reset(); }

void StoreRegistrar::deliver() { deliver(state_); }

void StoreRegistrar::deliver(const std::shared_ptr<State>& state) {
  // Cleared before the callbacks run, so a mark made by a subscriber posts a fresh delivery.
  state->queued = false;
  StoreChanges changes = state->pending;
  state->pending.reset();
  if (changes.none()) return;
  // Subscribers may subscribe, unsubscribe or change the store while being told: walk a copy,
  // and skip those that left in the meantime.
  auto subscribers = state->subscribers;
  for (const auto& [id, callback] : subscribers) {
    bool stillSubscribed = false;
    for (const auto& entry : state->subscribers) stillSubscribed = stillSubscribed || entry.first == id;
    if (stillSubscribed) (*callback)(changes);
  }
}
