/*
 * Checks the arrangement self-test from its building blocks up to its finished report. The first
 * tests cover the device builder, the reader of a device's channel roles and the report writer,
 * the last one with a failure put in by hand. The final test runs everything with a settings file
 * installed as the standard domain, compares each line with the table of names, and then looks for
 * leftovers in that file. The tests share process-wide state, the main loop and the standard
 * settings, which the fixture installs or clears around each of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "diagnostics/arrange/ArrangeSelfTest.hpp"
#include "diagnostics/TextLines.hpp"
#include "model/MockAudioEngine.hpp"
#include "model/NullDiscovery.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "support/TempDir.hpp"

namespace {

using Texts = std::vector<std::string>;

// The case names in report order.
const Texts kCaseNames = {
    "trio → JBL anchors voice+bass on both drivers",
    "trio → BL650 left of you = L",
    "trio → Laptop right of you = R",
    "trio covers L/R/C/SUB",
    "trio has no coverage warning",
    "single device → L/R",
    "equal pair → both stereo",
    "soundbar anchor → 5.1 map",
    "mono pair → position split",
    "20-channel stress: all channels routed",
    "20-channel stress: no warning",
    "asleep device untouched",
    "woofer → SUB",
    "woofer present → anchor is voice-only",
    "woofer array covers L/R/C/SUB",
    "stereo layout still routes woofer → SUB",
    "manual C+SUB mix on one channel",
    "second tap removes just that role",
    "placement: anchor foreground-center",
    "placement: L left of R",
    "placement: no overlap",
    "placement: SUB is x-neutral (bar centered)",
    "placement: rear roles → backside",
    "placement: rear-left lands back-left",
    "no-stereo warning",
    "one-sided warning",
};

// The run's stores post to the process's main loop: a manual one here, never turned.
class ArrangeSelfTest : public ::testing::Test {
 protected:
  void SetUp() override { MainLoop::setMain(&loop); }
  void TearDown() override {
    // Both process-wide pointers are cleared here, while the loop is still alive: it is a member
    // and is destroyed only after TearDown.
    Settings::setStandard(nullptr);
    MainLoop::setMain(nullptr);
  }
  RunLoop loop{RunLoop::ClockKind::manual};
};

// The fixture class has the same name as the code under test, so the leading :: is needed to reach
// the global one from inside these tests.
TEST_F(ArrangeSelfTest, DevBuildsTheTabledFixture) {
  const SpeakerDevice d = ::ArrangeSelfTest::dev("Zzz", DeviceKind::soundbar, "eARC", 0.9, 3);
  EXPECT_EQ(d.id, "Zzz");
  EXPECT_EQ(d.name, "Zzz");
  EXPECT_EQ(d.kind, DeviceKind::soundbar);
  EXPECT_EQ(d.scale, 1.0);
  EXPECT_EQ(d.conn, "eARC");
  EXPECT_EQ(d.status, DeviceStatus::ready);
  EXPECT_EQ(d.x, 0.9);
  EXPECT_EQ(d.y, 0.5);
  EXPECT_EQ(d.lat, 5);
  EXPECT_EQ(d.sr, 48);
  EXPECT_FALSE(d.extra);
  EXPECT_EQ(d.preset, Preset::movie);
  EXPECT_FALSE(d.presetIsCustom);
  EXPECT_FALSE(d.muted || d.solo || d.userPlaced);
  EXPECT_TRUE(d.eqOn);
  EXPECT_EQ(d.dsp, (DSPParams{1.0, 0.7, 0.5, 0.0, 120.0, 8.0, 1.0}));
  // Three requested channels come out numbered 1 to 3, each without roles.
  EXPECT_EQ(d.chans, (std::vector<ChannelState>{{1, {}, 0.0}, {2, {}, 0.0}, {3, {}, 0.0}}));

  // The channel count: at least one channel, numbered from 1.
  const struct {
    int chans;
    std::size_t expected;
  } counts[] = {{1, 1}, {6, 6}, {0, 1}, {-2, 1}};
  // Counts below one are raised to one: both 0 and -2 give a single channel with id 1.
  for (const auto& c : counts) {
    const auto chans = ::ArrangeSelfTest::dev("D", DeviceKind::mini, "Wired", 0.0, c.chans).chans;
    ASSERT_EQ(chans.size(), c.expected) << c.chans;
    for (std::size_t i = 0; i < chans.size(); ++i) EXPECT_EQ(chans[i].id, int(i) + 1);
  }
}

// Two devices share the id X, and the answer must come from the first: four entries, not the
// single "L" of the second. A channel without roles reads "-".
TEST_F(ArrangeSelfTest, RolesReadTheFirstDeviceWithTheIdInRoleOrder) {
  Settings::setStandard(Settings::inMemory());
  auto store = AppStore::make(std::make_shared<MockAudioEngine>(), std::make_shared<NullDiscovery>(), true);
  auto first = ::ArrangeSelfTest::dev("X", DeviceKind::soundbar, "Wired", 0.5, 4);
  first.chans[0].roles = {Role::SUB, Role::C};
  // The roles are given out of order on purpose of the check: TR, L, RR must read "L+RR+TR",
  // whatever the order of insertion.
  first.chans[2].roles = {Role::TR, Role::L, Role::RR};
  first.chans[3].roles = {Role::R};
  auto second = ::ArrangeSelfTest::dev("X", DeviceKind::mini, "Wired", 0.2, 1);
  second.chans[0].roles = {Role::L};
  store->speakers.set({first, second});
  EXPECT_EQ(::ArrangeSelfTest::roles(*store, "X"), (Texts{"C+SUB", "-", "L+RR+TR", "R"}));
  // Ids are compared with case, so "x" finds nothing and gives an empty list, just like the
  // unknown "Y".
  EXPECT_EQ(::ArrangeSelfTest::roles(*store, "x"), Texts{});
  EXPECT_EQ(::ArrangeSelfTest::roles(*store, "Y"), Texts{});
}

TEST_F(ArrangeSelfTest, AFailedCaseReadsFailOnItsLineAndTheResultKeepsItsWord) {
  auto cases = ::ArrangeSelfTest::runCases();
  ASSERT_EQ(cases.size(), 26u);
  cases[11].passed = false;
  const Texts lines = linesOf(::ArrangeSelfTest::report(cases));
  ASSERT_EQ(lines.size(), 28u);
  EXPECT_EQ(lines[12], "  [FAIL] asleep device untouched — " + cases[11].detail);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("  [FAIL] "); }), 1);
  // The closing word stays PASS even with a failure; the count before it is what tells the two
  // outcomes apart.
  EXPECT_EQ(lines.back(), "RESULT: 25/26 PASS");

  // An empty run still writes the heading and the result, with no line feed at the end.
  EXPECT_EQ(::ArrangeSelfTest::report({}), "ArrangeSelfTest\nRESULT: 0/0 PASS");
}

TEST_F(ArrangeSelfTest, EveryCasePassesInOrderAndNoFixtureReachesTheInstalledDomain) {
  TempDir dir;
  auto file = Settings::openFile(dir / "defaults.json");
  file->setString("kept", "yes");
  // The file is installed before the run, so that the checks below can tell whether the run put it
  // back and whether it wrote into it.
  Settings::setStandard(file);

  const std::string report = ::ArrangeSelfTest::run();
  EXPECT_NE(report.back(), '\n');
  const Texts lines = linesOf(report);
  // The two extra lines are the heading and the result. A wrong count must stop the test here,
  // since the lines are indexed below.
  ASSERT_EQ(lines.size(), kCaseNames.size() + 2) << report;
  EXPECT_EQ(lines.front(), "ArrangeSelfTest");
  for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
    EXPECT_TRUE(lines[i + 1].starts_with("  [PASS] " + kCaseNames[i] + " — ")) << lines[i + 1];
  }
  EXPECT_EQ(lines.back(), "RESULT: 26/26 PASS");

  // Detail forms: role lists, sorted coverage, the absent warning, the pairs and the count.
  const auto detail = [&](int number) { return lines[number].substr(lines[number].find(" — ") + 5); };
  // Expected texts are keyed by case number, which is also the line index. The helper cuts after
  // the first " — "; its offset is 5 because the dash takes three bytes in UTF-8 and each space
  // one.
  const struct {
    int number;
    std::string detail;
  } details[] = {
      {1, R"(["C+SUB", "C+SUB"])"},
      {4, R"(["C", "L", "R", "SUB"])"},
      {5, "nil"},
      {7, R"(A=["L", "R"] B=["L", "R"])"},
      {8, R"(["L", "R", "C", "SUB", "RL", "RR"])"},
      {9, R"(L=["L"] R=["R"])"},
      {10, "20/20"},
      {12, R"(["-", "-", "-", "-", "-", "-"])"},
      {17, R"(["C+SUB", "C"])"},
  };
  for (const auto& d : details) EXPECT_EQ(detail(d.number), d.detail) << d.number;
  // Placement details are matched by form only: the whole text must fit, with each coordinate from
  // 0.00 to 0.99 at two decimals, while the exact positions are left open.
  const struct {
    int number;
    const char* pattern;
  } positions[] = {{19, R"(JBL \(0\.\d\d, 0\.\d\d\))"},  {20, R"(L x 0\.\d\d, R x 0\.\d\d)"},
                   {21, R"(min separation 0\.\d\d)"},     {22, R"(bar \(0\.\d\d, 0\.\d\d\))"},
                   {23, R"(rears \(0\.\d\d, 0\.\d\d\))"}, {24, R"(RL \(0\.\d\d, 0\.\d\d\))"}};
  for (const auto& p : positions) EXPECT_TRUE(std::regex_match(detail(p.number), std::regex(p.pattern))) << detail(p.number);
  EXPECT_NE(detail(25).find("stereo"), std::string::npos);
  EXPECT_NE(detail(26).find("one side"), std::string::npos);

  // The installed domain is back, and the stores' records stayed in the run's own domain.
  EXPECT_EQ(&Settings::standard(), file.get());
  // The same path is opened a second time, so the checks cover both the live object and what a new
  // reader of the file gets. The key "kept" shows that the earlier content survived.
  const auto reread = Settings::openFile(dir / "defaults.json");
  for (const auto* domain : {file.get(), reread.get()}) {
    EXPECT_EQ(domain->stringValue("kept"), "yes");
    for (const char* id : {"JBL", "BL650", "Laptop", "Solo", "Bar", "HP-L", "D0", "Zzz", "Woofer", "RearL", "Rears"}) {
      EXPECT_FALSE(domain->contains(std::string("dev:") + id)) << id;
    }
  }
}

}  // namespace
