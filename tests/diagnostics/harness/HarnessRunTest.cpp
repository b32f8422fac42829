// The harness table's own checks in the default suite: the real table with the eleven delegated
// cases stubbed to pass (their golden renders run in the HARNESS_TEST mode, in the Golden
// configuration: launch.harness_test), in process with private home, settings and temporary
// folders. Every check of the table must pass and the report must end "RESULT: 76/76 PASS".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/harness/audio/HarnessChecksDelegated.hpp"
#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "model/AppIdentity.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

using HarnessSelfTest::Check;
using HarnessSelfTest::Outcome;

// The verdict of a check line: the first " PASS  (" or " FAIL  (" after "] ".
std::string verdictOf(const std::string& line) {
  const size_t from = line.find("] ");
  const size_t pass = line.find(" PASS  (", from);
  const size_t fail = line.find(" FAIL  (", from);
  if (pass == std::string::npos && fail == std::string::npos) return "";
  return pass < fail ? "PASS" : "FAIL";
}

}  // namespace

TEST(HarnessRun, OwnChecksPass) {
  TempDir root{"harness-run"};
  for (const char* sub : {"tmp", "home", "config", "data", "cache", "state", "runtime"}) {
    fs::create_directories(root / sub);
  }
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // The mode's process: its launch variable, the launch environment of the CTest registrations
  // (no system or session bus, free ports) and private folders.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"HARNESS_TEST", "1"},
           {"QUILLARY_REMOTE_PORT", "0"},
           {"QUILLARY_RETURN_PORT", "0"},
           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
           {"TMPDIR", (root / "tmp").string()},
           {"HOME", (root / "home").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CACHE_HOME", (root / "cache").string()},
           {"XDG_STATE_HOME", (root / "state").string()},
           {"XDG_RUNTIME_DIR", (root / "runtime").string()}}) {
    env.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  AppIdentity::setTestProcessOverride(true);

  std::vector<Check> table;
  for (const Check& c : HarnessSelfTest::checks()) {
    const auto& delegated = HarnessChecks::kDelegatedChecks;
    if (std::find(delegated.begin(), delegated.end(), c.number) != delegated.end()) {
      table.emplace_back(c.number, c.title, [] { return Outcome{true, "stub", {}}; });
    } else {
      table.push_back(c);
    }
  }

  const auto t0 = std::chrono::steady_clock::now();
  const std::string report = HarnessSelfTest::run(table);
  AppIdentity::setTestProcessOverride(std::nullopt);
  RecordProperty("seconds",
                 std::to_string(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()));

  std::vector<std::string> lines;
  std::map<int, std::string> lineOf;
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);) {
    lines.push_back(l);
    if (l.starts_with("[H")) lineOf[std::stoi(l.substr(2))] = l;
  }
  ASSERT_EQ(lineOf.size(), 76u) << report;
  for (const Check& c : HarnessSelfTest::checks()) {
    ASSERT_TRUE(lineOf.count(c.number)) << "check H" << c.number << " has no line";
    EXPECT_EQ(verdictOf(lineOf[c.number]), "PASS") << lineOf[c.number];
  }
  EXPECT_EQ(lines.back(), "RESULT: 76/76 PASS");

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root / "tmp")) left.push_back(e.path().filename().string());
  EXPECT_TRUE(left.empty()) << "left in TMPDIR: " << ::testing::PrintToString(left);
}
