// The permissions vocabulary and the model over a fake probe on the main loop.
#include "appservices/Permissions.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "support/RecordingDesktop.hpp"

namespace {

using K = PermissionKind;
using S = PermissionState;

// A status outside the known ones, such as -50, falls back to notYet. Not installed wins over the
// status: even 0, which otherwise means allowed, gives notInstalled when the second argument is
// false.
TEST(Permissions, AutomationStateTable) {
  EXPECT_EQ(Permissions::automationState(0, true), S::allowed);
  EXPECT_EQ(Permissions::automationState(-1743, true), S::denied);
  EXPECT_EQ(Permissions::automationState(-1744, true), S::notYet);
  EXPECT_EQ(Permissions::automationState(-600, true), S::notRunning);
  EXPECT_EQ(Permissions::automationState(-50, true), S::notYet);
  EXPECT_EQ(Permissions::automationState(0, false), S::notInstalled);
}

TEST(Permissions, WordsButtonsAddressesAndSentences) {
  const std::vector<std::pair<S, std::string>> words = {{S::allowed, "Allowed"},
                                                        {S::notYet, "Not yet"},
                                                        {S::denied, "Denied \u2014 open Settings"},
                                                        {S::notRunning, "Open the app to check"},
                                                        {S::notInstalled, "Not installed"}};
  // Collects the words to show that no two states share one, so a row's text alone tells its
  // state.
  std::set<std::string> distinct;
  for (const auto& [state, text] : words) {
    EXPECT_EQ(Permissions::word(state), text);
    distinct.insert(Permissions::word(state));
  }
  EXPECT_EQ(distinct.size(), 5u);

  const std::map<K, std::string> allow = {{K::microphone, "Allow Microphone"},
                                          {K::automationMusic, "Allow Music"},
                                          {K::automationSpotify, "Allow Spotify"},
                                          {K::screenRecording, "Allow Screen Recording"}};
  // A title exists only where a press does something: allowed and notInstalled have none, denied
  // leads to the settings, and only notYet depends on the kind.
  for (auto kind : kAllPermissionKinds) {
    EXPECT_EQ(Permissions::buttonTitle(kind, S::allowed), std::nullopt);
    EXPECT_EQ(Permissions::buttonTitle(kind, S::notInstalled), std::nullopt);
    EXPECT_EQ(Permissions::buttonTitle(kind, S::notYet), allow.at(kind));
    EXPECT_EQ(Permissions::buttonTitle(kind, S::denied), "Open Settings");
    EXPECT_EQ(Permissions::buttonTitle(kind, S::notRunning), "Check again");
    const std::string sentence = Permissions::sentence(kind);
    EXPECT_TRUE(sentence.ends_with(".")) << sentence;
    // The sentences are shown to users, so they must be one line, end with a full stop and avoid
    // the system's internal term.
    EXPECT_EQ(sentence.find("TCC"), std::string::npos);
    EXPECT_EQ(sentence.find('\n'), std::string::npos);
    // The text form must convert back to the same kind for every kind; an unknown text gives no
    // value instead of a default.
    EXPECT_EQ(permissionKindFromString(toString(kind)), kind);
  }
  EXPECT_EQ(permissionKindFromString("camera"), std::nullopt);
  EXPECT_NE(Permissions::sentence(K::screenRecording).find("nothing is recorded or sent"), std::string::npos);
  EXPECT_EQ(Permissions::settingsURL(K::microphone),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone");
  EXPECT_EQ(Permissions::settingsURL(K::automationMusic),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation");
  // Both players share one pane, so the address cannot tell which of them was meant.
  EXPECT_EQ(Permissions::settingsURL(K::automationSpotify), Permissions::settingsURL(K::automationMusic));
  EXPECT_EQ(Permissions::settingsURL(K::screenRecording),
            "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
  EXPECT_EQ(automationBundleID(K::automationMusic), "com.apple.Music");
  EXPECT_EQ(automationBundleID(K::automationSpotify), "com.spotify.client");
  // Only the two automation kinds target another app; the others have no bundle identifier to
  // query.
  EXPECT_EQ(automationBundleID(K::microphone), std::nullopt);
  EXPECT_EQ(automationBundleID(K::screenRecording), std::nullopt);
}

// Stands in for the system: tests set the plain fields and then make the model refresh or act.
// With the defaults nothing is installed or granted, and status -1744 maps to notYet.
struct FakeProbe : PermissionProbe {
  MicAuthorization mic = MicAuthorization::notDetermined;
  bool screen = false;
  std::set<std::string> installed;
  int32_t status = -1744;
  std::mutex mutex;
  std::vector<std::pair<std::string, bool>> queries;
  int screenRequests = 0;
  MicAuthorization microphoneAuthorization() override { return mic; }
  bool screenCapturePreflight() override { return screen; }
  void requestScreenCapture() override { ++screenRequests; }
  bool isInstalled(const std::string& id) override { return installed.count(id) > 0; }
  int32_t automationStatus(const std::string& id, bool ask) override {
    std::lock_guard<std::mutex> lock(mutex);
    // Records the ask flag as well, since the tests must tell a silent check from a query that may
    // show a prompt.
    queries.emplace_back(id, ask);
    return status;
  }
  // Returns a copy made under the lock, so a caller can go through the list while another query is
  // being added.
  std::vector<std::pair<std::string, bool>> queried() {
    std::lock_guard<std::mutex> lock(mutex);
    return queries;
  }
};

class PermissionsModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The main loop has to be in place before the model exists, because the model delivers
    // automation results on it.
    MainLoop::setMain(&loop);
    // The standard settings outlive a single test. A flag left by the screen test would turn the
    // expected notYet into denied.
    Settings::standard().remove(PermissionsModel::kScreenAskedKey);
    model = PermissionsModel::make(probe);
  }
  void TearDown() override {
    DesktopServices::setShared(nullptr);
    // The model goes first, then the loop runs briefly so that work already posted can finish
    // while it is still the main loop. Only then is it unregistered.
    model.reset();
    loop.runFor(0.02);
    MainLoop::setMain(nullptr);
  }
  S state(K kind) { return model->states().at(kind); }
  // Automation states arrive later, so this runs the loop until the expected state shows up and
  // returns false if the limit passes first.
  bool settle(K kind, S expected) { return loop.runUntil([&] { return state(kind) == expected; }, 20); }

  // Declared first and so destroyed last, after the probe and the model that may still use it.
  RunLoop loop;
  std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
  std::shared_ptr<PermissionsModel> model;
};

TEST_F(PermissionsModelTest, FreshModelIsFourTimesNotYet) {
  // No refresh has run yet, so these are the starting values and not answers from the probe.
  ASSERT_EQ(model->states().size(), 4u);
  for (auto kind : kAllPermissionKinds) EXPECT_EQ(state(kind), S::notYet);
}

TEST_F(PermissionsModelTest, MicrophoneStatusesMap) {
  using Mic = PermissionProbe::MicAuthorization;
  // A restricted microphone counts as denied, and a status the probe cannot name counts as notYet.
  const std::vector<std::pair<Mic, S>> table = {{Mic::notDetermined, S::notYet}, {Mic::restricted, S::denied},
                                                {Mic::denied, S::denied},        {Mic::authorized, S::allowed},
                                                {Mic::other, S::notYet}};
  for (const auto& [mic, expected] : table) {
    probe->mic = mic;
    model->refresh();
    // Read straight after refresh() without running the loop, so the microphone state has to be
    // set synchronously, unlike the automation states.
    EXPECT_EQ(state(K::microphone), expected);
  }
}

TEST_F(PermissionsModelTest, ScreenIsNotYetBeforeTheRequestAndDeniedAfter) {
  // The preflight only answers yes or no, so the stored asked flag separates the two meanings of
  // no: notYet before a request, denied after one.
  model->refresh();
  EXPECT_EQ(state(K::screenRecording), S::notYet);
  // No microphone callback is needed for this kind, so null must be accepted.
  model->act(K::screenRecording, nullptr);
  EXPECT_TRUE(Settings::standard().boolForKey(PermissionsModel::kScreenAskedKey));
  EXPECT_EQ(probe->screenRequests, 1);
  EXPECT_EQ(state(K::screenRecording), S::denied) << "refreshed after the request";
  // A grant outweighs the asked flag, which is still set at this point.
  probe->screen = true;
  model->refresh();
  EXPECT_EQ(state(K::screenRecording), S::allowed);
}

TEST_F(PermissionsModelTest, AutomationNotInstalledIsNotQueriedAndInstalledIsWrittenOnTheLoop) {
  probe->installed = {"com.spotify.client"};
  probe->status = 0;
  model->refresh();
  // The probe would already answer allowed, but the state must not change before the loop runs.
  EXPECT_EQ(state(K::automationSpotify), S::notYet) << "written later, on the main loop";
  ASSERT_TRUE(settle(K::automationSpotify, S::allowed));
  ASSERT_TRUE(settle(K::automationMusic, S::notInstalled));
  // Exactly one query, with ask false: Music is not installed and is settled without asking the
  // system.
  EXPECT_EQ(probe->queried(), (std::vector<std::pair<std::string, bool>>{{"com.spotify.client", false}}));
}

TEST_F(PermissionsModelTest, ActTable) {
  auto desktop = std::make_shared<RecordingDesktop>();
  DesktopServices::setShared(desktop);
  int micRequests = 0;
  auto requestMic = [&] { ++micRequests; };

  // notYet microphone: only the caller's request.
  model->act(K::microphone, requestMic);
  // The model counts on the caller to do the request, and the state stays notYet because the
  // probe's answer has not changed.
  EXPECT_EQ(micRequests, 1);
  EXPECT_EQ(state(K::microphone), S::notYet);

  // notYet automation: a query that may ask.
  probe->installed = {"com.spotify.client"};
  probe->status = -1743;
  model->act(K::automationSpotify, requestMic);
  ASSERT_TRUE(settle(K::automationSpotify, S::denied));
  // The true flag marks this as the query that may show the system's prompt; only a press on a
  // notYet row should lead to it.
  EXPECT_EQ(probe->queried().back(), (std::pair<std::string, bool>{"com.spotify.client", true}));

  // denied: opens the pane, leaves the state.
  model->act(K::automationSpotify, requestMic);
  EXPECT_EQ(desktop->calls,
            (std::vector<std::string>{"open " + Permissions::settingsURL(K::automationSpotify)}));
  EXPECT_EQ(state(K::automationSpotify), S::denied);

  // notRunning: refreshes.
  probe->status = -600;
  // Acting on a denied row does not query again, so a refresh is needed to bring in the changed
  // status.
  model->refresh();
  ASSERT_TRUE(settle(K::automationSpotify, S::notRunning));
  probe->status = 0;
  // The row is notRunning at this point, so the press checks again and finds status 0.
  model->act(K::automationSpotify, requestMic);
  ASSERT_TRUE(settle(K::automationSpotify, S::allowed));
  EXPECT_FALSE(probe->queried().back().second) << "a refresh never asks";

  // allowed and notInstalled: nothing.
  const auto queriesBefore = probe->queried().size();
  model->act(K::automationSpotify, requestMic);
  // Waits for Music to be settled as notInstalled; while it is still notYet, a press would not
  // test the case meant here.
  ASSERT_TRUE(settle(K::automationMusic, S::notInstalled));
  model->act(K::automationMusic, requestMic);
  // Gives the loop time to run work posted by mistake, so that a late query would show up in the
  // counts below.
  loop.runFor(0.05);
  EXPECT_EQ(probe->queried().size(), queriesBefore);
  EXPECT_EQ(micRequests, 1);
  EXPECT_EQ(desktop->calls.size(), 1u);
}

}  // namespace
