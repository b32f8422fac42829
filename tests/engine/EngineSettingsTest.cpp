// The engine's shared small pieces: the settings number maps, the zone lag in force, the
// microphone permission sentences and the task breadcrumb log.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "engine/RealAudioEngine.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/send/Sender.hpp"
#include "platform/Settings.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "support/TempDir.hpp"

namespace {

// Exercises static helpers of RealAudioEngine without starting an engine. The fixture gives each
// test empty in-memory settings and a private support folder, which the helpers reach through
// process-wide state: the standard settings, an environment variable, the node list override and
// the shared audio system. Tests therefore set that state first, then call a helper and compare
// its result, or the file it wrote, with exact values. What a test changes beyond the settings is
// put back or replaced at its end, so that the next one starts clean.
std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class EngineSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::setStandard(Settings::inMemory());
    setenv("QUILLARY_SUPPORT_DIR", support.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QUILLARY_SUPPORT_DIR");
    // Clears the override even for tests that set none, so the list made by the zone lag test
    // can't leak into later ones.
    NetNode::setHostsOverride(std::nullopt);
  }

  TempDir dir;
  // Must stay declared after dir, from which it is initialised. Only the path is formed here; the
  // folder itself doesn't exist until a test creates it, which the breadcrumb test relies on.
  std::filesystem::path support = dir / "support";
};

}  // namespace

TEST_F(EngineSettings, DoubleMapsReadEmptyOnAnyProblemAndSkipNonFiniteWrites) {
  Settings& s = Settings::standard();
  const std::map<std::string, double> map{{"a", 1.5}, {"b", -2}};
  RealAudioEngine::saveDoubleMap(map, "m");
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("m"), map);

  auto data = [](const std::string& text) { return Settings::Bytes(text.begin(), text.end()); };
  struct Case {
    const char* name;
    std::function<void()> store;
  };
  // Each case overwrites the same key. The "text" case holds valid JSON but is stored as a string
  // rather than as bytes, and still reads as empty. In the last case one wrong value discards the
  // whole map, including the good "a".
  const Case cases[] = {
      {"absent", [&] { s.remove("x"); }},
      {"text", [&] { s.setString("x", R"({"a":1})"); }},
      {"not json", [&] { s.setData("x", data("{\"a\":")); }},
      {"an array", [&] { s.setData("x", data("[1,2]")); }},
      {"a text value", [&] { s.setData("x", data(R"({"a":1,"b":"2"})")); }},
  };
  for (const Case& c : cases) {
    c.store();
    EXPECT_TRUE(RealAudioEngine::loadDoubleMap("x").empty()) << c.name;
  }

  // One NaN cancels the whole write: were only the bad entry dropped, the map would now read {"b":
  // 1}.
  RealAudioEngine::saveDoubleMap({{"a", std::nan("")}, {"b", 1}}, "m");
  RealAudioEngine::saveDoubleMap({{"a", INFINITY}}, "m");
  EXPECT_EQ(RealAudioEngine::loadDoubleMap("m"), map);  // the old value stays
}

TEST_F(EngineSettings, ZoneLagInForcePrefersTheLiveSendersWholeMilliseconds) {
  // A zone node whose configuration asks for 400 ms (pipeline unknown: 210 ms, so 400 holds).
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:den", "10.0.0.2", "Den", 41100, true, 400)});
  EXPECT_EQ(RealAudioEngine::zoneLagInForce("net:den"), 400);  // no sender yet
  // zoneLagInForce gets only the uid, so it has to find this sender by itself; the variable keeps
  // it alive for the checks below.
  auto sender = NetNodeSender::forNode("net:den");
  sender->setZoneLagUsForTesting(400);  // rounds to 0 ms: the configured lag
  EXPECT_EQ(RealAudioEngine::zoneLagInForce("net:den"), 400);
  sender->setZoneLagUsForTesting(150'400);
  EXPECT_EQ(RealAudioEngine::zoneLagInForce("net:den"), 150);
  sender->setZoneLagUsForTesting(150'500);  // halves away from zero
  EXPECT_EQ(RealAudioEngine::zoneLagInForce("net:den"), 151);
  sender->setZoneLagUsForTesting(0);
  EXPECT_EQ(RealAudioEngine::zoneLagInForce("net:unlisted"), 0);
}

TEST_F(EngineSettings, MicrophoneReasonForEachPermissionState) {
  auto sim = std::make_shared<SimAudioSystem>(SimAudioSystem::Options{SimAudioSystem::Pacing::manual});
  setSharedAudioSystem(sim);
  const std::string off = "microphone permission is off (Settings \u2192 Privacy & Security \u2192 Microphone)";
  struct Case {
    SimCaptureAccess access;
    std::optional<std::string> reason;
    std::optional<std::string> again;  // asked a second time: the answer is remembered
  };
  const Case cases[] = {
      {SimCaptureAccess::authorized, std::nullopt, std::nullopt},
      {SimCaptureAccess::denied, off, off},
      {SimCaptureAccess::restricted, off, off},
      {SimCaptureAccess::askThenGrant, std::nullopt, std::nullopt},
      {SimCaptureAccess::askThenRefuse, "microphone permission denied", off},
  };
  for (const Case& c : cases) {
    sim->setCaptureAccess(c.access);
    // The order of these two calls matters: under askThenRefuse the first one triggers the
    // question and reports the refusal, the second finds the permission already off.
    EXPECT_EQ(RealAudioEngine::micUnavailableReason(), c.reason) << int(c.access);
    EXPECT_EQ(RealAudioEngine::micUnavailableReason(), c.again) << int(c.access);
  }
  // The shared system is process-wide and its last case refused capture, so a fresh one replaces
  // it.
  setSharedAudioSystem(std::make_shared<SimAudioSystem>(SimAudioSystem::Options{SimAudioSystem::Pacing::manual}));
}

TEST_F(EngineSettings, BreadcrumbsAppendWholeLinesBesideTheRoomEqFile) {
  const std::filesystem::path log = support / "task_debug.log";
  EXPECT_EQ(RealAudioEngine::breadcrumbPath(), log.string());
  // The folder is never created here.
  RealAudioEngine::taskBreadcrumb("lost", 1769850307);
  EXPECT_FALSE(std::filesystem::exists(support));

  std::filesystem::create_directories(support);
  RealAudioEngine::taskBreadcrumb("stage 1/3: x", 1769850307);  // 2026-01-31 09:05:07 UTC
  EXPECT_EQ(readText(log), "2026-01-31T09:05:07Z stage 1/3: x\n");
  // The fraction is cut, not rounded: 1769850308.9 is still second 08. The first line must
  // survive, which shows that the call appends.
  RealAudioEngine::taskBreadcrumb("stage 2/3: y", 1769850308.9);
  EXPECT_EQ(readText(log), "2026-01-31T09:05:07Z stage 1/3: x\n2026-01-31T09:05:08Z stage 2/3: y\n");
  EXPECT_TRUE(std::regex_match(RealAudioEngine::breadcrumbLine("now", 1e9), std::regex(R"(2001-09-09T01:46:40Z now\n)")));

  // Two threads racing from no file at all: every line whole, none lost.
  std::filesystem::remove(log);
  auto writer = [](char who) {
    for (int i = 0; i < 1000; ++i) RealAudioEngine::taskBreadcrumb(std::string(1, who) + " line " + std::to_string(i));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  std::ifstream in(log);
  std::string line;
  int lines = 0;
  // regex_match has to cover the entire line, so two writes mixed into one line, or one cut short,
  // would fail.
  const std::regex whole(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ [ab] line \d+)");
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_TRUE(std::regex_match(line, whole)) << line;
  }
  EXPECT_EQ(lines, 2000);
  size_t stray = 0;
  // Adds 1 for each entry that isn't the log itself.
  for (const auto& e : std::filesystem::directory_iterator(support)) stray += e.path() != log;
  EXPECT_EQ(stray, 0u);  // no temporary file left behind

  // A log that exists but cannot be opened for writing loses the line and is never replaced.
  std::filesystem::remove(log);
  // A directory at the log's path makes opening it for writing fail, whatever rights the test's
  // user has.
  std::filesystem::create_directory(log);
  RealAudioEngine::taskBreadcrumb("lost too");
  EXPECT_TRUE(std::filesystem::is_directory(log));
}
