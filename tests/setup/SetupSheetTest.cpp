#include <QAccessible>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <cstdlib>
#include <fstream>

#include "model/AudioSystemDiscovery.hpp"
#include "model/SnapshotMode.hpp"
#include "setup/SetupFixture.hpp"
#include "setup/SetupFold.hpp"
#include "setup/SetupRowView.hpp"
#include "setup/SetupView.hpp"
#include "store/StoreFixture.hpp"
#include "support/RecordingDesktop.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/UiDesktop.hpp"

namespace {

// A probe whose every answer the test sets; counts the microphone reads (one per refresh).
class ScriptedProbe final : public PermissionProbe {
 public:
  // The answers are atomic because a test changes them while a read may be under way on another
  // thread.
  std::atomic<MicAuthorization> mic{MicAuthorization::authorized};
  std::atomic<bool> screen{true};
  std::atomic<bool> spotifyInstalled{false};
  std::atomic<int32_t> spotifyStatus{0};
  std::atomic<int> micReads{0};
  std::atomic<int> automationReads{0};
  MicAuthorization microphoneAuthorization() override {
    ++micReads;
    return mic;
  }
  bool screenCapturePreflight() override { return screen; }
  // Grants nothing: the next preflight still returns screen, so a request made while it is false
  // ends as a refusal.
  void requestScreenCapture() override {}
  // Only this one id can be installed, which leaves the other app's row at "Not installed"
  // whatever the test sets.
  bool isInstalled(const std::string& id) override { return id == "com.spotify.client" && spotifyInstalled; }
  // Gives the same status for whichever app is asked about, and the counter adds up the reads of
  // all of them.
  int32_t automationStatus(const std::string&, bool) override {
    ++automationReads;
    return spotifyStatus;
  }
};

class SetupSheet : public SetupFixture {
 protected:
  // The sheet keeps pointers into the fixture, so it must be destroyed before the fixture; as a
  // local of the test body it is.
  std::unique_ptr<SetupView> makeSheet() {
    auto sheet = std::make_unique<SetupView>(context(), SetupView::Services{&activation, probe, nullptr});
    sheet->resize(int(SetupView::kWidth), 700);
    sheet->show();
    QCoreApplication::processEvents();  // the application turns active with its first window
    qtLoop.drain();
    return sheet;
  }
  static QStringList labels(const SetupRowView* row) {
    QStringList out;
    for (auto* pill : row->buttons()) out << pill->label();
    return out;
  }
  // A missing button ends only this helper, not the calling test, which records the failure and
  // carries on with its next line.
  static void click(SetupRowView* row, const QString& label) {
    SetupPill* pill = row->button(label);
    ASSERT_NE(pill, nullptr) << label.toStdString();
    QTest::mouseClick(pill, Qt::LeftButton);
  }

  AppActivation activation;
  std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();
};

TEST_F(SetupSheet, FooterReadsTheTapAndReturnEndsSetup) {
  discovery->tapIsPresent = false;
  auto sheet = makeSheet();
  EXPECT_EQ(sheet->footerPill()->label(), "Skip for now");
  EXPECT_TRUE(sheet->footerPill()->primary());
  discovery->tapIsPresent = true;
  // The bump makes the sheet read the tap again, and the drain lets that update run before the
  // label is compared.
  bumpDiscoveryEpoch();
  qtLoop.drain();
  EXPECT_EQ(sheet->footerPill()->label(), "Done");

  // Set to true first, so that false afterwards can only come from the Return key.
  store->showSetup.set(true);
  QTest::keyClick(sheet.get(), Qt::Key_Return);
  EXPECT_TRUE(settings->boolForKey("setupDone"));
  EXPECT_FALSE(store->showSetup.get());
}

TEST_F(SetupSheet, StepLabelsAndScrollArea) {
  auto sheet = makeSheet();
  QStringList texts;
  for (auto* label : sheet->stepLabels()) texts << label->text();
  EXPECT_EQ(texts, (QStringList{QString::fromUtf8("STEP 1 OF 3 \u00B7 INSTALL THE TAP"),
                                QString::fromUtf8("STEP 2 OF 3 \u00B7 ALLOW THE MICROPHONE"),
                                QString::fromUtf8("STEP 3 OF 3 \u00B7 PRESS START")}));
  ASSERT_NE(sheet->scrollArea(), nullptr);
  const double screen = sheet->screen()->availableGeometry().height();
  // The expected cap uses the sheet's own screen and the same truncation to a whole number, so the
  // check holds on any screen size.
  EXPECT_EQ(sheet->scrollArea()->maximumHeight(), int(SetupRows::scrollHeight(screen)));

  // The switch is shared by the whole process. It is needed only while the sheet is built, and is
  // put back at once so later sheets get their scroll area.
  SnapshotMode::enabled = true;
  auto snapshot = makeSheet();
  SnapshotMode::enabled = false;
  EXPECT_EQ(snapshot->scrollArea(), nullptr);
  EXPECT_EQ(snapshot->findChild<QScrollArea*>(), nullptr);
}

TEST_F(SetupSheet, StartButtonsFollowTheSpeakersAndTheDemo) {
  discovery->tapIsPresent = true;
  auto sheet = makeSheet();
  EXPECT_EQ(labels(sheet->startRow()), QStringList{QString::fromUtf8("Pair a Bluetooth speaker\u2026")});

  // One speaker with a role and one asleep are enough for the demo button to join the pairing
  // button.
  setSpeakers(*store, {makeSpeaker("a", {{Role::L}}), makeSpeaker("b", {{}}, DeviceKind::portable, DeviceStatus::asleep)});
  qtLoop.drain();
  ASSERT_EQ(labels(sheet->startRow()).size(), 2);
  EXPECT_EQ(labels(sheet->startRow())[1], "Play the demo");
  click(sheet->startRow(), "Play the demo");
  qtLoop.drain();
  EXPECT_TRUE(store->demoStarting.get());
  EXPECT_EQ(labels(sheet->startRow())[1], QString::fromUtf8("Playing the demo\u2026"));
  // The button stays pressable while the demo starts, so the count of engine calls before and
  // after shows that a second press does nothing.
  const auto calls = engine->calls().size();
  click(sheet->startRow(), QString::fromUtf8("Playing the demo\u2026"));
  qtLoop.drain();
  EXPECT_EQ(engine->calls().size(), calls);
}

TEST_F(SetupSheet, PairingOpensTheFirstBluetoothSettingsProgramOnThePath) {
  auto desktop = std::make_shared<RecordingDesktop>();
  DesktopServices::setShared(desktop);
  // Copied into a string before PATH changes, because the pointer from getenv may not survive
  // setenv.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  TempDir bin("quillary-setup-bin");
  // With an empty folder as the whole path, programs installed on the test machine cannot be
  // found.
  setenv("PATH", bin.path().c_str(), 1);
  auto sheet = makeSheet();
  const QString pair = QString::fromUtf8("Pair a Bluetooth speaker\u2026");

  click(sheet->startRow(), pair);
  EXPECT_TRUE(desktop->calls.empty()) << "none of the programs is on the path";

  const auto program = bin.path() / "blueman-manager";
  std::ofstream(program) << "#!/bin/sh\n";
  // A file written by a stream is not executable, so the permission is added to make it count as a
  // program. It is not run: the recording desktop only notes the start.
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  click(sheet->startRow(), pair);
  EXPECT_EQ(desktop->calls, std::vector<std::string>{"start blueman-manager"});

  setenv("PATH", oldPath.c_str(), 1);
  DesktopServices::setShared(nullptr);
}

TEST_F(SetupSheet, ShowingActivationAndSetupTickRefreshThePermissions) {
  context().store->setupOpensAtPermissions.set(true);
  auto sheet = makeSheet();
  // At least one, since both showing the sheet and the application turning active may refresh.
  // From here on the count must rise by exactly one per cause.
  EXPECT_GE(probe->micReads.load(), 1);
  // Opening at the permissions is a one-time wish that the sheet clears once it has shown itself.
  EXPECT_FALSE(store->setupOpensAtPermissions.get());
  const int reads = probe->micReads;
  activation.becomeActive();
  // Activation refreshes within the call, so no drain is needed; the tick below is noticed only
  // when the loop runs.
  EXPECT_EQ(probe->micReads.load(), reads + 1);
  store->setupTick.set(store->setupTick.get() + 1);
  qtLoop.drain();
  EXPECT_EQ(probe->micReads.load(), reads + 2);
}

using SetupPermissionRows = SetupSheet;

TEST_F(SetupPermissionRows, MicrophoneDeniedOffersSettingsThenRetry) {
  probe->mic = PermissionProbe::MicAuthorization::denied;
  auto sheet = makeSheet();
  SetupRowView* mic = sheet->microphoneRow();
  EXPECT_EQ(mic->model().word, "Denied \u2014 open Settings");
  EXPECT_EQ(mic->detailText(), q(SetupRows::kMicrophoneDeniedDetail));
  EXPECT_EQ(labels(mic), (QStringList{"Open Settings", "Retry"}));

  const int tick = store->setupTick.get();
  const int reads = probe->micReads;
  // Plays the part of a user who has allowed the microphone in the settings before pressing Retry.
  probe->mic = PermissionProbe::MicAuthorization::authorized;
  click(mic, "Retry");
  // The tick and the new read happen within the click, while the row's word is compared only after
  // a drain.
  EXPECT_EQ(store->setupTick.get(), tick + 1);
  EXPECT_GT(probe->micReads.load(), reads);
  qtLoop.drain();
  EXPECT_EQ(mic->model().word, "Allowed");
  EXPECT_TRUE(labels(mic).isEmpty());
}

TEST_F(SetupPermissionRows, OptionalRowsInTheirFold) {
  probe->screen = false;
  probe->spotifyInstalled = true;
  probe->spotifyStatus = -600;  // not running
  auto sheet = makeSheet();
  // The row exists while the fold is closed; it is merely hidden.
  EXPECT_FALSE(sheet->optionalRows()[0]->isVisible());
  QTest::mouseClick(sheet->optionalFold(), Qt::LeftButton);
  EXPECT_TRUE(sheet->optionalOpen());
  QAccessibleInterface* fold = QAccessible::queryAccessibleInterface(sheet->optionalFold());
  ASSERT_NE(fold, nullptr);
  EXPECT_EQ(fold->role(), QAccessible::Button);
  EXPECT_EQ(fold->text(QAccessible::Value), "expanded");
  EXPECT_TRUE(sheet->optionalRows()[0]->isVisible());

  auto rows = sheet->optionalRows();
  ASSERT_EQ(rows.size(), 4u);
  // The automation answer arrives after the sheet is shown, so the test waits for the word. The
  // rows are checked further only once it is there.
  ASSERT_TRUE(settle([&] { return rows[1]->model().word == "Open the app to check"; }));
  EXPECT_EQ(rows[0]->model().word, "Not installed");
  EXPECT_TRUE(labels(rows[0]).isEmpty());
  EXPECT_EQ(labels(rows[1]), QStringList{"Check again"});
  // Taken after the first answer has arrived, so a higher count means that the button caused a new
  // read.
  const int automation = probe->automationReads;
  click(rows[1], "Check again");
  EXPECT_TRUE(settle([&] { return probe->automationReads > automation; })) << "Check again re-reads";

  // A screen-recording request that is not granted reads denied afterwards.
  EXPECT_EQ(labels(rows[2]), QStringList{"Allow Screen Recording"});
  click(rows[2], "Allow Screen Recording");
  EXPECT_EQ(rows[2]->model().word, "Denied \u2014 open Settings");

  EXPECT_EQ(rows[3]->model().title, "Bluetooth");
  // This row only informs: it is not marked ok, yet offers no button.
  EXPECT_FALSE(rows[3]->model().ok);
  EXPECT_TRUE(labels(rows[3]).isEmpty());

  QTest::mouseClick(sheet->optionalFold(), Qt::LeftButton);
  EXPECT_FALSE(rows[0]->isVisible());
  EXPECT_EQ(sheet->optionalFold()->accessibleValue(), "collapsed");
}

// The install flow over the store's own discovery on the test's simulated audio system.
class SetupSheetInstall : public SetupSheet {
 protected:
  // The base set-up has already made a store over the fake discovery. Here it is replaced, and the
  // context copy must then point at both the new store and its new signal, or the sheet would
  // listen to the old one.
  void SetUp() override {
    SetupSheet::SetUp();
    // Each install test begins without a tap device, so the install button is offered.
    sim->removeDevice(SimAudioSystem::kTapUID);
    const auto fragment = driverFolder.path() / TapInstaller::kFragmentName;
    std::ofstream(fragment) << "";
    // Points the installer at an empty fragment in a temporary folder. The variable belongs to the
    // process, so TearDown removes it again.
    setenv("TWK_TAP_FRAGMENT", fragment.c_str(), 1);
    store = makeStore(false, nullptr, std::make_shared<AudioSystemDiscovery>(sim));
    storeSignal = std::make_unique<StoreSignal>(store);
    sheetContext = valueContext();
    sheetContext.store = store;
    sheetContext.storeSignal = storeSignal.get();
  }
  void TearDown() override {
    unsetenv("TWK_TAP_FRAGMENT");
    SetupSheet::TearDown();
  }
  std::unique_ptr<SetupView> makeInstallSheet() {
    auto sheet = std::make_unique<SetupView>(sheetContext, SetupView::Services{&activation, probe, nullptr});
    sheet->resize(int(SetupView::kWidth), 700);
    sheet->show();
    QCoreApplication::processEvents();  // the application turns active with its first window
    qtLoop.drain();
    return sheet;
  }
  // The row must offer its primary action before the click; a failure here returns to the test
  // without stopping it.
  void pressInstall(SetupView& sheet) {
    ASSERT_TRUE(sheet.installRow()->model().primary);
    click(sheet.installRow(), "Install the system-audio tap");
  }
  // The install starts after its short delay; its answer arrives from the runner's worker.
  bool answered(SetupView& sheet) {
    // Passing the delay in simulated time starts the run, and settle then waits in real time for
    // the phase to leave installing. Call it after pressInstall: in the idle phase it returns true
    // at once, having waited for no answer.
    qtLoop.advance(SetupView::kInstallDelaySeconds);
    return settle([&] { return sheet.tapPhase().kind != TapInstaller::Phase::Kind::installing; });
  }
  void addTap() { sim->addDevice(SimAudioSystem::tapSpec(SimAudioSystem::kTapUID, SimAudioSystem::kTapName, 2)); }

  TempDir driverFolder{"quillary-setup-driver"};
  UiContext sheetContext;
};

TEST_F(SetupSheetInstall, WhileLiveNothingHappens) {
  auto sheet = makeInstallSheet();
  store->live.set(true);
  qtLoop.drain();
  // Called directly instead of through the button, so the refusal is shown to lie in the install
  // itself.
  sheet->installTap();
  qtLoop.advance(1);
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::idle());
  EXPECT_EQ(runner->started(), 0);
}

TEST_F(SetupSheetInstall, ACancelledPasswordDialogShowsItsSentenceAndTheInstallAgain) {
  auto sheet = makeInstallSheet();
  // The usual detail is kept because a failure puts its sentence in front of it and does not
  // replace it.
  const std::string absent = sheet->installRow()->model().detail;
  runner->answer(PrivilegedRunner::Result::cancelled());
  pressInstall(*sheet);
  ASSERT_TRUE(answered(*sheet));
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::failed(TapInstaller::Failure::cancelled()));
  EXPECT_EQ(sheet->installRow()->model().detail,
            "Not installed: the password dialog was closed. Nothing changed. " + absent);
  EXPECT_EQ(labels(sheet->installRow()), (QStringList{"Install the system-audio tap", "Re-check"}));

  const int epoch = store->discoveryEpoch.get();
  // Re-check clears the failure and also starts a new discovery round, which the higher epoch
  // shows.
  click(sheet->installRow(), "Re-check");
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::idle());
  EXPECT_GT(store->discoveryEpoch.get(), epoch);
}

TEST_F(SetupSheetInstall, ADryRunWaitsForNothing) {
  setenv("DRY_RUN", "1", 1);
  auto sheet = makeInstallSheet();
  const int tick = store->setupTick.get();
  pressInstall(*sheet);
  ASSERT_TRUE(answered(*sheet));
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::dryRun());
  EXPECT_EQ(runner->started(), 0);
  // Runs past the limit for the device to appear. An unchanged tick shows that no wait was begun
  // that could still time out.
  qtLoop.advance(TapInstaller::kDeviceWaitSeconds + 1);
  EXPECT_EQ(store->setupTick.get(), tick);
}

TEST_F(SetupSheetInstall, ASuccessWaitsForTheTap) {
  auto sheet = makeInstallSheet();
  // Does what a real install would leave behind: the fragment under the system root and a tap
  // device in the audio system.
  runner->onSuccess([this](const PrivilegedRunner::Request&) {
    installDriver();
    addTap();
  });
  const int tick = store->setupTick.get();
  // Calls made while the sheet was built are dropped, so the front entry is the first one caused
  // by the press.
  engine->clearCalls();
  pressInstall(*sheet);
  ASSERT_FALSE(engine->calls().empty());
  EXPECT_EQ(engine->calls().front().name, "releaseArrayDevice");
  // No simulated time has passed since the press, so the release belongs to the press itself and
  // the runner starts only after the delay.
  EXPECT_EQ(runner->started(), 0) << "released before the request";
  EXPECT_TRUE(sheet->installRow()->spinnerShown());

  ASSERT_TRUE(answered(*sheet));
  // The tap device was already added by the run, yet the phase stays at waiting until simulated
  // time moves on and the sheet looks for it.
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::waiting());
  EXPECT_EQ(sheet->installRow()->model().detail, "Installed. Waiting for the audio system to restart\u2026");
  EXPECT_TRUE(sheet->installRow()->spinnerShown());
  EXPECT_TRUE(labels(sheet->installRow()).isEmpty());

  qtLoop.advance(1);
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::idle());
  EXPECT_TRUE(sheet->installRow()->model().ok);
  // Exactly one tick for the whole install, raised when the tap is found and not when the runner
  // answers.
  EXPECT_EQ(store->setupTick.get(), tick + 1);
  EXPECT_EQ(sheet->footerPill()->label(), "Done");
}

// No onSuccess action is set, so the run succeeds but no tap device ever appears.
TEST_F(SetupSheetInstall, ATapThatNeverAppearsTimesOut) {
  auto sheet = makeInstallSheet();
  const int tick = store->setupTick.get();
  pressInstall(*sheet);
  ASSERT_TRUE(answered(*sheet));
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::waiting());
  // Stops one second short of the limit, then the next advance of two lands one second past it, so
  // both sides of the limit are checked.
  qtLoop.advance(TapInstaller::kDeviceWaitSeconds - 1);
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::waiting());
  qtLoop.advance(2);
  EXPECT_EQ(sheet->tapPhase(), TapInstaller::Phase::failed(TapInstaller::Failure::timedOut()));
  // A result of 0 from rfind with start 0 means that the detail begins with the sentence; what
  // follows it is left open.
  EXPECT_EQ(sheet->installRow()->model().detail.rfind(TapInstaller::failureSentence(TapInstaller::Failure::timedOut()), 0),
            0u);
  // A timeout also raises the tick once, just as a found tap does.
  EXPECT_EQ(store->setupTick.get(), tick + 1);
}

}  // namespace
