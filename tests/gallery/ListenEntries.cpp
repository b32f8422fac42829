// "ListenPanel": nothing selected; one speaker live with three lane rows and a room response;
// three linked speakers. "VoicingPad": at the centre; on the party pole; a mixed selection; a
// custom selection while dragging. "DeviceGlyph": the six kinds at widths 40 and 104. On D.surface
// as their hosts show them.
#include <QApplication>
#include <QMouseEvent>
#include <cmath>

#include "gallery/Gallery.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/kit/DeviceGlyph.hpp"
#include "ui/listen/ListenPanel.hpp"
#include "ui/tune/VoicingPad.hpp"

namespace {

// Registers three entries whose make functions build a new view on every call and put it on a
// Backdrop, whose layout makes it the ground's child. The panel and the pad read the shared
// fixture store, so both first call setUpListen to replace the speakers, selection and live flag
// an earlier state left behind, and construct the view only after that. The pad entry then adjusts
// the speakers per state, and for the drag also lays the view out and sends it a mouse press. The
// glyph sheet reads no store and uses the value context.
constexpr int kListenMargin = 12;

// Numbers the channels from 1 in the order of the role sets, so L, C, R become channels 1, 2 and
// 3. An empty list gives a speaker without channels.
SpeakerDevice listenSpeaker(const std::string& id, const std::string& name, DeviceKind kind, std::vector<RoleSet> channels) {
  SpeakerDevice d;
  d.id = id;
  d.name = name;
  d.kind = kind;
  d.status = DeviceStatus::ready;
  d.lat = 24;
  int channel = 1;
  for (RoleSet roles : channels) d.chans.push_back(ChannelState{channel++, roles, 0.0});
  return d;
}

// The presets disagree (music on the den, movie on the bar and the woofer), which is what the
// pad's "mixed" state relies on: it uses this list unchanged.
std::vector<SpeakerDevice> fixtureSpeakers() {
  auto bar = listenSpeaker("bar", "Living Room Bar", DeviceKind::soundbar, {RoleSet{Role::L}, RoleSet{Role::C}, RoleSet{Role::R}});
  auto den = listenSpeaker("den", "Den Speaker", DeviceKind::portable, {RoleSet{Role::L}});
  auto sub = listenSpeaker("sub", "Floor Woofer", DeviceKind::woofer, {RoleSet{Role::SUB}});
  auto pod = listenSpeaker("pod", "Kitchen Pod", DeviceKind::homepod, {});
  den.muted = true;
  den.preset = Preset::music;
  bar.preset = Preset::movie;
  sub.preset = Preset::movie;
  return {bar, den, sub, pod};
}

TuneCurve fixtureTuneCurve() {
  TuneCurve c;
  for (int i = 0; i < 31; ++i) {
    // Three steps double the frequency: 31.5 at i = 0, 63 at i = 3, 32256 at i = 30.
    const double f = 31.5 * std::pow(2.0, i / 3.0);
    c.freq.push_back(f);
    // A bump of 6 around 90 Hz plus a ripple, less 6 above 8000, which starts at i = 24 (8064). At
    // i = 0 this gives about 1.99.
    const double room = 6 * std::exp(-std::pow(std::log(f / 90), 2)) + 1.5 * std::sin(i * 1.7) - (f > 8000 ? 6 : 0);
    c.measured.push_back(room);
    // Takes back 80% of the deviation, so 1.99 becomes about -1.59. It stops at i = 25, leaving 26
    // values against 31 in freq and measured.
    if (i < 26) c.correction.push_back(-0.8 * room);
  }
  return c;
}

void setUpListen(AppStore& store, bool live, std::set<std::string> selected) {
  // Live and the selection are cleared before the list is replaced, and set again after it, so the
  // selection never names a speaker of the previous fixture.
  store.live.set(false);
  store.selected.set({});
  store.speakers.set(fixtureSpeakers());
  store.selected.set(std::move(selected));
  store.live.set(live);
  // The script is keyed by "bar", the one speaker selected in "one-live". With another engine type
  // the cast gives null and nothing is scripted.
  if (auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine)) {
    engine->script.playingReport["bar"] = {{"L", "front left of the mix", "1/2"},
                                           {"C", "dialogue, extracted", "1\u00d7"},
                                           {"R", "front right of the mix", ""}};
    engine->script.tuneCurve["bar"] = fixtureTuneCurve();
    engine->script.measurement["bar"].measuredArrivalMs = 31.4;
    engine->script.measurement["bar"].levelTrimDB = -1.5;
  }
}

const GalleryRegistration listenPanel{GalleryEntry{
    "ListenPanel",
    {"empty", "one-live", "linked"},
    [](const std::string& state) { return QSize(340, state == "one-live" ? 560 : 360); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      if (state == "empty") setUpListen(store, false, {});
      if (state == "one-live") setUpListen(store, true, {"bar"});
      if (state == "linked") setUpListen(store, false, {"bar", "den", "pod"});
      auto ground = std::make_unique<Backdrop>(ctx, D::ground, QMargins(kListenMargin, kListenMargin, kListenMargin, kListenMargin));
      ground->add(new ListenPanel(ctx));
      return ground;
    },
}};

const GalleryRegistration pad{GalleryEntry{
    "VoicingPad",
    {"centre", "party", "mixed", "custom-dragging"},
    [](const std::string&) { return QSize(300, 340); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      setUpListen(store, state == "party", {});
      if (state == "party") {
        store.speakers.mutate([&](std::vector<SpeakerDevice>& list) {
          for (auto& d : list) d.preset = Preset::party;
        });
      }
      if (state == "centre") {  // nothing routed yet: no shared preset, neither mixed nor custom
        store.speakers.mutate([&](std::vector<SpeakerDevice>& list) {
          for (auto& d : list) {
            for (auto& c : d.chans) c.roles.clear();
          }
        });
      }
      if (state == "custom-dragging") {
        store.speakers.mutate([](std::vector<SpeakerDevice>& list) { list[0].presetIsCustom = true; });
      }
      const QSize size(300, 340);
      auto ground = std::make_unique<Backdrop>(ctx, D::surface, QMargins(kListenMargin, kListenMargin, kListenMargin, kListenMargin));
      VoicingPadLogic::PadPoint start = state == "mixed" ? VoicingPadLogic::PadPoint{-0.35, 0.55} : VoicingPadLogic::PadPoint{};
      auto* view = ground->add(new VoicingPad(ctx, start));
      ground->layout()->addStretch(1);
      if (state == "custom-dragging") {
        // The view has not been shown yet, so it is given the entry's size and the pending layout
        // requests are delivered now; centre() and radius() below depend on that geometry. Keep
        // this size equal to the entry's, or the press lands elsewhere than in the rendered
        // picture.
        ground->resize(size);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QWidget* area = view->padArea();
        const QPointF at = view->centre() + QPointF(0.45 * view->radius(), 0.35 * view->radius());
        QMouseEvent press(QEvent::MouseButtonPress, at, area->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        // No release follows, so the pad is still held when it is rendered.
        QApplication::sendEvent(area, &press);
      }
      return ground;
    },
}};

// The six kinds in a row at each width.
class GlyphSheet final : public QWidget {
 public:
  // The sheet has no layout: glyphs are placed by hand, and the entry's size must match these
  // steps. Row heights are 0.46 of the width rounded up, 18.4 to 19 and 47.84 to 48.
  explicit GlyphSheet(UiContext& ctx) {
    int y = kListenMargin;
    for (double width : {40.0, 104.0}) {
      int x = kListenMargin;
      for (DeviceKind kind : allDeviceKinds) {
        auto* glyph = new DeviceGlyph(ctx, kind, width, Shade{&D::ink2}, this);
        glyph->move(x, y);
        x += int(width) + 16;
      }
      y += int(std::ceil(width * 0.46)) + 16;
    }
  }
};

// The size comes to 728 by 107: the wide row's last glyph starts at 612 and ends at 716, and the
// second row runs from 47 to 95, each leaving the margin of 12. A seventh kind would fall outside.
const GalleryRegistration glyphs{GalleryEntry{
    "DeviceGlyph",
    {"kinds"},
    [](const std::string&) { return QSize(2 * kListenMargin + 6 * 104 + 5 * 16, 2 * kListenMargin + 19 + 48 + 16); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.valueContext();
      auto ground = std::make_unique<Backdrop>(ctx, D::surface);
      ground->add(new GlyphSheet(ctx));
      return ground;
    },
}};

}  // namespace
