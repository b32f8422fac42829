// "Window": the window's snapshot scenes, every sample state at the default size, a shorter
// window and the smallest window ("live-1180x820"), built exactly as the SNAPSHOT mode builds them.
#include <QResizeEvent>

#include "app/SnapshotRenderer.hpp"
#include "gallery/Gallery.hpp"
#include "support/ui/SnapshotMatrix.hpp"

namespace {

// Owns a scene and shows its view as a child, so the gallery can draw it under its appearance.
class SceneHost final : public QWidget {
 public:
  explicit SceneHost(std::unique_ptr<SnapshotRenderer::Scene> scene) : scene_(std::move(scene)) {
    if (QWidget* view = scene_->view()) view->setParent(this);
  }
  ~SceneHost() override {
    // The view goes with its scene, before this widget's children are deleted.
    if (QWidget* view = scene_->view()) view->setParent(nullptr);
    scene_.reset();
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    if (QWidget* view = scene_->view()) view->setGeometry(rect());
  }

 private:
  std::unique_ptr<SnapshotRenderer::Scene> scene_;
};

struct Cell {
  std::string state;
  QSize size;
};

const std::vector<Cell>& cells() {
  static const std::vector<Cell> list = [] {
    std::vector<Cell> out;
    for (const auto& state : SnapshotMatrix::kStates) {
      for (QSize size : SnapshotMatrix::kSizes) out.push_back({state, size});
    }
    return out;
  }();
  return list;
}

const Cell& cellNamed(const std::string& name) {
  for (const auto& c : cells()) {
    if (SnapshotMatrix::cellName(c.state, c.size) == name) return c;
  }
  return cells().front();
}

std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& c : cells()) out.push_back(SnapshotMatrix::cellName(c.state, c.size));
  return out;
}

const GalleryRegistration snapshotWindow{GalleryEntry{
    "Window",
    names(),
    [](const std::string& name) { return cellNamed(name).size; },
    [](GalleryEnv& env, const std::string& name) -> std::unique_ptr<QWidget> {
      const Cell& cell = cellNamed(name);
      // The gallery forces its own appearance on the scene when it draws.
      auto scene = std::make_unique<SnapshotRenderer::Scene>(SnapshotMatrix::environment(cell.state, cell.size, "dark"),
                                                             env.valueContext().appearance);
      return std::make_unique<SceneHost>(std::move(scene));
    },
}};

}  // namespace
