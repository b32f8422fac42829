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
class FrameClock;
class QWidget;
class StoreSignal;
class UiAppearance;
class UiMotion;
struct UiContext;

namespace SnapshotRenderer {

using Environment = std::map<std::string, std::string>;

// The sample state SNAPSHOT_STATE names, applied to the store (nothing for an unknown name).
void applyState(AppStore& store, const Environment& env);
// A whole text read as a floating-point number (C locale); none otherwise.
std::optional<double> number(const Environment& env, const std::string& key);

// Lays out a view at its own size (the Setup view) and returns that size: shown off screen, never
// on a display.
QSize ownSize(QWidget& view);

// One rendered scene: the sample store in the state the environment names, and the view of that
// state (the root view at SNAPSHOT_W x SNAPSHOT_H, or the Setup view at its own size), laid out
// and settled, with every animation at its end state. appearance: the appearance to draw under
// (none: a scene's own, forced to SNAPSHOT_APPEARANCE). The view gallery and the layout tests
// build the same scenes as the mode. The process renders snapshots while a scene lives. Needs
// Qt's main loop as the main queue.
class Scene {
 public:
  explicit Scene(const Environment& env, UiAppearance* appearance = nullptr);
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // Null when the size named is out of range.
  QWidget* view() const { return view_.get(); }
  QSize size() const { return size_; }
  AppStore& store() const { return *store_; }

 private:
  std::shared_ptr<AppStore> store_;
  std::unique_ptr<UiAppearance> ownAppearance_;
  std::unique_ptr<UiMotion> motion_;
  std::unique_ptr<StoreSignal> signal_;
  std::unique_ptr<UiContext> context_;
  std::unique_ptr<FrameClock> clock_;
  std::unique_ptr<QWidget> view_;
  QSize size_;
  bool wasSnapshot_ = false;
};

// The mode: returns the exit status (always 0).
int run(const Environment& env);

}  // namespace SnapshotRenderer
