/*
 * Moves one update state through checking and downloading and turns it into texts and alerts.
 * check() and download() each set a busy state, run a blocking updater call on a detached thread
 * and post the result to the main loop, where the state is settled. download() relies on what
 * check() left behind: the manifest in the state and the address in manifestBase_. menuCheck()
 * chains the two through their done callbacks.
 */
#include "appservices/UpdateController.hpp"

#include <thread>

#include "appservices/AlertPresenter.hpp"
#include "model/BundleInfo.hpp"
#include "model/Maker.hpp"
#include "platform/DesktopServices.hpp"
#include "platform/MainLoop.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"

namespace {

using Kind = UpdateController::State::Kind;

}  // namespace

std::shared_ptr<UpdateController> UpdateController::shared() {
  static std::shared_ptr<UpdateController> controller = make();
  return controller;
}

std::shared_ptr<UpdateController> UpdateController::make() {
  // make_shared can't reach the private constructor. The object must be owned by a shared_ptr, or
  // weak_from_this() would give an empty pointer and posted results would be dropped.
  return std::shared_ptr<UpdateController>(new UpdateController());
}

UpdateController::UpdateController() : autoCheck_(Settings::standard().boolForKey(kAutoCheckKey)) {}

std::string UpdateController::notInstalledSentence() {
  return "This copy of Quillary isn\u2019t an installed app, so it can\u2019t tell which version it is. Install the app "
         "from " +
         std::string(Maker::webDomain) + " to check for updates.";
}

std::optional<std::string> UpdateController::runningName() {
  return BundleInfo::value(BundleInfo::kShortVersion);
}

UpdateController::State UpdateController::verdict(const Updater::Manifest& manifest, std::optional<int64_t> runningCode,
                                                  const std::optional<std::string>& name) {
  // Without a running code there is nothing to compare. With manifest code 42, a running 41 gives
  // available, while 42 and 43 give up to date, so an older build is never offered.
  if (!runningCode) return State::failed(notInstalledSentence());
  if (*runningCode < manifest.versionCode) return State::available(manifest);
  return State::upToDate(name);
}

std::string UpdateController::footerLine(const State& state, const std::optional<std::string>& name) {
  switch (state.kind) {
    case Kind::idle: return "Version " + name.value_or("\u2014") + ". Updates are only checked when you ask.";
    case Kind::checking: return "Checking\u2026";
    case Kind::upToDate: return Updater::upToDateLine(state.runningName);
    // The manifest is set only by State::available(), so it may be dereferenced for this kind
    // alone.
    case Kind::available: return Updater::availableLine(*state.manifest);
    case Kind::downloading: return "Downloading and checking the file\u2026";
    case Kind::downloaded: return Updater::downloadedLine(state.file.filename().string());
    case Kind::failed: return state.sentence;
  }
  return {};
}

std::string UpdateController::pillTitle(const State& state) {
  return state.kind == Kind::available ? "Download" : "Check for Updates";
}

bool UpdateController::pillEnabled(const State& state) {
  // Matches the busy test in check(), which would refuse the press anyway.
  return state.kind != Kind::checking && state.kind != Kind::downloading;
}

void UpdateController::setAutoCheck(bool on) {
  // Stored before the comparison, so the setting is written even when the field already has this
  // value; observers hear only of a real change.
  Settings::standard().setBool(kAutoCheckKey, on);
  if (autoCheck_ == on) return;
  autoCheck_ = on;
  observers_.changed();
}

void UpdateController::setState(State state) {
  // The comparison covers the payload too: the same kind with another sentence or file counts as a
  // change.
  if (state == state_) return;
  state_ = std::move(state);
  observers_.changed();
}

void UpdateController::checkAtLaunchIfEnabled() {
  if (!autoCheck_) return;
  // The posted call may run after the controller is gone, so it holds only a weak reference.
  std::weak_ptr<UpdateController> weak = weak_from_this();
  MainLoop::main().post([weak] {
    if (auto self = weak.lock()) self->check();
  });
}

void UpdateController::check(std::function<void()> done) {
  // One worker at a time, or two results would overwrite each other's state. The callback of
  // menuCheck() then finds a busy state, for which present() shows nothing.
  if (state_.kind == Kind::checking || state_.kind == Kind::downloading) {
    if (done) done();
    return;
  }
  setState(State::checking());
  // The running application never reads UPDATER_TEST_URL: the environment given is empty.
  const std::string location = Updater::manifestLocation({}, Settings::standard().stringValue(kUpdateURLKey));
  // Kept for download(), which resolves a relative archive address against it: "builds/a.zip"
  // beside /updates/mac.json becomes /updates/builds/a.zip.
  manifestBase_ = Updater::addressOf(location);
  std::weak_ptr<UpdateController> weak = weak_from_this();
  // The worker gets copies and a weak pointer and touches no member, since the state belongs to
  // the main thread.
  std::thread([weak, location, done = std::move(done)] {
    auto fetched = Updater::fetchManifest(location);
    MainLoop::main().post([weak, fetched = std::move(fetched), done] {
      auto self = weak.lock();
      // When the controller is gone, the result is dropped and done isn't called.
      if (!self) return;
      if (auto* failure = std::get_if<Updater::Failure>(&fetched)) {
        self->setState(State::failed(Updater::failureLine(*failure)));
      } else {
        self->setState(verdict(std::get<Updater::Manifest>(fetched),
                               Updater::currentVersionCode(BundleInfo::current()), runningName()));
      }
      if (done) done();
    });
  }).detach();
}

void UpdateController::download(std::function<void()> done) {
  if (state_.kind != Kind::available) {
    if (done) done();
    return;
  }
  // Copied before setState(), which replaces state_ and with it the manifest.
  const Updater::Manifest manifest = *state_.manifest;
  setState(State::downloading());
  std::weak_ptr<UpdateController> weak = weak_from_this();
  // manifestBase_ is copied here, on the main thread, because a later check() may change it while
  // the worker runs.
  std::thread([weak, manifest, base = manifestBase_, done = std::move(done)] {
    auto saved = Updater::download(manifest, base, Updater::downloadsDirectory());
    MainLoop::main().post([weak, saved = std::move(saved), done] {
      auto self = weak.lock();
      if (!self) return;
      if (auto* failure = std::get_if<Updater::Failure>(&saved)) {
        self->setState(State::failed(Updater::failureLine(*failure)));
      } else {
        const auto& file = std::get<std::filesystem::path>(saved);
        self->setState(State::downloaded(file));
        // Only a verified archive of the type the updater ships is opened; the default handler
        // of other types may run code, so any other file is only shown in the file manager.
        if (auto desktop = DesktopServices::shared()) {
          if (Updater::opensAfterDownload(file.filename().string())) {
            desktop->openURL("file://" + Text::percentEncoded(file.string(), "/"));
          } else {
            desktop->revealFile(file);
          }
        }
      }
      if (done) done();
    });
  }).detach();
}

void UpdateController::menuCheck() {
  std::weak_ptr<UpdateController> weak = weak_from_this();
  check([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto presenter = AlertPresenter::shared();
    if (presenter) presenter->activateApplication();
    if (self->state_.kind != Kind::available) {
      self->present();
      return;
    }
    // Without a presenter nobody can agree to the download, so none starts.
    if (!presenter) return;
    Alert alert{Updater::availableLine(*self->state_.manifest),
                "You have " + runningName().value_or("an older version") +
                    ". The download is checked against its checksum before it opens.",
                {{"Download", AlertButton::Role::defaultAction}, {"Not Now", AlertButton::Role::cancel}}};
    // Index 0 is Download; Not Now and a closed alert both end here, and the state stays available
    // for the footer's pill.
    if (presenter->present(alert) != 0) return;
    self->download([weak] {
      if (auto again = weak.lock()) again->present();
    });
  });
}

// Shows the outcome of a finished check or download. Idle, checking, available and downloading
// show nothing; menuCheck() asks about an available build itself.
void UpdateController::present() {
  auto presenter = AlertPresenter::shared();
  if (!presenter) return;
  switch (state_.kind) {
    case Kind::failed: presenter->present({"Couldn\u2019t check for updates", state_.sentence, {AlertButton::ok()}}); break;
    case Kind::downloaded:
      presenter->present({"Update downloaded", Updater::downloadedLine(state_.file.filename().string()), {AlertButton::ok()}});
      break;
    case Kind::upToDate: presenter->present({Updater::upToDateLine(state_.runningName), "", {AlertButton::ok()}}); break;
    default: break;
  }
}
