/*
 * Drives the setup window's extra rows for the system-audio tap, the AirPlay registrations and the
 * Wi-Fi nodes through real mouse clicks, with the alerts, the privileged runner and the module
 * list played by the fixture. A test puts the simulated system into a state, lets the view read
 * it, presses a button by its label, then waits with settle() for the outcome. Work the view puts
 * off runs only when a test advances qtLoop, so the state before and after a pause can be checked
 * separately. The row's text, its buttons and the tick counters are what the tests read back.
 */
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include "model/AudioServiceHealth.hpp"
#include "nodes/list/Pi.hpp"
#include "setup/SetupExtrasView.hpp"
#include "setup/SetupRowView.hpp"
#include "setup/SetupFixture.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/UiDesktop.hpp"

namespace {

const QString kRemove = q(SetupRows::kRemoveButton);
const QString kReset = q(SetupRows::kResetButton);

class SetupExtras : public SetupFixture {
 protected:
  // The caller owns the view, which is handed the address of the fixture's activation. A view held
  // as a local of the test body is gone before that member is.
  std::unique_ptr<SetupExtrasView> makeView() {
    auto view = std::make_unique<SetupExtrasView>(context(), SetupExtrasView::Services{&activation});
    view->resize(480, 400);
    view->show();
    QCoreApplication::processEvents();  // the application turns active with its first window
    return view;
  }
  // A missing button ends only this helper, since a fatal assertion returns from the function it
  // stands in; the test records the failure and carries on without a click.
  void click(SetupRowView* row, const QString& label) {
    SetupPill* pill = row->button(label);
    ASSERT_NE(pill, nullptr) << label.toStdString();
    QTest::mouseClick(pill, Qt::LeftButton);
  }
  // Gives the labels in button order, so comparing the whole list also fails on an extra button.
  static QStringList labels(const SetupRowView* row) {
    QStringList out;
    for (auto* pill : row->buttons()) out << pill->label();
    return out;
  }
  // No value means the module list can't be read, which differs from a count of 0: modules(0)
  // still supplies a list, holding just the unrelated protocol module. modules(2) adds the
  // discovery module's name twice, for three names in all.
  void modules(std::optional<int> discoveryModules) {
    if (!discoveryModules) return sim->setLoadedModuleNames(std::nullopt);
    std::vector<std::string> names = {"libpipewire-module-protocol-native"};
    for (int i = 0; i < *discoveryModules; ++i) names.push_back(AudioServiceHealth::kDiscoveryModule);
    sim->setLoadedModuleNames(names);
  }

  AppActivation activation;
};

TEST_F(SetupExtras, RemoveRowFollowsTheDriverAndKeepsItsNoteAfterARemoval) {
  auto view = makeView();
  EXPECT_FALSE(view->removeRowShown());

  // The driver arrives after the view was built, so the row appears only once refreshed() has run.
  installDriver();
  view->refreshed();
  ASSERT_TRUE(view->removeRowShown());
  EXPECT_NE(view->removeRow()->detailText().indexOf("/etc/pipewire/pipewire.conf.d"), -1);
  EXPECT_EQ(view->removeRow()->detailText().indexOf(q(root.path().string())), -1) << "the tests' root is not shown";
  EXPECT_EQ(labels(view->removeRow()), QStringList{kRemove});

  // Takes the driver away when the run succeeds, as the real removal would. The row must then stay
  // for its note alone, without a button.
  runner->onSuccess([this](const PrivilegedRunner::Request&) { removeDriver(); });
  const int epoch = store->discoveryEpoch.get();
  const int tick = view->tick();
  click(view->removeRow(), kRemove);
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].message, "Remove the system-audio tap?");
  EXPECT_EQ(alerts->shown[0].buttons, (std::vector<AlertButton>{{"Remove", AlertButton::Role::destructive},
                                                                {"Cancel", AlertButton::Role::cancel}}));
  ASSERT_TRUE(settle([&] { return view->removeNote().has_value(); }));
  EXPECT_EQ(engine->calls().back().name, "releaseArrayDevice");
  EXPECT_EQ(*view->removeNote(), SetupRows::kRemoved);
  EXPECT_TRUE(view->removeRowShown());
  EXPECT_TRUE(labels(view->removeRow()).isEmpty());
  EXPECT_EQ(view->tick(), tick + 1);

  // The tick rises once when the removal ends and once more after this pause, when the rescan
  // raises the discovery epoch.
  qtLoop.advance(SetupExtrasView::kRemoveFollowUpSeconds);
  EXPECT_GT(store->discoveryEpoch.get(), epoch) << "the devices were rescanned";
  EXPECT_EQ(view->tick(), tick + 2);
  EXPECT_EQ(view->removeRow()->detailText(), q(SetupRows::kRemoved));
}

// hold() keeps the first run unfinished, so the second press is sure to fall inside it.
TEST_F(SetupExtras, ASecondRemovePressWhileTheRunIsUnderWaySendsNothing) {
  installDriver();
  auto view = makeView();
  runner->hold();
  click(view->removeRow(), kRemove);
  ASSERT_TRUE(waitFor([&] { return runner->started() == 1; }));
  click(view->removeRow(), kRemove);

  // A zero-delay timer fires only if events are still processed. It shows that the second press
  // did not block the window, and gives a wrongly started run time to show up in the count.
  bool timerRan = false;
  QTimer::singleShot(0, [&] { timerRan = true; });
  EXPECT_TRUE(settle([&] { return timerRan; })) << "the window keeps processing events";
  EXPECT_EQ(runner->started(), 1);

  // Counting the requests again after the release also catches a second press that was queued
  // rather than dropped.
  runner->letGo();
  ASSERT_TRUE(settle([&] { return view->removeNote().has_value(); }));
  EXPECT_EQ(runner->requests().size(), 1u);
}

// The two ways of backing out differ: cancelling the alert leaves no note, while closing the
// password dialog leaves one. The choice is the index of the alert's button, 0 for the action and
// 1 for Cancel.
TEST_F(SetupExtras, CancelledConfirmationOrPasswordDialogRemovesNothing) {
  installDriver();
  auto view = makeView();
  alerts->choice = 1;  // "Cancel"
  click(view->removeRow(), kRemove);
  qtLoop.drain();
  EXPECT_EQ(runner->started(), 0);
  EXPECT_FALSE(view->removeNote());

  alerts->choice = 0;
  runner->answer(PrivilegedRunner::Result::cancelled());
  click(view->removeRow(), kRemove);
  ASSERT_TRUE(settle([&] { return view->removeNote().has_value(); }));
  EXPECT_EQ(*view->removeNote(), "Not removed: the password dialog was closed. Nothing changed.");
  EXPECT_EQ(labels(view->removeRow()), QStringList{kRemove}) << "still installed";
}

TEST_F(SetupExtras, AirPlayRowByCountLiveAndNote) {
  auto view = makeView();

  modules(std::nullopt);
  view->refreshAirPlayCount();
  EXPECT_EQ(view->airPlayRow()->model().title, "AirPlay audio registrations: unreadable");
  EXPECT_TRUE(labels(view->airPlayRow()).isEmpty());

  // A piled-up count offers the restart, which asks first: cancelled there, nothing runs.
  modules(4);
  view->refreshAirPlayCount();
  EXPECT_EQ(labels(view->airPlayRow()), QStringList{kReset});
  alerts->choice = 1;  // "Cancel"
  click(view->airPlayRow(), kReset);
  qtLoop.drain();
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0], SetupRows::resetAlert());
  EXPECT_EQ(runner->started(), 0);
  alerts->choice = 0;

  // A cancelled password dialog leaves the verdict's explanation.
  runner->answer(PrivilegedRunner::Result::cancelled());
  // This cancellation leaves no note to wait for, so the wait is for the runner to finish and the
  // gate to be free, before the next press.
  click(view->airPlayRow(), kReset);
  ASSERT_TRUE(settle([&] { return !runner->running() && !PrivilegedRunGate::taken(); }));
  EXPECT_FALSE(view->airPlayNote());
  EXPECT_EQ(view->airPlayRow()->model().detail, AudioServiceHealth::verdict(4).explanation);

  // A failed reset leaves a note while the count stays piled up; a count of 1 clears it.
  runner->answer(PrivilegedRunner::Result::script("no daemon"));
  click(view->airPlayRow(), kReset);
  ASSERT_TRUE(settle([&] { return view->airPlayNote().has_value(); }));
  view->refreshAirPlayCount();
  EXPECT_TRUE(view->airPlayNote());
  modules(1);
  view->refreshAirPlayCount();
  EXPECT_FALSE(view->airPlayNote());
  EXPECT_TRUE(view->airPlayRow()->model().ok);
  EXPECT_TRUE(labels(view->airPlayRow()).isEmpty());

  // A piled-up count alone would offer the reset; going live withdraws the button and replaces the
  // explanation.
  modules(4);
  view->refreshAirPlayCount();
  store->live.set(true);
  qtLoop.drain();
  EXPECT_EQ(view->airPlayRow()->detailText(), q(SetupRows::kResetWhileLive));
  EXPECT_TRUE(labels(view->airPlayRow()).isEmpty());
}

TEST_F(SetupExtras, ASuccessfulResetRecountsAfterItsPause) {
  auto view = makeView();
  modules(2);
  view->refreshAirPlayCount();
  // The modules drop to 1 as soon as the run succeeds, so a count still at 2 shows that the view
  // has not read them again yet.
  runner->onSuccess([this](const PrivilegedRunner::Request&) { modules(1); });
  click(view->airPlayRow(), kReset);
  ASSERT_TRUE(settle([&] { return !runner->running() && !PrivilegedRunGate::taken(); }));
  EXPECT_EQ(view->airPlayCount(), 2) << "not counted before the pause";
  qtLoop.advance(SetupExtrasView::kResetFollowUpSeconds);
  EXPECT_EQ(view->airPlayCount(), 1);
  EXPECT_EQ(view->tick(), 1);
}

// Neither recount is asked for directly: the first follows the activation, the second the changed
// tap and epoch. The count moves twice, yet the tick ends at 1.
TEST_F(SetupExtras, ActivationAndTapChangesRecount) {
  auto view = makeView();
  modules(0);
  activation.becomeActive();
  EXPECT_EQ(view->airPlayCount(), 0);
  EXPECT_EQ(view->airPlayRow()->model().detail, AudioServiceHealth::verdict(0).explanation);
  modules(3);
  discovery->tapDeviceUID = "QuillaryTap_UID";
  bumpDiscoveryEpoch();
  qtLoop.drain();
  EXPECT_EQ(view->airPlayCount(), 3);
  EXPECT_EQ(view->tick(), 1);
}

TEST_F(SetupExtras, NodeRowByTheNodeList) {
  auto view = makeView();
  EXPECT_EQ(view->nodeRow()->model().word, "Off");
  const int epoch = store->discoveryEpoch.get();
  click(view->nodeRow(), "Look for a Pi node");
  ASSERT_EQ(NetNode::configuredNodes().size(), 1u);
  EXPECT_EQ(NetNode::configuredNodes()[0].uid, NetNode::kPiUID);
  EXPECT_GT(store->discoveryEpoch.get(), epoch);
  EXPECT_EQ(view->nodeTick(), 1);
  EXPECT_EQ(view->nodeRow()->model().title, "Wi-Fi Pi node");
  EXPECT_EQ(view->nodeRow()->model().word, "On");
  EXPECT_EQ(labels(view->nodeRow()), QStringList{"Stop looking"});

  click(view->nodeRow(), "Stop looking");
  EXPECT_TRUE(NetNode::configuredNodes().empty());

  // The first letters give three distinct ids, net:D, net:A and net:P. The name with a tag in it
  // must come out in the row's text unchanged.
  for (const char* name : {"Den", "Attic <b>", "Porch"}) {
    NetNode::upsert(NetNode::Entry(std::string("net:") + name[0], "10.0.0.9", name), false, false);
  }
  view->refreshed();
  EXPECT_EQ(view->nodeRow()->model().title, "Wi-Fi nodes");
  // The prefix is 27 characters long, counting the curly apostrophe as one although it takes three
  // bytes in UTF-8.
  EXPECT_EQ(view->nodeRow()->detailText().left(27), QString::fromUtf8("3 on this computer\u2019s list: "));
  EXPECT_NE(view->nodeRow()->detailText().indexOf("Attic <b>"), -1);
}

using AirPlayRegistrations = SetupExtras;

// The alias runs this test under a suite name of its own with the same fixture.
TEST_F(AirPlayRegistrations, CountedFromTheAudioSystemsDiscoveryModules) {
  auto view = makeView();  // installs the system's reader
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(0), std::nullopt) << "the simulation has no modules to read";
  modules(2);
  EXPECT_EQ(AudioServiceHealth::airPlayRegistrations(0), 2);
  view->refreshAirPlayCount();
  EXPECT_EQ(labels(view->airPlayRow()), QStringList{kReset});
  // Repeats count separately and the sink module is ignored, so these three names give 2.
  EXPECT_EQ(AudioServiceHealth::discoveryModuleCount({"libpipewire-module-raop-discover", "libpipewire-module-raop-sink",
                                                       "libpipewire-module-raop-discover"}),
            2);
}

}  // namespace
