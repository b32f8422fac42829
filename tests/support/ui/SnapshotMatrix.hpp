#pragma once
// The size matrix of the window's snapshots: every sample state the root view draws, at the
// default size, a shorter window and the smallest window the main window allows. The view gallery
// renders it for review and the layout test checks it.
#include <QSize>
#include <array>
#include <map>
#include <string>

namespace SnapshotMatrix {

// The SNAPSHOT_STATE values the root view draws ("" is the plain sample state; "setup" draws
// the Setup view at its own size and is not part of the matrix).
inline const std::array<std::string, 8> kStates = {"", "live", "multi", "wave", "tune", "engineer", "hero", "bar"};
inline const std::array<QSize, 3> kSizes = {QSize(1500, 1000), QSize(1500, 900), QSize(1180, 820)};

// "plain" for the plain state.
inline std::string stateName(const std::string& state) { return state.empty() ? "plain" : state; }

// A cell's name: "live-1180x820".
inline std::string cellName(const std::string& state, QSize size) {
  return stateName(state) + "-" + std::to_string(size.width()) + "x" + std::to_string(size.height());
}

// The SNAPSHOT environment of a cell.
inline std::map<std::string, std::string> environment(const std::string& state, QSize size,
                                                      const std::string& appearance) {
  std::map<std::string, std::string> env = {{"SNAPSHOT_W", std::to_string(size.width())},
                                            {"SNAPSHOT_H", std::to_string(size.height())},
                                            {"SNAPSHOT_APPEARANCE", appearance},
                                            {"QUILLARY_REMOTE_PORT", "0"},
                                            {"QUILLARY_RETURN_PORT", "0"}};
  if (!state.empty()) env["SNAPSHOT_STATE"] = state;
  return env;
}

}  // namespace SnapshotMatrix
