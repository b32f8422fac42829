// "ChromeBar": idle with nothing routed, starting, live with a Tune task at 46 %, and a failed
// start, on D.ground as the window's first row. "ModeSwitcher": each mode selected.
// "ActivityPopover": empty, and three rows with one wrapping, on the popover's D.surface.
#include <chrono>

#include "gallery/Gallery.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"
#include "support/store/ScriptedDiscovery.hpp"
#include "ui/chrome/ActivityPopover.hpp"
#include "ui/chrome/ChromeBar.hpp"
#include "ui/chrome/ModeSwitcher.hpp"

namespace {

// Builds three entries from the window's chrome. The bar and the popover read the shared store,
// and their factories write each value they stage on every build, including the empty ones, so one
// state does not carry over into the next. The mode switcher needs no store: it gets a value
// context and a binding to a fixed mode.
SpeakerDevice routedSpeaker() {
  SpeakerDevice d;
  d.id = "den";
  d.name = "Den";
  d.status = DeviceStatus::ready;
  d.chans.push_back(ChannelState{1, RoleSet{Role::L}, 0.0});
  return d;
}

const GalleryRegistration chromeBar{GalleryEntry{
    "ChromeBar",
    {"idle-nothing-routed", "starting", "live-tune-task", "failed-start"},
    [](const std::string&) { return QSize(1260, 56); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      // The ChainStrip entry's "tap-missing" state can leave this flag off on the shared
      // discovery, so it is set again here.
      if (auto discovery = std::dynamic_pointer_cast<ScriptedDiscovery>(store.discovery)) discovery->tapIsPresent = true;
      if (auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine)) {
        engine->script.busLevels = BusLevels{0.3, 0.45, 0.12};
      }
      store.speakers.set(state == "idle-nothing-routed" ? std::vector<SpeakerDevice>{} : std::vector{routedSpeaker()});
      store.master.set(0.8);
      store.live.set(state == "live-tune-task");
      store.starting.set(state == "starting");
      store.task.set(state == "live-tune-task" ? std::optional(TaskKind::tun) : std::nullopt);
      // Written in every state, though only "live-tune-task" has a task. 0.456 is 45.6 %, so the
      // bar has to round to show 46 %.
      store.taskPct.set(0.456);
      store.taskStage.set(state == "live-tune-task" ? "Measuring Den" : "");
      // No task kind is given, which marks a failure that belongs to no task, here the start
      // itself.
      store.lastFailure.set(state == "failed-start"
                                ? std::optional(AppStore::TaskFailure{std::nullopt, "Device not found: usb-1", {}})
                                : std::nullopt);
      auto ground = std::make_unique<Backdrop>(ctx, D::ground);
      ground->add(new ChromeBar(ctx));
      return ground;
    },
}};

const GalleryRegistration modeSwitcher{GalleryEntry{
    "ModeSwitcher",
    {"listen", "tune", "engineer"},
    [](const std::string&) { return QSize(320, 48); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.valueContext();
      // The state names double as the raw values of ConsoleMode; a name that does not parse falls
      // back to listen.
      const ConsoleMode mode = fromRaw<ConsoleMode>(state).value_or(ConsoleMode::listen);
      auto ground = std::make_unique<Backdrop>(ctx, D::ground, QMargins(12, 8, 12, 8));
      // The getter returns the captured mode and the setter drops its argument, so a click cannot
      // change the selection through this binding.
      ground->add(new ModeSwitcher(ctx, Binding<ConsoleMode>{[mode] { return mode; }, [](ConsoleMode) {}}));
      ground->layout()->addStretch();
      return ground;
    },
}};

const GalleryRegistration activityPopover{GalleryEntry{
    "ActivityPopover",
    {"empty", "three-rows"},
    [](const std::string& state) { return QSize(340, state == "empty" ? 90 : 230); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      std::vector<AppStore::Activity> rows;
      if (state == "three-rows") {
        // A fixed instant, with the other rows 4 and 11 minutes before it, keeps the list newest
        // first and independent of the clock.
        const auto at = std::chrono::system_clock::from_time_t(1'765'000'000);
        rows = {
            {"a", at, "Den joined the array."},
            {"b", at - std::chrono::minutes(4),
             "Could not build the array device: the USB speaker in the kitchen stopped answering while the plan was "
             "being rebuilt."},
            {"c", at - std::chrono::minutes(11), "Scene “Evening” set."},
        };
      }
      store.activityLog.set(rows);
      return std::make_unique<ActivityPopover>(ctx);
    },
}};

}  // namespace
