// The stage's still layers: on pixels, the room, the beams, each node's body and the listener come
// from layers kept while their inputs stay the same. After every kind of change the kept layers
// give the pixels a freshly made stage gives, and a meter tick repaints the halos, not the whole
// stage.
#include <gtest/gtest.h>

#include <QImage>
#include <array>
#include <QPaintEvent>
#include <QScreen>
#include <functional>

#include "support/ui/UiFixture.hpp"
#include "ui/listen/SoundstageView.hpp"

#include "ui/StageTestSupport.hpp"

namespace {

// The stage rendered at device-pixel ratio 2 over an opaque ground.
QImage paintStage(SoundstageView& v) {
  QImage image(kStage * 2, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(2);
  image.fill(QColor(200, 200, 200));
  v.render(&image);
  return image;
}

// The largest difference of one colour channel between two images, and how many pixels differ by
// more than rounding.
struct Difference {
  int largest = 0;
  int beyondRounding = 0;
  QRect where;  // around the pixels that differ
};

Difference compare(const QImage& a, const QImage& b) {
  Difference d;
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int diff = std::max({std::abs(qRed(ra[x]) - qRed(rb[x])), std::abs(qGreen(ra[x]) - qGreen(rb[x])),
                                 std::abs(qBlue(ra[x]) - qBlue(rb[x])), std::abs(qAlpha(ra[x]) - qAlpha(rb[x]))});
      d.largest = std::max(d.largest, diff);
      if (diff == 0) continue;
      d.where |= QRect(x, y, 1, 1);
      if (diff <= 2) continue;
      ++d.beyondRounding;
    }
  }
  return d;
}

// Records the regions of the paint events a widget gets.
// What a widget and the widgets in it repaint, in the widget's coordinates.
class PaintRegions final : public QObject {
 public:
  explicit PaintRegions(QWidget& w) : root_(w) {
    w.installEventFilter(this);
    for (QWidget* child : w.findChildren<QWidget*>()) child->installEventFilter(this);
  }
  QRegion painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Paint) return false;
    auto* w = static_cast<QWidget*>(watched);
    painted += static_cast<QPaintEvent*>(event)->region().translated(w->mapTo(&root_, QPoint()));
    return false;
  }

 private:
  QWidget& root_;
};

}  // namespace

class StageLayersTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  std::unique_ptr<SoundstageView> makeStage(std::vector<SpeakerDevice> list) {
    store->speakers.set(std::move(list));
    store->live.set(true);
    drainLoop();
    auto view = std::make_unique<SoundstageView>(context());
    view->resize(kStage);
    drainLoop();
    return view;
  }
  void rename(const std::string& id, const std::string& name) {
    auto list = store->speakers.get();
    for (auto& d : list) {
      if (d.id == id) d.name = name;
    }
    store->speakers.set(list);
    drainLoop();
  }
};

TEST_F(StageLayersTest, LayersMatchTheDrawingAfterEveryChange) {
  auto v = makeStage({placed("a", 0.25, 0.4, RoleSet{Role::L}), placed("b", 0.75, 0.4, RoleSet{Role::R}),
                      placed("c", 0.5, 0.75, RoleSet{Role::C})});
  // Each change is applied to the same stage after the layers of the step before were made.
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"silent", [] {}},
      {"sounding",
       [&] {
         engine->script.channelRms[{"a", 0}] = 0.3;
         engine->script.channelRms[{"c", 0}] = 0.6;
         bumpTick();
         drainLoop();
       }},
      {"selected, with a trim tag",
       [&] {
         engine->script.measurement["a"].levelTrimDB = -2.5;
         store->selected.set({"a"});
         drainLoop();
       }},
      {"renamed", [&] { rename("b", "Kitchen shelf"); }},
      {"speaker moved",
       [&] {
         store->setPosition("c", 0.4, 0.8);
         drainLoop();
       }},
      {"listener moved",
       [&] {
         store->listenerX.set(0.3);
         drainLoop();
       }},
      {"stopped (no beams)",
       [&] {
         store->live.set(false);
         drainLoop();
       }},
      {"dark", [&] { look.appearance.setForced(Appearance::dark); }},
  };
  for (const auto& [name, change] : steps) {
    SCOPED_TRACE(name);
    change();
    const QImage kept = paintStage(*v);
    v->setStillLayers(true);  // drops the kept layers: the next paint makes them anew
    const Difference d = compare(kept, paintStage(*v));
    EXPECT_LE(d.largest, 2);
    EXPECT_EQ(d.beyondRounding, 0) << "device pixels " << d.where.x() << "," << d.where.y() << " "
                                   << d.where.width() << "x" << d.where.height();
  }
}

TEST_F(StageLayersTest, MeterFramesRepaintingOnlyWhatTheyMarkLeaveTheStageAFreshPaintGives) {
  // Overlapping glows (a and b), a node whose centre falls between whole points (d) and one whose
  // halos reach over the stage's edge (e).
  auto v = makeStage({placed("a", 0.25, 0.4, RoleSet{Role::L}), placed("b", 0.42, 0.45, RoleSet{Role::R}),
                      placed("c", 0.5, 0.75, RoleSet{Role::C}), placed("d", 0.7133, 0.3071, RoleSet{Role::L}),
                      placed("e", 0.97, 0.06, RoleSet{Role::R})});
  QImage kept = paintStage(*v);
  // Levels as music moves them: rising, falling below the held peak, a new peak, silence.
  const std::vector<std::pair<const char*, std::array<double, 5>>> frames = {
      {"rise", {0.3, 0.5, 0.2, 0.4, 0.7}},          {"fall", {0.1, 0.2, 0.2, 0.15, 0.3}},
      {"one node", {0.1, 0.2, 0.6, 0.15, 0.3}},     {"new peak", {0.8, 0.2, 0.6, 0.9, 0.3}},
      {"small step", {0.805, 0.2, 0.6, 0.91, 0.3}}, {"silence", {0.0, 0.0, 0.0, 0.0, 0.0}},
  };
  for (const auto& [name, levels] : frames) {
    SCOPED_TRACE(name);
    const char* ids[] = {"a", "b", "c", "d", "e"};
    for (int i = 0; i < 5; ++i) engine->script.channelRms[{ids[i], 0}] = levels[i];
    bumpTick();
    drainLoop();
    // render() puts the region's bounding corner at the offset given: it goes where it is.
    const QRegion marked = v->movingRegion();
    v->render(&kept, marked.boundingRect().topLeft(), marked);
    // The same layers drawn: the same pixels, to the bit.
    const Difference d = compare(kept, paintStage(*v));
    EXPECT_EQ(d.largest, 0) << "device pixels " << d.where.x() << "," << d.where.y() << " " << d.where.width() << "x"
                            << d.where.height();
  }
}

TEST_F(StageLayersTest, AMeterTickRepaintsTheHalosAndAStillChangeTheWholeStage) {
  auto v = makeStage({placed("a", 0.25, 0.4, RoleSet{Role::L}), placed("b", 0.75, 0.4, RoleSet{Role::R})});
  v->show();
  drainLoop();
  QCoreApplication::processEvents();
  PaintRegions regions(*v);

  engine->script.channelRms[{"a", 0}] = 0.4;
  bumpTick();
  drainLoop();
  QCoreApplication::processEvents();
  const QPointF a = StageNode::markerCentre(v->nodeFrame("a"));
  const QPointF b = StageNode::markerCentre(v->nodeFrame("b"));
  EXPECT_TRUE(regions.painted.contains(a.toPoint()));
  EXPECT_FALSE(regions.painted.contains(b.toPoint())) << "the silent node is left alone";

  regions.painted = {};
  engine->script.channelRms[{"a", 0}] = 0.0;  // the glow goes: where it was is repainted
  bumpTick();
  drainLoop();
  QCoreApplication::processEvents();
  EXPECT_TRUE(regions.painted.contains((a + QPointF(40, 0)).toPoint()));

  regions.painted = {};
  rename("b", "Kitchen shelf");
  QCoreApplication::processEvents();
  EXPECT_EQ(regions.painted.boundingRect(), v->rect());
}

TEST_F(StageLayersTest, InAWindowMeterFramesLeaveWhatAWholePaintOfTheWindowGives) {
  // The stage inset in a filled window, as in the app: its corners show the window, and the part
  // of it that is opaque repaints itself without the window beneath.
  store->speakers.set({placed("a", 0.25, 0.4, RoleSet{Role::L}), placed("b", 0.42, 0.45, RoleSet{Role::R}),
                       placed("e", 0.97, 0.06, RoleSet{Role::R}), placed("f", 0.03, 0.95, RoleSet{Role::L})});
  store->live.set(true);
  drainLoop();
  QWidget window;
  window.setAutoFillBackground(true);
  QPalette ground = window.palette();
  ground.setColor(QPalette::Window, QColor(120, 90, 60));
  window.setPalette(ground);
  window.resize(kStage + QSize(40, 40));
  auto* stage = new SoundstageView(context(), &window);
  stage->setGeometry(QRect(QPoint(20, 20), kStage));
  window.show();
  drainLoop();
  QCoreApplication::processEvents();
  QScreen* screen = window.screen();
  ASSERT_NE(screen, nullptr);

  const std::vector<std::array<double, 4>> frames = {
      {0.3, 0.5, 0.7, 0.6}, {0.1, 0.2, 0.3, 0.4}, {0.8, 0.2, 0.9, 0.1}, {0.0, 0.0, 0.0, 0.0}};
  for (const auto& levels : frames) {
    const char* ids[] = {"a", "b", "e", "f"};
    for (int i = 0; i < 4; ++i) engine->script.channelRms[{ids[i], 0}] = levels[i];
    bumpTick();
    drainLoop();
    QCoreApplication::processEvents();
    // What the window system was given, against the whole window painted anew.
    const QImage shown = screen->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage whole = window.grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
    ASSERT_EQ(shown.size(), whole.size());
    const Difference d = compare(shown, whole);
    EXPECT_EQ(d.largest, 0) << "pixels " << d.where.x() << "," << d.where.y() << " " << d.where.width() << "x"
                            << d.where.height() << " at levels " << levels[0];
  }
}

TEST_F(StageLayersTest, PixelWritesGiveThePaintersPixels) {
  // Written straight into the image or drawn through the painter, the same layers: the same
  // pixels, to the bit. Glows over glows, a selected node with its trim tag, the listener, and
  // peak rings fading out (blended at the painter's opacity).
  ManualMotion motion;  // levels glide and peaks fade, on the loop's clock
  auto v = makeStage({placed("a", 0.25, 0.4, RoleSet{Role::L}), placed("b", 0.42, 0.45, RoleSet{Role::R}),
                      placed("c", 0.5, 0.75, RoleSet{Role::C}), placed("d", 0.7133, 0.3071, RoleSet{Role::L}),
                      placed("e", 0.97, 0.06, RoleSet{Role::R})});
  engine->script.measurement["c"].levelTrimDB = -2.5;
  store->selected.set({"c"});
  const char* ids[] = {"a", "b", "c", "d", "e"};
  const double peaks[] = {0.8, 0.6, 0.9, 0.4, 0.7};
  for (int i = 0; i < 5; ++i) engine->script.channelRms[{ids[i], 0}] = peaks[i];
  bumpTick();
  drainLoop();
  for (double after : {0.0, 1.6, 2.2}) {  // the rings held, then fading
    SCOPED_TRACE(after);
    qtLoop.advance(after);
    for (int i = 0; i < 5; ++i) engine->script.channelRms[{ids[i], 0}] = peaks[i] / 3;
    bumpTick();
    drainLoop();
    v->setPixelWrites(true);
    paintStage(*v);  // the layers kept, so both paints below draw the same ones
    const QImage written = paintStage(*v);
    v->setPixelWrites(false);
    const QImage drawn = paintStage(*v);
    const Difference d = compare(written, drawn);
    EXPECT_EQ(d.largest, 0) << "device pixels " << d.where.x() << "," << d.where.y() << " " << d.where.width() << "x"
                            << d.where.height();
  }
}
