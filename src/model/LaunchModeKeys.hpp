#pragma once
// The launch-mode environment variables by which a process is recognised as a test process
// (the household monitor and the app identity read this list; the dispatcher has its own
// ordered table). Stored order matters to nobody but is kept as written.
#include <array>
#include <string_view>

namespace LaunchModeKeys {

inline constexpr std::array<std::string_view, 24> testModeKeys = {
    "DISCOVERY_DUMP", "AGG_TEST",     "ENGINE_TEST",   "EXTRACT_DIAG",   "TOPO2",
    "TOPO_DIAG",      "LENS_DIAG",    "ARRAYSUM_DIAG", "SEPLENS_DIAG",   "ARRANGE_TEST",
    "HARNESS_TEST",   "FACE_SMOKE",   "NODE_LOOP_TEST", "HARNESS_EXPORT", "PILOT_DIAG",
    "ENGINE_SMOKE",   "SNAPSHOT",     "UPDATER_TEST",  "TAP_PLAN",       "SEP_EVAL",
    "SECTOR_EVAL",    "LAYOUT_EVAL",  "RENDER_EVAL",   "DIFFUSE_EVAL"};

}  // namespace LaunchModeKeys
