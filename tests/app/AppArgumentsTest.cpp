// The command line of quillary: --help and -h print the usage and start nothing, an unknown
// argument gets the usage and status 2, and the window toolkit's own arguments pass through.
#include "app/AppArguments.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "app/LaunchDispatcher.hpp"
#include "support/ChildProcess.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;
using Action = AppArguments::Reading::Action;

TEST(AppArguments, HelpUnknownAndTheToolkitsOwn) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string unknown;
  };
  const Case cases[] = {
      {{}, Action::start, ""},
      {{"--help"}, Action::help, ""},
      {{"-h"}, Action::help, ""},
      {{"--bogus", "--help"}, Action::help, ""},  // help wins: nothing starts either way
      {{"-platform", "offscreen", "-style=fusion", "--reverse", "-qwindowtitle", "Q"}, Action::start, ""},
      {{"--platform=offscreen", "-widgetcount"}, Action::start, ""},
      {{"--bogus"}, Action::bad, "--bogus"},
      {{"-x"}, Action::bad, "-x"},
      {{"file.wav"}, Action::bad, "file.wav"},
      {{"-reverse=1"}, Action::bad, "-reverse=1"},
      {{"-platform", "offscreen", "--verbose", "--other"}, Action::bad, "--verbose"},
  };
  for (const auto& c : cases) {
    const auto r = AppArguments::read(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.action, c.action) << line;
    EXPECT_EQ(r.unknown, c.unknown) << line;
  }
}

TEST(AppArguments, UsageNamesTheVariablesAndEveryLaunchMode) {
  const std::string usage = AppArguments::usage();
  for (const char* variable : {"QUILLARY_AUDIO", "QUILLARY_REMOTE_PORT", "QUILLARY_CONFIG_DIR", "QUILLARY_SUPPORT_DIR",
                               "QT_QPA_PLATFORM", "--help"})
    EXPECT_NE(usage.find(variable), std::string::npos) << variable;
  // What a newcomer looks for: that it waits for a PipeWire on its way, where the settings and
  // the phone's token are, how a copy without any control ends and what a second start prints.
  for (const char* words : {"on its way", "program waits for it", "~/.config/quillary", "token",
                            "ends with status 1", "prints its link"})
    EXPECT_NE(usage.find(words), std::string::npos) << words;
  for (const auto& mode : LaunchDispatcher::modes())
    EXPECT_NE(usage.find(" " + mode.variable), std::string::npos) << mode.variable;
}

// The real program: --help prints the usage and ends with status 0 before the start-up (no
// lock, no settings, no lifecycle log: its folders stay empty, so no port was taken either); an
// unknown argument ends with status 2 and the usage on standard error.
TEST(AppArguments, TheProgramAnswersHelpWithoutStarting) {
  TempDir dir("qy-help");
  const fs::path home = dir / "home";
  fs::create_directories(home);
  ScopedEnv support("QUILLARY_SUPPORT_DIR", (home / "support").string());
  ScopedEnv config("QUILLARY_CONFIG_DIR", (home / "config").string());
  ScopedEnv runtime("XDG_RUNTIME_DIR", (home / "runtime").string());
  struct Case {
    std::string argument;
    int status;
  };
  for (const Case& c : {Case{"--help", 0}, Case{"-h", 0}, Case{"--bogus", 2}}) {
    const fs::path out = dir / "out.txt", err = dir / "err.txt";
    const pid_t pid = ChildProcess::start({QUILLARY_EXE, c.argument}, out, err);
    ASSERT_GT(pid, 0);
    const int status = ChildProcess::waitExit(pid);
    ASSERT_TRUE(WIFEXITED(status)) << c.argument;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.argument;
    const std::string usageText = ChildProcess::readText(c.status == 0 ? out : err);
    EXPECT_TRUE(usageText.find("usage: quillary") != std::string::npos) << c.argument << ": " << usageText;
    if (c.status == 2) {
      EXPECT_EQ(usageText.rfind("quillary: unknown argument \"--bogus\"\n", 0), 0u) << usageText;
    }
    EXPECT_TRUE(fs::is_empty(home)) << c.argument << " started something in " << home;
  }
}
