// The SNAPSHOT launch mode of the real executable: every sample state renders a PNG of the right
// size that is not blank, nothing is printed, the status is 0 (also for a path that cannot be
// written), and the pinned wave renders the same bytes twice. The images stay in
// test-artifacts/snapshot for review.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app/ModePanels.hpp"
#include "app/SnapshotRenderer.hpp"
#include "model/MockAudioEngine.hpp"
#include "model/NullDiscovery.hpp"
#include "model/SnapshotMode.hpp"
#include "support/TempDir.hpp"
#include "support/ui/UiFixture.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct ProcessRun {
  int status = -1;
  std::string out;
};

// Runs the executable with the launch environment plus `extra`; standard output is collected.
ProcessRun runQuillary(const fs::path& scratch, const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = {
      {"QUILLARY_AUDIO", "sim"},
      {"QUILLARY_REMOTE_PORT", "0"},
      {"QUILLARY_RETURN_PORT", "0"},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
      {"HOME", (scratch / "home").string()},
      {"XDG_CONFIG_HOME", (scratch / "config").string()},
      {"XDG_DATA_HOME", (scratch / "data").string()},
      {"XDG_RUNTIME_DIR", (scratch / "runtime").string()},
      {"PATH", "/usr/bin:/bin"},
  };
  fs::create_directories(scratch / "home");
  fs::create_directories(scratch / "runtime");
  fs::permissions(scratch / "runtime", fs::perms::owner_all);
  // A sanitizer tree's options (suppressions, exit codes) reach the child too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> entries;
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  const fs::path outPath = scratch / "stdout.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char exe[] = QUILLARY_EXE;
  char* argv[] = {exe, nullptr};
  pid_t pid = 0;
  ProcessRun r;
  if (posix_spawn(&pid, exe, &actions, nullptr, argv, envp.data()) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(outPath);
  std::stringstream text;
  text << in.rdbuf();
  r.out = text.str();
  return r;
}

bool blank(const QImage& image) {
  const QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); y += 7) {
    for (int x = 0; x < image.width(); x += 7) {
      if (image.pixel(x, y) != first) return false;
    }
  }
  return true;
}

std::string bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The rectangle in which two images differ, as text.
std::string differingArea(const fs::path& a, const fs::path& b) {
  const QImage x(QString::fromStdString(a.string())), y(QString::fromStdString(b.string()));
  if (x.size() != y.size()) return "size";
  QRect area;
  for (int j = 0; j < x.height(); ++j)
    for (int i = 0; i < x.width(); ++i)
      if (x.pixel(i, j) != y.pixel(i, j)) area |= QRect(i, j, 1, 1);
  return std::to_string(area.x()) + "," + std::to_string(area.y()) + " " + std::to_string(area.width()) + "x" +
         std::to_string(area.height());
}

class SnapshotRender : public UiFixture {
 protected:
  fs::path artifacts() {
    const fs::path dir = fs::path(QUILLARY_TEST_ARTIFACTS) / "snapshot";
    fs::create_directories(dir);
    return dir;
  }
  TempDir scratch;
};

}  // namespace

TEST_F(SnapshotRender, EveryStateRendersAtTwiceItsSizeAndPrintsNothing) {
  // The Setup view over a sample store like the renderer's, for its own size.
  auto sample = makeStore(true, std::make_shared<MockAudioEngine>(), std::make_shared<NullDiscovery>());
  StoreSignal sampleSignal(sample);
  UiContext sampleContext = context();
  sampleContext.store = sample;
  sampleContext.storeSignal = &sampleSignal;
  SnapshotMode::enabled = true;  // the view lays itself out for a snapshot (no scroller)
  auto setup = std::unique_ptr<QWidget>(ModePanels::makeSetupView(sampleContext));
  const QSize setupSize = SnapshotRenderer::ownSize(*setup) * 2;
  SnapshotMode::enabled = false;
  struct Case {
    std::string state, appearance;
  } cases[] = {{"live", ""},     {"multi", ""}, {"wave", ""}, {"tune", ""},      {"engineer", ""},
               {"hero", ""},     {"bar", ""},   {"setup", ""}, {"tune", "light"}, {"restart", ""},
               {"gaveup", ""}};
  for (const auto& c : cases) {
    const std::string name = c.state + (c.appearance.empty() ? "" : "-" + c.appearance) + ".png";
    const fs::path png = artifacts() / name;
    fs::remove(png);
    std::map<std::string, std::string> env = {{"SNAPSHOT", png.string()}, {"SNAPSHOT_STATE", c.state}};
    if (!c.appearance.empty()) env["SNAPSHOT_APPEARANCE"] = c.appearance;
    const ProcessRun r = runQuillary(scratch / c.state, env);
    EXPECT_EQ(r.status, 0) << name;
    EXPECT_EQ(r.out, "") << name;
    QImage image(QString::fromStdString(png.string()));
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_EQ(image.size(), c.state == "setup" ? setupSize : QSize(3000, 2000)) << name;
    EXPECT_FALSE(blank(image)) << name;
  }
}

TEST_F(SnapshotRender, PinnedWaveRendersTheSameBytesTwice) {
  std::string first;
  for (int i = 0; i < 2; ++i) {
    const fs::path png = artifacts() / ("wave-t2.5-" + std::to_string(i) + ".png");
    const ProcessRun r = runQuillary(scratch / ("w" + std::to_string(i)),
                              {{"SNAPSHOT", png.string()}, {"SNAPSHOT_STATE", "wave"}, {"WAVE_T", "2.5"}});
    ASSERT_EQ(r.status, 0);
    const std::string data = bytes(png);
    ASSERT_FALSE(data.empty());
    if (i == 0) {
      first = data;
    } else if (data != first) {
      ADD_FAILURE() << "the two renders differ in " << differingArea(artifacts() / "wave-t2.5-0.png", png);
    }
  }
}

TEST_F(SnapshotRender, UnwritablePathEndsWithZeroAndNoOutput) {
  const ProcessRun r = runQuillary(scratch / "u", {{"SNAPSHOT", "/nonexistent/folder/s.png"}, {"SNAPSHOT_W", "640"},
                                            {"SNAPSHOT_H", "400"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}
