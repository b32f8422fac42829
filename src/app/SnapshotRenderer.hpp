#pragma once
// SnapshotRenderer: the SNAPSHOT launch mode. It renders the root view over a sample store in a
// chosen state (or the Setup sheet's view) into a PNG file at device-pixel ratio 2, with every
// animation at its end state, and prints nothing. Every failure (no image, a failed write) still
// ends with status 0. Needs the process's QApplication and Qt's main loop as the main queue.
// Main thread.
#include <QSize>
#include <map>
#include <memory>
#include <optional>
#include <string>

class AppStore;
class QWidget;

namespace SnapshotRenderer {

using Environment = std::map<std::string, std::string>;

// The sample state SNAPSHOT_STATE names, applied to the store (nothing for an unknown name).
void applyState(AppStore& store, const Environment& env);
// A whole text read as a floating-point number (C locale); none otherwise.
std::optional<double> number(const Environment& env, const std::string& key);

// Lays out a view at its own size (the Setup view) and returns that size: shown off screen, never
// on a display.
QSize ownSize(QWidget& view);

// The mode: returns the exit status (always 0).
int run(const Environment& env);

}  // namespace SnapshotRenderer
