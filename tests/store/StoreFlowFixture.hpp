#pragma once
// The store fixture for the flows driven through the recording engine (setup, resume,
// membership, tasks, audition, demo): counts engine requests and reads the last notice.
#include <algorithm>
#include <string>

#include "DeviceStoreFixture.hpp"

class StoreFlowFixture : public DeviceStoreFixture {
 protected:
  // How often the engine was asked for this member since the last clearCalls().
  int calls(const std::string& name) const {
    auto names = engine->callNames();
    return static_cast<int>(std::count(names.begin(), names.end(), name));
  }
  static std::string notice(const AppStore& store) { return store.lastNotice.get().value_or(""); }
};
