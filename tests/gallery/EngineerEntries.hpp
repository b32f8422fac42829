#pragma once
// What the Engineer panel's entries share: the panel's margin and width, and the fixture store's
// recording engine.
#include <memory>

#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"

namespace {

constexpr int kEngineerMargin = 8;
constexpr int kEngineerWidth = 360;

inline RecordingEngine& engineOf(AppStore& store) { return *std::dynamic_pointer_cast<RecordingEngine>(store.engine); }

}  // namespace
