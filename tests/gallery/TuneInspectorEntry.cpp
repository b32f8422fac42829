// "TuneInspector": the Tune mode panel over a small array (a wired pair "Desk", a soundbar "Bar"
// with C+SUB, a network node "Den"), calibrated two days ago by a named phone, on D.ground.
// States: "empty" (nothing selected: the veil); "wired" (Desk selected, with the footnote);
// "node" (Den selected: its link and zone sections); "group" (all three linked, one unrouted).
#include "gallery/Gallery.hpp"
#include "model/CalSource.hpp"
#include "platform/MainLoop.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "store/StoreFixture.hpp"
#include "ui/tune/TuneInspector.hpp"

namespace {

// Fills the shared store and the standard settings with a small calibrated array, then builds the
// Tune panel over them. Both outlive the picture, so a restore object is made a child of the
// backdrop; when the backdrop is deleted, it empties the selection and the speakers and removes
// the keys listed here. A key that the builder writes must be in this list, or its value stays
// behind for the entries that follow.
const char* const kKeys[] = {"cal.date",         "cal.arrivalMs", "cal.arrivalMarginMs", "cal.source",
                             "cal.sourceName",   "roles.suggested", "bass.polarity"};

class TuneInspectorRestore final : public QObject {
 public:
  // The store is held by reference and used in the destructor, so it must outlive the parent.
  TuneInspectorRestore(QObject* parent, AppStore& store) : QObject(parent), store_(store) {}
  ~TuneInspectorRestore() override {
    // The selection goes first, so it never names speakers that are already gone.
    store_.selected.set({});
    store_.speakers.set({});
    for (const char* key : kKeys) Settings::standard().remove(key);
  }

 private:
  AppStore& store_;
};

// With unroutedDen the node gets an empty role set instead of RL; only the "group" state asks for
// that.
std::vector<SpeakerDevice> array(bool unroutedDen) {
  SpeakerDevice desk = makeSpeaker("usb:desk", {RoleSet{Role::L}, RoleSet{Role::R}}, DeviceKind::portable,
                                   DeviceStatus::connected);
  desk.name = "Desk";
  desk.conn = "USB";
  desk.lat = 12;
  desk.x = 0.3;
  desk.y = 0.3;
  desk.dsp.delay = 2.4;
  SpeakerDevice bar = makeSpeaker("hdmi:bar", {RoleSet{Role::C}, RoleSet{Role::SUB}}, DeviceKind::portable,
                                  DeviceStatus::connected);
  bar.name = "Living room bar";
  bar.conn = "HDMI";
  bar.extra = "soundbar";
  bar.x = 0.5;
  bar.y = 0.15;
  bar.dsp.xover = 90;
  bar.eqOn = false;
  SpeakerDevice den = netNode("net:den", unroutedDen ? RoleSet{} : RoleSet{Role::RL});
  den.name = "Den";
  den.status = DeviceStatus::connected;
  den.x = 0.2;
  den.y = 0.9;
  return {desk, bar, den};
}

const GalleryRegistration tuneInspector{GalleryEntry{
    "TuneInspector",
    {"empty", "wired", "node", "group"},
    [](const std::string&) { return QSize(412, 2000); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      Settings& settings = Settings::standard();
      const auto now = MainLoop::main().wallNow();
      // Counted back from the main loop's clock, 2 * 86400 = 172800 seconds, so the calibration is
      // two days old whenever the gallery runs.
      settings.setDate("cal.date", std::chrono::duration<double>(now.time_since_epoch()).count() - 2 * 86400);
      // The keys must match the ids in array(). Only "net:den" gets a margin below.
      settings.set("cal.arrivalMs", nlohmann::json{{"usb:desk", 3.2}, {"hdmi:bar", 41.7}, {"net:den", 188.4}});
      settings.set("cal.arrivalMarginMs", nlohmann::json{{"net:den", 74.6}});
      saveCalSource(CalSource::phone("Ann's phone"), settings);
      if (state == "wired") {
        // Stored as the raw bytes of a JSON text, unlike the arrival values above. The roles agree
        // with those array() gives Desk and the bar.
        const std::string roles = R"({"usb:desk":"L+R","hdmi:bar":"C+SUB"})";
        settings.setData("roles.suggested", Settings::Bytes(roles.begin(), roles.end()));
      }
      store.speakers.set(array(state == "group"));
      // "empty" sets no selection, so it relies on the selection being empty already, as the
      // restore object leaves it.
      if (state == "wired") store.selected.set({"usb:desk"});
      if (state == "node") store.selected.set({"net:den"});
      if (state == "group") store.selected.set({"usb:desk", "hdmi:bar", "net:den"});
      auto ground = std::make_unique<Backdrop>(ctx, D::ground, QMargins(10, 10, 10, 10));
      // No pointer is kept: the backdrop owns the object, and its deletion triggers the cleanup.
      new TuneInspectorRestore(ground.get(), store);
      ground->add(new TuneInspector(ctx));
      return ground;
    },
}};

}  // namespace
