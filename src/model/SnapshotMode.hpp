#pragma once
// SnapshotMode: whether this process renders snapshots (the SNAPSHOT launch mode). False at
// start; only that mode sets it, before it builds its store, and it stays set until the process
// ends. Views and the move-to-Applications offer read it. Any thread.
#include <atomic>

namespace SnapshotMode {

inline std::atomic<bool> enabled{false};

}  // namespace SnapshotMode
