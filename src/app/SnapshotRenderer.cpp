#include "app/SnapshotRenderer.hpp"

#include <QCoreApplication>
#include <QImage>
#include <QLayout>
#include <QWidget>
#include <algorithm>
#include <charconv>
#include <cmath>

#include "app/ModePanels.hpp"
#include "app/RootView.hpp"
#include "app/StartupPorts.hpp"
#include "model/MockAudioEngine.hpp"
#include "model/NullDiscovery.hpp"
#include "model/SnapshotMode.hpp"
#include "remote/NowPlaying.hpp"
#include "store/AppStore.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/bridge/QtMainLoop.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/bridge/UiAppearance.hpp"
#include "ui/kit/UiContext.hpp"

namespace SnapshotRenderer {

namespace {

constexpr double kDefaultWidth = 1500;
constexpr double kDefaultHeight = 1000;
constexpr double kScale = 2;

// Runs the main loop's posted work until it is quiet (the store's deliveries, the views' rebuilds
// and pending layouts).
void settle() {
  for (int i = 0; i < 8; ++i) {
    int ran = 0;
    if (auto* qt = dynamic_cast<QtMainLoop*>(&MainLoop::main())) ran = qt->drain();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (ran == 0 && i > 0) break;
  }
}

// The sample store's now-playing reader: it never asks the desktop's players and never answers,
// so the sample track stays as the state set it (the format card's change hook asks at once) and
// no reading is still on its way when the scene ends.
class SampleNowPlaying final : public NowPlaying {
 public:
  SampleNowPlaying() : NowPlaying(nullptr, nullptr, [](std::string_view) {}) {}
  void fetch(Completion) override {}
  void command(std::string, Dispatched) override {}
  bool controllable() const override { return false; }
};

void setLiveTick(AppStore& store) {
  store.live.set(true);
  store.tick.set(7);
}

}  // namespace

std::optional<double> number(const Environment& env, const std::string& key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  const std::string& v = it->second;
  double value = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

void applyState(AppStore& store, const Environment& env) {
  auto it = env.find("SNAPSHOT_STATE");
  if (it == env.end()) return;
  const std::string& state = it->second;
  if (state == "live") {
    setLiveTick(store);
  } else if (state == "multi") {
    store.selected.set({"jbl", "mac", "hp1"});
  } else if (state == "wave") {
    store.faceSmokeStart();
    if (env.count("WAVE_PAUSED")) store.nowPlaying.set(false);
    if (env.count("WAVE_NOART")) store.nowArtwork.set(nullptr);
    if (auto duration = number(env, "WAVE_DUR")) store.nowDuration.set(*duration);
    store.tick.set(7);
  } else if (state == "tune" || state == "engineer") {
    store.mode.set(state == "tune" ? ConsoleMode::tune : ConsoleMode::engineer);
    store.selected.set({"jbl"});
    setLiveTick(store);
  } else if (state == "hero") {
    setLiveTick(store);
    store.showFormatHero.set(true);
    store.nowTitle.set("Sample Song");
    store.nowArtist.set("Sample Artist");
  } else if (state == "restart" || state == "gaveup") {
    // The audio system came back; two routed speakers are not back yet. The array waits for them
    // to start again by itself, or it gave up and the sound went back to the computer's own.
    auto speakers = store.speakers.get();
    std::vector<std::string> away;
    for (auto& d : speakers) {
      if (!d.isRouted() || away.size() == 2) continue;
      d.status = DeviceStatus::lost;
      away.push_back(d.name);
    }
    store.speakers.set(std::move(speakers));
    std::sort(away.begin(), away.end());
    if (state == "restart") store.restartWait.set(RestartWait{14, away});
    else store.soundReturnedTo.set("Built-in Speakers");
  } else if (state == "bar") {
    store.selected.set({"bar"});
    auto speakers = store.speakers.get();
    for (auto& d : speakers) {
      if (d.id != "bar") continue;
      d.status = DeviceStatus::ready;
      const RoleSet roles[] = {{Role::L}, {Role::R}, {Role::C, Role::SUB}, {Role::SUB}};
      for (size_t i = 0; i < d.chans.size() && i < 4; ++i) d.chans[i].roles = roles[i];
      store.speakers.set(std::move(speakers));
      break;
    }
  }
}

QSize ownSize(QWidget& view) {
  // Shown off screen (never on a display): such a view reads its state when shown, and its
  // wrapped rows take their height only in a shown layout.
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  settle();
  view.adjustSize();
  settle();
  // Wrapped rows ask for their height at the view's width.
  QSize size = view.size().expandedTo(view.minimumSize());
  if (QLayout* layout = view.layout(); layout && layout->hasHeightForWidth()) {
    size.setHeight(std::max(size.height(), layout->totalHeightForWidth(size.width())));
  }
  view.resize(size);
  settle();
  return size;
}

Scene::Scene(const Environment& env, UiAppearance* appearance) {
  // 1. and 2. The sample store.
  wasSnapshot_ = SnapshotMode::enabled.exchange(true);
  AppStore::Options options;
  options.remotePort = StartupPorts::remotePort(env);
  options.returnPort = StartupPorts::returnPort(env);
  options.nowPlaying = std::make_shared<SampleNowPlaying>();
  store_ = AppStore::make(std::make_shared<MockAudioEngine>(), std::make_shared<NullDiscovery>(), true, options);
  // 3. and 4. The state, then the stage placement.
  applyState(*store_, env);
  store_->autoPlace();
  settle();

  // 5. The appearance.
  if (!appearance) {
    auto look = env.find("SNAPSHOT_APPEARANCE");
    ownAppearance_ = std::make_unique<UiAppearance>();
    ownAppearance_->setForced(look != env.end() && look->second == "light" ? Appearance::light : Appearance::dark);
    appearance = ownAppearance_.get();
  }
  motion_ = std::make_unique<UiMotion>();
  signal_ = std::make_unique<StoreSignal>(store_);
  context_ = std::make_unique<UiContext>();
  context_->store = store_;
  context_->storeSignal = signal_.get();
  context_->appearance = appearance;
  context_->motion = motion_.get();

  // 6. and 7. The view and its size in points.
  const auto state = env.find("SNAPSHOT_STATE");
  clock_ = std::make_unique<FrameClock>();
  clock_->pin(0.0);
  if (state != env.end() && state->second == "setup") {
    view_.reset(ModePanels::makeSetupView(*context_));
    size_ = ownSize(*view_);
  } else {
    const double w = number(env, "SNAPSHOT_W").value_or(kDefaultWidth);
    const double h = number(env, "SNAPSHOT_H").value_or(kDefaultHeight);
    if (!(w >= 1 && h >= 1 && w <= 16384 && h <= 16384)) return;
    RootView::Services services;
    services.relocationOffer = [] { return false; };  // never shown: no first-show sequence
    // The chain links' highlight at one fixed moment, so a render does not depend on when it ran.
    services.frameClock = clock_.get();
    view_ = std::make_unique<RootView>(*context_, services);
    size_ = QSize(int(std::lround(w)), int(std::lround(h)));
  }
  view_->resize(size_);
  settle();
}

Scene::~Scene() {
  // The view first: its parts watch the store's signal and read the context.
  view_.reset();
  signal_.reset();
  store_.reset();
  SnapshotMode::enabled = wasSnapshot_;
}

int run(const Environment& env) {
  Scene scene(env);
  if (!scene.view()) return 0;
  // 8. Off screen at scale 2.
  QImage image(scene.size() * kScale, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return 0;
  image.setDevicePixelRatio(kScale);
  image.fill(Qt::transparent);
  scene.view()->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // 9. A failed write also ends quietly with 0.
  const auto path = env.find("SNAPSHOT");
  if (path != env.end()) image.save(QString::fromStdString(path->second), "PNG");
  return 0;
}

}  // namespace SnapshotRenderer
