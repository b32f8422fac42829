// "ArrayStrip": stopped; starting; live and healthy-locked; a lost speaker; 600 points wide,
// wrapped. "TaskButtons": idle, disabled, running Tune at 46 % with a stage, failed, and done
// "09:05". On D.ground, as the window shows them.
#include <QHBoxLayout>

#include "gallery/Gallery.hpp"
#include "store/AppStore.hpp"
#include "store/StoreFixture.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/chrome/ArrayStrip.hpp"
#include "ui/chrome/ArrayTaskButton.hpp"

namespace {

// Puts the shared store back as the other entries expect it when the view goes.
class ArrayStripRestore final : public QObject {
 public:
  // Made with the ground as its QObject parent, so Qt deletes it with the view and the destructor
  // runs then. It holds only a reference, so the store has to outlive the view.
  ArrayStripRestore(QObject* parent, AppStore& store) : QObject(parent), store_(store) {}
  // Writes fixed idle values rather than what the store held before, so nothing is remembered at
  // construction.
  ~ArrayStripRestore() override {
    // The engine keeps the running task's callbacks until the next run replaces them; ending it
    // here would finish the next state's task on a later turn.
    if (auto engine = std::dynamic_pointer_cast<RecordingEngine>(store_.engine)) engine->script.syncStatus = "";
    store_.task.set(std::nullopt);
    store_.taskPct.set(0);
    store_.taskStage.set("");
    store_.lastFailure.set(std::nullopt);
    store_.done.set({});
    store_.live.set(false);
    store_.starting.set(false);
    store_.speakers.set({});
  }

 private:
  AppStore& store_;
};

// Both lists begin with the same two connected speakers, so the lost state differs only by the
// third one, which carries RL and has status lost.
std::vector<SpeakerDevice> speakers(bool lost) {
  std::vector<SpeakerDevice> list{
      makeSpeaker("left", {RoleSet{Role::L}, RoleSet{Role::R}}, DeviceKind::portable, DeviceStatus::connected),
      makeSpeaker("centre", {RoleSet{Role::C}, RoleSet{Role::SUB}}, DeviceKind::portable, DeviceStatus::connected)};
  if (lost) list.push_back(makeSpeaker("gone", {RoleSet{Role::RL}}, DeviceKind::portable, DeviceStatus::lost));
  return list;
}

const GalleryRegistration arrayStrip{GalleryEntry{
    "ArrayStrip",
    {"stopped", "starting", "live-locked", "speaker-lost", "wrapped"},
    [](const std::string& state) { return state == "wrapped" ? QSize(600, 190) : QSize(1320, 86); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      auto ground = std::make_unique<Backdrop>(ctx, D::ground, QMargins(12, 12, 12, 12));
      // Created before the store is staged, so the reset is already tied to the ground whatever
      // follows.
      new ArrayStripRestore(ground.get(), store);
      if (auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine))
        engine->script.syncStatus = "locked \u00b12 \u00b5s";
      store.speakers.set(speakers(state == "speaker-lost"));
      // At most one of starting and live is true: "starting" gives true and false, "speaker-lost"
      // gives false and true, and "stopped" leaves both false.
      store.starting.set(state == "starting");
      store.live.set(state == "live-locked" || state == "speaker-lost" || state == "wrapped");
      store.syncTracking.set(true);
      ground->add(new ArrayStrip(ctx));
      ground->layout()->addStretch();
      return ground;
    },
}};

const GalleryRegistration taskButtons{GalleryEntry{
    "TaskButtons",
    {"idle", "disabled", "running", "failed", "done"},
    [](const std::string&) { return QSize(560, 64); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      auto engine = std::dynamic_pointer_cast<RecordingEngine>(store.engine);
      auto ground = std::make_unique<Backdrop>(ctx, D::surface, QMargins(12, 12, 12, 12));
      new ArrayStripRestore(ground.get(), store);
      store.speakers.set(speakers(false));
      // Live is what sets the disabled state apart here; idle has the same speakers and no branch
      // of its own below.
      store.live.set(state == "disabled");
      // The task is started through the store because the engine reports progress through the
      // running task's callbacks. The run therefore has to come first; 0.46 is the fraction for 46
      // %.
      if (state == "running" && engine) {
        store.run(TaskKind::tun, nullptr, false);
        engine->progressTask(0.46, "Sweeping L");
      }
      if (state == "failed") store.lastFailure.set(AppStore::TaskFailure{TaskKind::cal, "no microphone", {}});
      // Two of the three kinds get a finish time, so the picture also holds a Tune button without
      // one.
      if (state == "done") store.done.set({{TaskKind::cal, "09:05"}, {TaskKind::reb, "09:05"}});
      auto* row = new QWidget;
      auto* layout = new QHBoxLayout(row);
      layout->setContentsMargins(0, 0, 0, 0);
      layout->setSpacing(8);
      for (TaskKind kind : {TaskKind::cal, TaskKind::tun, TaskKind::reb}) layout->addWidget(new ArrayTaskButton(ctx, kind));
      // The stretch takes the width left over, so the buttons stay together at the left.
      layout->addStretch();
      ground->add(row);
      return ground;
    },
}};

}  // namespace
