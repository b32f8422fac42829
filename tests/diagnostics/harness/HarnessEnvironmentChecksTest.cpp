// The harness checks that read the process's surroundings: the events-log check follows the
// local time zone (its unit line and cap), works only inside its own folder under TMPDIR and
// leaves nothing behind; the alignment check fails when the whole-home setting is stored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "diagnostics/harness/app/HarnessChecksEventLog.hpp"
#include "diagnostics/harness/app/HarnessChecksHousehold.hpp"
#include "diagnostics/harness/nodes/HarnessChecksZoneLaws.hpp"
#include "nodes/clock/ZoneAlignment.hpp"
#include "platform/Settings.hpp"
#include "support/ScopedEnv.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

// TMPDIR points at a private folder for each test (outside the anonymous namespace: the tests
// derive from it).
class HarnessEnvironmentChecks : public ::testing::Test {
 protected:
  fs::path logFolder() const { return tmp_.path() / ("twk-h38-" + std::to_string(::getpid())); }

  TempDir tmp_{"harness-env"};
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(HarnessEnvironmentChecks, EventsLogUnitLineAndCapFollowTheLocalZone) {
  struct Case {
    const char* zone;
    const char* lead;
  };
  const Case cases[] = {
      {"UTC", "line format + inverse (97 B unit line), rotation arithmetic, real log at cap 682 B: "},
      {"Europe/Berlin", "line format + inverse (102 B unit line), rotation arithmetic, real log at cap 717 B: "},
      {"America/St_Johns", "line format + inverse (102 B unit line), rotation arithmetic, real log at cap 717 B: "},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    const auto out = HarnessChecks::eventsLog();
    EXPECT_TRUE(out.pass) << c.zone << ": " << out.detail;
    EXPECT_EQ(out.detail, std::string(c.lead) +
                              "25 lines → 3 rotations, 4 in the current file, 7 in .1; day filter 11; tail 200 of "
                              "250; JSON shape; no shared log in this process")
        << c.zone;
    EXPECT_FALSE(fs::exists(logFolder())) << c.zone;
  }
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(HarnessEnvironmentChecks, EventsLogWritesNothingThroughAPlantedName) {
  std::ofstream(logFolder()) << "planted";
  const auto out = HarnessChecks::eventsLog();
  EXPECT_FALSE(out.pass);
  EXPECT_NE(out.detail.find("temporary folder " + logFolder().string() + " is not ours"), std::string::npos)
      << out.detail;
  ASSERT_TRUE(fs::is_regular_file(logFolder()));
  std::ifstream in(logFolder());
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "planted");
  fs::remove(logFolder());
}

TEST(HarnessZoneChecks, AlignmentFailsWhenTheWholeHomeSettingIsStored) {
  EXPECT_TRUE(HarnessChecks::alignmentIdentity().pass);
  Settings::standard().setBool("zones.wholehome", false);
  const auto out = HarnessChecks::alignmentIdentity();
  Settings::standard().remove("zones.wholehome");
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail, "zones.wholehome written");
}

// H44 over an alignment law that forgets which members are zones (it hands the law no zone
// lags): a zone's base then raises the array's delays, and the check names each move.
TEST(HarnessZoneChecks, AlignmentFailsWhenZonesCountAsArrayMembers) {
  const auto zoneBlind = [](const std::map<std::string, double>& bases, const std::map<std::string, int>&,
                            const std::map<std::string, double>& trims, double lipMs, int stepMs) {
    return ZoneAlignment::compute(bases, {}, trims, lipMs, stepMs, {},
                                  [](const std::string& uid) { return uid.starts_with("net:"); });
  };
  const auto out = HarnessChecks::alignmentIdentityWith(zoneBlind);
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail,
            "max moved with zone base 560.0; bt moved with zone base 560.0; net:p moved with zone base 560.0; w moved "
            "with zone base 560.0; published 10144/28383; zone trim applied; whole-home [\"bt\": 383.0, \"net:p\": "
            "994.0, \"net:z1\": 1070.0, \"net:z2\": 610.0, \"w\": 548.0]; published step 57184");
}

// H59 passes with its reports' folder in a writable place; with the folder under a plain file
// no report can be written, so none is pending, and the check names the steps that failed.
TEST_F(HarnessEnvironmentChecks, CrashReportsPassInAFolderOfTheirOwnAndFailWhenNoReportCanBeWritten) {
  const auto shipped = HarnessChecks::crashReportsIn(tmp_.path() / "crashes");
  EXPECT_TRUE(shipped.pass) << shipped.detail;
  const auto standard = HarnessChecks::crashReports();
  EXPECT_TRUE(standard.pass) << standard.detail;

  std::ofstream(tmp_.path() / "plain") << "not a folder";
  const auto out = HarnessChecks::crashReportsIn(tmp_.path() / "plain" / "crashes");
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail, "written nil; written report not pending; second crash not pending");
}
