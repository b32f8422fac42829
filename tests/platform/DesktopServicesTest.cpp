// The system desktop backend starts the desktop's helpers with an argument vector (no shell):
// fake helpers on PATH record the arguments they were given.
#include "platform/DesktopServices.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

// PATH = folder + the original PATH for the fixture's lifetime.
struct DesktopServicesSystem : ::testing::Test {
  TempDir dir{"qy-desktop"};
  fs::path bin = dir / "bin";
  fs::path log = dir / "calls.txt";
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";

  void SetUp() override {
    fs::create_directories(bin);
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", oldPath.c_str(), 1); }

  // A helper that appends its name and each argument on its own line, then exits with status.
  void fakeHelper(const std::string& name, int status = 0) {
    fs::path file = bin / name;
    std::ofstream(file) << "#!/bin/sh\n{ echo \"" << name << "\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> '"
                        << log.string() << "'\nexit " << status << "\n";
    ::chmod(file.c_str(), 0755);
  }

  // The log once it holds at least `lines` lines (helpers are reaped off the calling thread).
  std::string waitForLog(std::size_t lines) {
    for (int i = 0; i < 500; ++i) {
      std::string text;
      if (Paths::readFile(log, text) && std::size_t(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string text;
    Paths::readFile(log, text);
    return text;
  }
};

TEST_F(DesktopServicesSystem, ComposeNeedsTheComposerAndTheFile) {
  auto desktop = makeSystemDesktopServices();
  fs::path report = dir / "crash-0000000001-segv.txt";
  std::ofstream(report) << "x";
  setenv("PATH", bin.c_str(), 1);  // no composer anywhere
  EXPECT_FALSE(desktop->canComposeMail(report));
  fakeHelper("xdg-email");
  EXPECT_TRUE(desktop->canComposeMail(report));
  EXPECT_FALSE(desktop->canComposeMail(dir / "missing.txt"));
}

TEST_F(DesktopServicesSystem, HelpersGetTheirArgumentsUnchanged) {
  fakeHelper("xdg-email");
  auto desktop = makeSystemDesktopServices();
  fs::path report = dir / "a report; $(touch x).txt";
  std::ofstream(report) << "x";
  desktop->composeMail("support@quillary.example", "Quillary crash report", report);
  EXPECT_EQ(waitForLog(6), "xdg-email\n[--subject]\n[Quillary crash report]\n[--attach]\n[" + report.string() +
                               "]\n[support@quillary.example]\n");
}

TEST_F(DesktopServicesSystem, RevealFallsBackToOpeningTheFolder) {
  fakeHelper("dbus-send", 1);  // no file manager answers
  fakeHelper("xdg-open");
  auto desktop = makeSystemDesktopServices();
  desktop->revealFile(dir / "crashes" / "crash, 1.txt");
  std::string calls = waitForLog(11);
  EXPECT_NE(calls.find("[array:string:file://" + (dir / "crashes").string() + "/crash%2C%201.txt]"), std::string::npos)
      << calls;
  EXPECT_TRUE(calls.ends_with("xdg-open\n[" + (dir / "crashes").string() + "]\n")) << calls;
}

}  // namespace
