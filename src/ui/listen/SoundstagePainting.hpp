#pragma once
// What SoundstageView keeps for painting (shared by its two source files): the still parts as
// layers with what they were painted from, and the opaque part that covers the stage but its
// rounded corners. GUI thread.
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/paint/PaintedLayer.hpp"
#include "ui/bridge/UiAppearance.hpp"
#include "uilogic/StageRules.hpp"

class SoundstageView;

// The stage's still parts as layers, each with what it was painted from; painting on pixels
// draws a layer again while its inputs stay the same.
struct StagePictures {
  struct StillKey {
    QSize size;
    Appearance appearance = Appearance::light;
    QPointF listener;
    std::vector<StageRules::Beam> beams;
    double ratio = 1;
    int factor = 1;  // the layers' magnification (see magnification())
    QRect heading{}, buttons{};  // where the room's outline gives way to the stage's chrome
    bool operator==(const StillKey&) const = default;
  };
  struct BodyKey {
    std::string id;
    StageRules::NodeLook look;
    std::string name;
    std::optional<std::string> trim;
    QRectF frame;
    bool selected = false;
    double ring = 0;
    double scale = 1;
    bool dropTargeted = false;
    Appearance appearance = Appearance::light;
    double ratio = 1;
    int factor = 1;
    bool operator==(const BodyKey&) const = default;
  };
  struct ListenerKey {
    QRectF rect;
    Appearance appearance = Appearance::light;
    double ratio = 1;
    int factor = 1;
    bool operator==(const ListenerKey&) const = default;
  };
  // Everything the still parts are painted from, in drawing order.
  struct Signature {
    StillKey still;
    std::vector<BodyKey> bodies;
    ListenerKey listener;
    bool operator==(const Signature&) const = default;
  };

  std::optional<StillKey> stillKey;
  PaintedLayer still;
  std::map<std::string, std::pair<BodyKey, PaintedLayer>> bodies;  // by speaker id
  std::optional<ListenerKey> listenerKey;
  PaintedLayer listener;
  std::optional<Signature> seen;  // at the last refresh
};

// Everything of the stage but its rounded corners, as a child the stage draws. It is opaque, so
// the window paints nothing beneath it: a level frame costs the stage's own drawing there, not
// the window's background first. The corners, where what lies beneath shows through, stay the
// stage's own to paint. It takes no pointer (the stage below it gets it) and is made before the
// stage's other children, so it lies under them.
class StageOpaquePart final : public QWidget {
 public:
  explicit StageOpaquePart(SoundstageView& stage);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  SoundstageView& stage_;
};
