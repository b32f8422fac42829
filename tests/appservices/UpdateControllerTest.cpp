// The update controller over manifests stored as files (through "update.url"), an injected
// build information, Downloads in a temporary folder, a recording desktop and a fake alert
// presenter that records the alerts and answers them.
#include "appservices/UpdateController.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "appservices/AbcDigest.hpp"
#include "appservices/AlertPresenter.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "support/RecordingDesktop.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

using Kind = UpdateController::State::Kind;

// Answers at once instead of waiting for a person, so a menu check runs through all its alerts
// inside one turn of the loop helpers. With no answers set it takes button 0, which accepts the
// offered download.
struct FakePresenter : AlertPresenter {
  std::vector<Alert> alerts;
  std::vector<int> answers;  // taken in order; then the default button
  int activations = 0;
  int present(const Alert& alert) override {
    alerts.push_back(alert);
    if (answers.empty()) return 0;
    int answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  }
  void activateApplication() override { ++activations; }
};

// Each test gets a controller with fakes around it, and its own main loop that moves only when the
// test runs it. A state seen straight after a call was therefore set by the call itself, while
// results arrive during runUntil or runFor.
class UpdateControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loop, the build information and the fakes are all in place before the controller is
    // made, so it never meets the real ones.
    MainLoop::setMain(&loop);
    setenv("QUILLARY_DOWNLOADS_DIR", (dir / "Downloads").c_str(), 1);
    // Version 2 is below the manifests' versionCode 3, so a check finds an update unless a test
    // overrides this.
    BundleInfo::overrideForTesting(BundleInfo::Map{{BundleInfo::kVersion, "2"}, {BundleInfo::kShortVersion, "0.2"}});
    DesktopServices::setShared(desktop);
    AlertPresenter::setShared(presenter);
    // Three bytes, matching the manifest's "bytes":3 as well as its digest.
    std::ofstream(dir / "Quillary-0.3.zip") << "abc";
    writeManifest("mac.json", "Quillary-0.3.zip", abcHex);
    // A digest of the right length but the wrong value: the manifest is readable and the size
    // fits, so the checksum is what fails.
    writeManifest("sha.json", "Quillary-0.3.zip", std::string(64, '0'));
    // The same content and digest under another extension, so only the file type differs from the
    // zip case.
    std::ofstream(dir / "Quillary-0.3.desktop") << "abc";
    writeManifest("other.json", "Quillary-0.3.desktop", abcHex);
    useManifest("mac.json");
    // Settings are shared between tests; a switch left on by an earlier one would change the
    // starting state.
    Settings::standard().remove(UpdateController::kAutoCheckKey);
    controller = UpdateController::make();
    controller->observe([this] { ++notified; });
  }
  // The controller goes first, then the loop runs what is still queued while the fakes are in
  // place. Only after that are the shared objects and the main loop taken away.
  void TearDown() override {
    controller.reset();
    loop.drain();
    DesktopServices::setShared(nullptr);
    AlertPresenter::setShared(nullptr);
    BundleInfo::overrideForTesting(std::nullopt);
    MainLoop::setMain(nullptr);
  }
  // The url is a bare file name, found beside the manifest in the temporary folder.
  void writeManifest(const std::string& name, const std::string& url, const std::string& sha) {
    std::ofstream(dir / name) << R"({"versionCode":3,"versionName":"0.3","url":")" << url << R"(","bytes":3,"sha256":")"
                              << sha << R"(","notes":"Calmer sync."})";
  }
  void useManifest(const std::string& name) {
    Settings::standard().setString(UpdateController::kUpdateURLKey, (dir / name).string());
  }
  // Waits until neither a check nor a download is under way, for at most 20 seconds; false means
  // it timed out. It returns at once when nothing was started, so callers check the state
  // afterwards.
  bool settle() {
    return loop.runUntil([&] { return controller->state().kind != Kind::checking && controller->state().kind != Kind::downloading; }, 20);
  }
  std::vector<std::string> downloads() {
    std::vector<std::string> names;
    std::error_code error;
    // The error code form gives an empty list when Downloads doesn't exist, where the plain form
    // would throw.
    for (const auto& e : fs::directory_iterator(dir / "Downloads", error)) names.push_back(e.path().filename().string());
    return names;
  }

  RunLoop loop;
  TempDir dir;
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::shared_ptr<FakePresenter> presenter = std::make_shared<FakePresenter>();
  std::shared_ptr<UpdateController> controller;
  int notified = 0;
};

TEST_F(UpdateControllerTest, LaunchCheckOnlyWhenSwitchedOnAndTheSwitchStartsNothing) {
  EXPECT_FALSE(controller->autoCheck());
  controller->checkAtLaunchIfEnabled();
  // Runs the loop for a moment, so that a check started by mistake would have time to show itself.
  loop.runFor(0.05);
  EXPECT_EQ(controller->state().kind, Kind::idle);
  controller->setAutoCheck(true);
  EXPECT_EQ(Settings::standard().boolValue(UpdateController::kAutoCheckKey), true);
  loop.runFor(0.05);
  EXPECT_EQ(controller->state().kind, Kind::idle);
  controller->checkAtLaunchIfEnabled();
  ASSERT_TRUE(loop.runUntil([&] { return controller->state().kind == Kind::available; }, 20));
  EXPECT_TRUE(presenter->alerts.empty()) << "a launch check shows no alert";
}

// Walks one controller through its states in order; each step starts from the state the one before
// it left.
TEST_F(UpdateControllerTest, StateTableRows) {
  controller->check();
  // The state changes inside check() itself, before the loop runs, which is what lets the second
  // call be refused.
  EXPECT_EQ(controller->state().kind, Kind::checking);
  controller->check();  // refused while checking
  controller->download();  // not available
  EXPECT_EQ(controller->state().kind, Kind::checking);
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller->state().kind, Kind::available);
  EXPECT_EQ(UpdateController::pillTitle(controller->state()), "Download");

  controller->download();
  EXPECT_EQ(controller->state().kind, Kind::downloading);
  EXPECT_FALSE(UpdateController::pillEnabled(controller->state()));
  controller->check();  // refused while downloading
  EXPECT_EQ(controller->state().kind, Kind::downloading);
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller->state().kind, Kind::downloaded);
  EXPECT_EQ(controller->state().file, dir / "Downloads" / "Quillary-0.3.zip");
  // One entry only: the file is opened once, and the refused calls added nothing.
  EXPECT_EQ(desktop->calls, (std::vector<std::string>{"open file://" + (dir / "Downloads" / "Quillary-0.3.zip").string()}));

  // Up to date, then unreachable, then the not-installed sentence.
  BundleInfo::overrideForTesting(BundleInfo::Map{{BundleInfo::kVersion, "3"}, {BundleInfo::kShortVersion, "0.3"}});
  // The installed version now equals the manifest's 3, and the controller reads it at check time,
  // so no new controller is needed.
  controller->check();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller->state(), UpdateController::State::upToDate("0.3"));
  // No such manifest was written, so reading it fails as an unreachable server would.
  useManifest("none.json");
  controller->check();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller->state(), UpdateController::State::failed(Updater::failureLine(Updater::Failure::unreachable)));
  useManifest("mac.json");
  // An empty map is a build without a version. It isn't the same as nullopt, which removes the
  // override.
  BundleInfo::overrideForTesting(BundleInfo::Map{});
  controller->check();
  ASSERT_TRUE(settle());
  EXPECT_EQ(controller->state(), UpdateController::State::failed(UpdateController::notInstalledSentence()));
}

TEST_F(UpdateControllerTest, VerdictAndFooterTexts) {
  Updater::Manifest m;
  m.versionCode = 3;
  m.versionName = "0.3";
  // Against versionCode 3, both an equal build (3) and a newer one (4) are up to date; an older
  // manifest is never offered.
  for (auto code : {int64_t(3), int64_t(4)}) EXPECT_EQ(UpdateController::verdict(m, code, "x"), UpdateController::State::upToDate("x"));
  EXPECT_EQ(UpdateController::verdict(m, std::nullopt, "x"), UpdateController::State::failed(UpdateController::notInstalledSentence()));
  EXPECT_EQ(UpdateController::notInstalledSentence(),
            "This copy of Quillary isn\u2019t an installed app, so it can\u2019t tell which version it is. Install the "
            "app from quillary.example to check for updates.");
  using S = UpdateController::State;
  // Without a version the line shows a dash in its place.
  EXPECT_EQ(UpdateController::footerLine(S::idle(), std::nullopt), "Version \u2014. Updates are only checked when you ask.");
  EXPECT_EQ(UpdateController::footerLine(S::idle(), "0.2"), "Version 0.2. Updates are only checked when you ask.");
  EXPECT_EQ(UpdateController::footerLine(S::checking(), "0.2"), "Checking\u2026");
  EXPECT_EQ(UpdateController::footerLine(S::downloading(), "0.2"), "Downloading and checking the file\u2026");
  EXPECT_EQ(UpdateController::footerLine(S::failed("Why."), "0.2"), "Why.");
  // Only the last part of the path is shown, so /x/Q.zip reads as Q.zip.
  EXPECT_EQ(UpdateController::footerLine(S::downloaded("/x/Q.zip"), "0.2"), Updater::downloadedLine("Q.zip"));
  EXPECT_EQ(UpdateController::pillTitle(S::idle()), "Check for Updates");
  // The pill stays enabled after a failure, so the user can try again.
  EXPECT_TRUE(UpdateController::pillEnabled(S::failed("x")));
  EXPECT_FALSE(UpdateController::pillEnabled(S::checking()));
}

TEST_F(UpdateControllerTest, EqualAssignmentNotifiesNobody) {
  // Lets notifications from the set-up arrive before the counter is cleared; otherwise they would
  // be counted below.
  loop.runFor(0.02);
  notified = 0;
  // The stored key was removed in SetUp, so the switch is already off and this changes nothing.
  controller->setAutoCheck(false);
  loop.runFor(0.02);
  EXPECT_EQ(notified, 0);
  controller->setAutoCheck(true);
  // Observers are told through the loop, so it has to run before the count is read.
  loop.runFor(0.02);
  EXPECT_EQ(notified, 1);
}

TEST_F(UpdateControllerTest, MenuNotNowLeavesTheDownloadPill) {
  presenter->answers = {1};
  controller->menuCheck();
  // The alert is answered while the loop runs, so the state checked below is the one after Not
  // Now: still available, with no download begun.
  ASSERT_TRUE(loop.runUntil([&] { return !presenter->alerts.empty(); }, 20));
  EXPECT_EQ(presenter->activations, 1);
  EXPECT_EQ(presenter->alerts[0], (Alert{"Quillary 0.3 is available \u2014 Calmer sync.",
                                         "You have 0.2. The download is checked against its checksum before it opens.",
                                         {{"Download", AlertButton::Role::defaultAction},
                                          {"Not Now", AlertButton::Role::cancel}}}));
  EXPECT_EQ(UpdateController::pillTitle(controller->state()), "Download");
  EXPECT_EQ(UpdateController::footerLine(controller->state(), "0.2"), "Quillary 0.3 is available \u2014 Calmer sync.");
}

TEST_F(UpdateControllerTest, MenuChecksumFailureIsShownUnderCouldNotCheck) {
  useManifest("sha.json");
  controller->menuCheck();
  // The first alert is the offer, accepted by default; the second is the outcome of the download.
  ASSERT_TRUE(loop.runUntil([&] { return presenter->alerts.size() == 2; }, 20));
  EXPECT_EQ(presenter->alerts[1],
            (Alert{"Couldn\u2019t check for updates", Updater::failureLine(Updater::Failure::checksumMismatch),
                   {AlertButton::ok()}}));
  // A file that fails its checksum is neither left in Downloads nor handed to the desktop.
  EXPECT_TRUE(downloads().empty());
  EXPECT_TRUE(desktop->calls.empty());
}

TEST_F(UpdateControllerTest, MenuDownloadAndUpToDateAlerts) {
  controller->menuCheck();
  ASSERT_TRUE(loop.runUntil([&] { return presenter->alerts.size() == 2; }, 20));
  EXPECT_EQ(presenter->alerts[1],
            (Alert{"Update downloaded", Updater::downloadedLine("Quillary-0.3.zip"), {AlertButton::ok()}}));
  BundleInfo::overrideForTesting(BundleInfo::Map{{BundleInfo::kVersion, "3"}});
  controller->menuCheck();
  // The presenter keeps the two alerts of the first check, so the answer to the second check is
  // the third alert. There is no offer before it, as nothing newer was found.
  ASSERT_TRUE(loop.runUntil([&] { return presenter->alerts.size() == 3; }, 20));
  EXPECT_EQ(presenter->alerts[2], (Alert{"You\u2019re up to date.", "", {AlertButton::ok()}}));
}

TEST_F(UpdateControllerTest, OnlyAZipIsOpenedAnyOtherTypeIsRevealed) {
  useManifest("other.json");
  controller->check();
  ASSERT_TRUE(settle());
  controller->download();
  ASSERT_TRUE(settle());
  ASSERT_EQ(controller->state().kind, Kind::downloaded);
  // Opening a .desktop file can start a program, so this type is only shown in its folder, even
  // though its checksum was right.
  EXPECT_EQ(desktop->calls, (std::vector<std::string>{"reveal Quillary-0.3.desktop"}));
}

TEST_F(UpdateControllerTest, EmptyStoredAddressFallsBackToTheBuiltInOne) {
  Settings::standard().setString(UpdateController::kUpdateURLKey, "");
  EXPECT_EQ(Updater::manifestLocation({}, Settings::standard().stringValue(UpdateController::kUpdateURLKey)),
            Updater::defaultManifestLocation());
}

}  // namespace
