#pragma once
// ChangeObservers: the observation of the app services' observable objects, the way the store
// is observed: changed() may be called many times in a main-loop turn; the observers are told
// once, on the main loop, afterwards. An observer may end its own observation. Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/MainLoop.hpp"

class ChangeObservers {
 public:
  uint64_t observe(std::function<void()> callback) {
    const uint64_t id = state_->next++;
    state_->observers.emplace_back(id, std::move(callback));
    return id;
  }
  void unobserve(uint64_t id) {
    std::erase_if(state_->observers, [id](const auto& o) { return o.first == id; });
  }
  void changed() {
    if (state_->queued) return;
    state_->queued = true;
    std::weak_ptr<State> weak = state_;
    MainLoop::main().post([weak] {
      auto state = weak.lock();
      if (!state) return;
      state->queued = false;
      auto observers = state->observers;
      for (auto& [id, callback] : observers) callback();
    });
  }

 private:
  struct State {
    std::vector<std::pair<uint64_t, std::function<void()>>> observers;
    uint64_t next = 1;
    bool queued = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};
