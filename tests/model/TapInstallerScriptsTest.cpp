/*
 * Checks the shell scripts that install and remove the tap and restart the audio service, and the
 * calls that hand them to the privileged runner. The text is compared line by line, wrapped into a
 * request, parsed back, and at last run for real under a temporary root. The run tests put a fake
 * runner in place, so they can count requests and choose the answers. Environment variables, the
 * system root and the main loop are state shared by the whole process, so a test must set what it
 * needs first and put it back afterwards.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "model/TapInstaller.hpp"
#include "model/TapSystemRoot.hpp"
#include "platform/RunLoop.hpp"
#include "platform/Spawn.hpp"
#include "platform/system/PrivilegedRunner.hpp"
#include "support/TempDir.hpp"

namespace {

using TapInstaller::Failure;
using Result = PrivilegedRunner::Result;

// getline drops the line feeds and yields no extra empty entry for one at the very end, so a
// trailing line feed can't be seen in the result.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Holds DRY_RUN at a value for one scope. The destructor clears the variable instead of restoring
// an earlier value, so two of these must not overlap.
struct DryRun {
  explicit DryRun(const char* value) { setenv("DRY_RUN", value, 1); }
  ~DryRun() { unsetenv("DRY_RUN"); }
};

// pkexec runs the script as root, while the audio service belongs to the user's own service
// manager. PKEXEC_UID is the caller's uid, id turns it into a name, and --machine reaches that
// user's manager. The closing "|| true" keeps a failure here from ending a script under set -e.
const std::string kAirPlay =
    "/usr/bin/systemctl --user --machine=\"$(/usr/bin/id -nu \"$PKEXEC_UID\")@.host\" restart pipewire.service "
    "2>/dev/null || true";

}  // namespace

TEST(TapInstallerScripts, InstallScriptLineByLine) {
  const std::string s = TapInstaller::shellScript("/opt/it's/quillary-tap.conf");
  // The last line ends in "true", hence the 'e'. This has to be looked at on the raw text because
  // lines() would hide a final line feed.
  EXPECT_EQ(s.back(), 'e') << "no line feed after the last line";
  const auto l = lines(s);
  // Thirteen lines of file work and five of restart.
  ASSERT_EQ(l.size(), 18u);
  const std::string staging = "'/etc/pipewire/pipewire.conf.d/.50-quillary-tap.conf.installing'";
  const std::string installed = "'/etc/pipewire/pipewire.conf.d/50-quillary-tap.conf'";
  // The order matters. set -e stops at the first failure, and the PKEXEC_UID test comes before
  // anything is changed. The copy gets its owner and mode under the staging name, and the final mv
  // is a rename within one folder, so the installed name never shows a half-written file. A quote
  // in the source path closes the quoted string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'. rmdir may fail on a missing or filled folder, so its result is ignored.
  const std::vector<std::string> head = {
      "set -e",
      "test -n \"$PKEXEC_UID\"",
      "/bin/mkdir -p '/etc/pipewire/pipewire.conf.d'",
      "/bin/rm -rf " + staging,
      "/bin/cp '/opt/it'\\''s/quillary-tap.conf' " + staging,
      "/bin/chown root:root " + staging,
      "/bin/chmod 644 " + staging,
      "/bin/rm -rf '/usr/local/lib/quillary/.QuillaryTap.driver.installing'",
      "/bin/rm -rf '/usr/local/lib/quillary/QuillaryTap.driver'",
      "/bin/rm -rf '/usr/local/lib/quillary/.TarnwickTap.driver.installing'",
      "/bin/rm -rf '/usr/local/lib/quillary/TarnwickTap.driver'",
      "/bin/rmdir '/usr/local/lib/quillary' 2>/dev/null || true",
      "/bin/mv -f " + staging + " " + installed,
  };
  EXPECT_EQ(std::vector<std::string>(l.begin(), l.begin() + 13), head);
  // Indexes 7 to 11 are the five removal lines for earlier installs; the removal script holds the
  // same lines at 4 to 8.
  EXPECT_EQ(std::vector<std::string>(l.begin() + 7, l.begin() + 12), TapInstaller::legacyRemovalLines());
  EXPECT_EQ(std::vector<std::string>(l.begin() + 13, l.end()), TapInstaller::audioRestartLines());
}

TEST(TapInstallerScripts, RestartTailRemovalAndResetKeepTheirShape) {
  const auto tail = TapInstaller::audioRestartLines();
  ASSERT_EQ(tail.size(), 5u);
  EXPECT_EQ(tail[0], kAirPlay);
  EXPECT_EQ(tail[4], kAirPlay);
  EXPECT_EQ(tail[1], "/bin/sleep 2");
  EXPECT_EQ(tail[3], "/bin/sleep 2");
  // If the user's service manager can't be reached or refuses, pkill ends the processes named
  // exactly pipewire that belong to the caller, and no other user's.
  EXPECT_EQ(tail[2],
            "/usr/bin/systemctl --user --machine=\"$(/usr/bin/id -nu \"$PKEXEC_UID\")@.host\" restart pipewire.service "
            "pipewire-pulse.service || /usr/bin/pkill -U \"$PKEXEC_UID\" -x pipewire");

  const auto r = lines(TapInstaller::removeShellScript());
  ASSERT_EQ(r.size(), 14u);
  EXPECT_EQ(r[2], "/bin/rm -f '/etc/pipewire/pipewire.conf.d/50-quillary-tap.conf'");
  EXPECT_EQ(r[3], "/bin/rm -rf '/etc/pipewire/pipewire.conf.d/.50-quillary-tap.conf.installing'");
  EXPECT_EQ(std::vector<std::string>(r.begin() + 4, r.begin() + 9), TapInstaller::legacyRemovalLines());
  // The five tail lines sit at 9 to 13 of the fourteen, so the middle one, tail[2], is at 14 - 3 =
  // 11.
  EXPECT_EQ(r[r.size() - 3], tail[2]);
  // The AirPlay line only in the tail, never earlier in a script.
  for (const auto& script : {TapInstaller::shellScript("/x/quillary-tap.conf"), TapInstaller::removeShellScript()}) {
    const auto l = lines(script);
    // The bound leaves out the last five lines: with 18 lines, i runs from 0 to 12, which is
    // everything before the tail.
    for (std::size_t i = 0; i + 5 < l.size(); ++i) EXPECT_NE(l[i], kAirPlay);
  }
  // The reset does no file work, so it consists of set -e and a single restart, without pauses or
  // the wider restart of the tail.
  EXPECT_EQ(TapInstaller::airPlayResetShellScript(), "set -e\n" + kAirPlay);
}

TEST(TapInstallerScripts, WrappersQuoteAndTheRunnerReadsThemBack) {
  const std::string shell = TapInstaller::shellScript("/a\\b \"c\"/quillary-tap.conf");
  const std::string wrapper = TapInstaller::installRequest(shell);
  // The script stands inside a double-quoted string, so a second layer of escaping lies over the
  // shell quoting: a backslash becomes two, and a double quote gets one in front.
  EXPECT_NE(wrapper.find("/a\\\\b \\\"c\\\"/"), std::string::npos);
  EXPECT_TRUE(wrapper.ends_with("\" with prompt \"Quillary wants to install its system-audio tap.\" with administrator privileges"));
  struct Case {
    std::string wrapper, shell, prompt;
  };
  const std::string remove = TapInstaller::removeShellScript(), reset = TapInstaller::airPlayResetShellScript();
  const Case cases[] = {
      {wrapper, shell, "Quillary wants to install its system-audio tap."},
      {TapInstaller::removeRequest(remove), remove, "Quillary wants to remove its system-audio tap."},
      {TapInstaller::airPlayResetRequest(reset), reset, "Quillary wants to restart the audio service."},
  };
  // parse has to undo that escaping exactly, since the text it returns is the script that is to
  // run as root. The install case carries a path with both a backslash and double quotes.
  for (const auto& c : cases) {
    auto request = PrivilegedRunner::parse(c.wrapper);
    ASSERT_TRUE(request) << c.wrapper;
    EXPECT_EQ(request->shell, c.shell);
    EXPECT_EQ(request->prompt, c.prompt);
  }
}

TEST(TapInstallerScripts, LocationsInScriptsFollowTheSystemRoot) {
  TapSystemRoot root;
  const std::string s = TapInstaller::removeShellScript();
  EXPECT_NE(s.find("/bin/rm -f '" + root.dir.path().string() + "/etc/pipewire/"), std::string::npos);
  for (const auto& line : lines(s)) {
    // The prefix matches /bin/rmdir as well, so the attempt to remove the old parent folder must
    // also stay below the temporary root.
    if (line.starts_with("/bin/rm")) {
      EXPECT_NE(line.find(root.dir.path().string()), std::string::npos) << line;
    }
  }
}

TEST(TapInstallerRun, DryRunPrintsOnceAndSucceedsWithoutTheRunner) {
  auto fake = std::make_shared<FakePrivilegedRunner>();
  ScopedPrivilegedRunner scoped(fake);
  // An empty value and "0" mean a real run; other text, such as "yes", means a dry one.
  const std::pair<const char*, bool> values[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
  for (const auto& [value, dry] : values) {
    // This object ends with each turn of the loop, which clears the variable before the next value
    // is set.
    DryRun env(value);
    EXPECT_EQ(TapInstaller::dryRun(), dry) << value;
  }
  DryRun env("1");
  std::vector<std::string> logged;
  auto log = [&](const std::string& t) { logged.push_back(t); };
  // The path does not exist, yet the dry run succeeds: it prints the script without looking for
  // the source file, whereas a real run reports that file as missing.
  EXPECT_EQ(TapInstaller::runPrivilegedStep("/nowhere/quillary-tap.conf", log), std::nullopt);
  EXPECT_EQ(TapInstaller::runPrivilegedRemove(log), std::nullopt);
  EXPECT_EQ(TapInstaller::runPrivilegedAirPlayReset(log), std::nullopt);
  ASSERT_EQ(logged.size(), 3u);
  const std::string shell = TapInstaller::shellScript("/nowhere/quillary-tap.conf");
  // The script, then how a real run would start it: through pkexec, never another platform's wrapper.
  const std::string runLine =
      "Run as: /usr/bin/pkexec /bin/sh <the script above, written to a private file> (the system asks for an "
      "administrator\u2019s password)";
  EXPECT_EQ(logged[0], "TAP_INSTALL DRY_RUN \u2014 nothing runs. Shell (as root):\n" + shell + "\n" + runLine);
  EXPECT_EQ(logged[1], "TAP_REMOVE DRY_RUN \u2014 nothing runs. Shell (as root):\n" +
                           TapInstaller::removeShellScript() + "\n" + runLine);
  EXPECT_EQ(logged[2], "AUDIO_RESTART DRY_RUN \u2014 nothing runs. Shell (as root):\n" +
                           TapInstaller::airPlayResetShellScript() + "\n" + runLine);
  // The results alone would not show this, because the fake can answer with success too.
  EXPECT_TRUE(fake->requests().empty());
}

TEST(TapInstallerRun, RealRunsGoThroughTheRunnerAndMapItsResults) {
  auto fake = std::make_shared<FakePrivilegedRunner>();
  ScopedPrivilegedRunner scoped(fake);
  // A value inherited from the shell that started the tests would turn the real runs below into
  // dry ones.
  unsetenv("DRY_RUN");
  TempDir dir;
  const auto bundle = dir / "quillary-tap.conf";
  std::ofstream(bundle) << "context.objects = []\n";
  std::vector<std::string> logged;
  auto log = [&](const std::string& t) { logged.push_back(t); };

  // The app's copy must be named right and exist; nothing is shown otherwise.
  const auto missing = Failure::script("the app's copy of the tap is missing");
  // Three bad sources follow: a file with another name, a path where nothing exists, and a folder
  // that has the right name.
  std::filesystem::create_directories(dir / "folder" / "quillary-tap.conf");
  std::ofstream(dir / "quillary-tap.conf.old") << "context.objects = []\n";
  EXPECT_EQ(TapInstaller::runPrivilegedStep(dir / "quillary-tap.conf.old", log), missing);
  EXPECT_EQ(TapInstaller::runPrivilegedStep(dir / "gone" / "quillary-tap.conf", log), missing);
  EXPECT_EQ(TapInstaller::runPrivilegedStep(dir / "folder" / "quillary-tap.conf", log), missing);
  // The source is checked before the runner is asked, so a bad one brings up no password dialog.
  EXPECT_TRUE(fake->requests().empty());

  int installs = 0;
  fake->onSuccess([&](const PrivilegedRunner::Request&) { ++installs; });
  EXPECT_EQ(TapInstaller::runPrivilegedStep(bundle, log), std::nullopt);
  EXPECT_EQ(installs, 1);
  // This one must stop the test on failure, since the next lines read element 0.
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0].shell, TapInstaller::shellScript(bundle.string()));
  EXPECT_EQ(fake->requests()[0].prompt, "Quillary wants to install its system-audio tap.");

  struct Case {
    Result answer;
    std::optional<Failure> install, remove, reset;
  };
  // A cancel and a script error pass through unchanged for the three operations. Only notPrepared
  // is turned into a sentence that differs by operation.
  const Case cases[] = {
      {Result::cancelled(), Failure::cancelled(), Failure::cancelled(), Failure::cancelled()},
      {Result::script("cp: disk full"), Failure::script("cp: disk full"), Failure::script("cp: disk full"),
       Failure::script("cp: disk full")},
      {Result::notPrepared(), Failure::script("the install script could not be prepared"),
       Failure::script("the removal script could not be prepared"), Failure::script("the reset script could not be prepared")},
  };
  for (const auto& c : cases) {
    // The answer stays set until it is replaced, so one call serves the three operations after it.
    fake->answer(c.answer);
    EXPECT_EQ(TapInstaller::runPrivilegedStep(bundle, log), c.install);
    EXPECT_EQ(TapInstaller::runPrivilegedRemove(log), c.remove);
    EXPECT_EQ(TapInstaller::runPrivilegedAirPlayReset(log), c.reset);
  }
  EXPECT_TRUE(logged.empty()) << "only a dry run logs";
}

TEST(TapInstallerRun, AsyncFormsAnswerOnTheMainLoop) {
  RunLoop loop;
  // The answers are delivered through the main loop, so it has to be registered before the first
  // asynchronous call.
  MainLoop::setMain(&loop);
  auto fake = std::make_shared<FakePrivilegedRunner>();
  ScopedPrivilegedRunner scoped(fake);
  unsetenv("DRY_RUN");
  fake->answer(Result::cancelled());
  std::vector<std::optional<Failure>> got;
  // Stays true only if every answer arrived on the loop's own thread; a single one from elsewhere
  // turns it false for good.
  bool onLoop = true;
  auto done = [&](std::optional<Failure> f) {
    got.push_back(f);
    onLoop = onLoop && loop.isLoopThread();
  };
  TapInstaller::runPrivilegedRemoveAsync(done);
  TapInstaller::runPrivilegedStepAsync("/nowhere/quillary-tap.conf", done);
  TapInstaller::runPrivilegedAirPlayResetAsync(done);
  EXPECT_TRUE(loop.runUntil([&] { return got.size() == 3; }, 20));
  EXPECT_TRUE(onLoop);
  // The answers are counted, not compared by position, so the test does not depend on the order in
  // which they arrive. Removal and reset are cancelled by the fake; the install fails earlier on
  // its missing source, which is why only two requests reach the runner.
  EXPECT_EQ(std::count(got.begin(), got.end(), Failure::cancelled()), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), Failure::script("the app's copy of the tap is missing")), 1);
  EXPECT_EQ(fake->requests().size(), 2u);
  // The loop is a local object, so the global pointer must be cleared before it goes out of scope.
  MainLoop::setMain(nullptr);
}

TEST(TapInstallerRun, PlanReportLinesAndStatus) {
  TapSystemRoot root;
  auto fake = std::make_shared<FakePrivilegedRunner>();
  ScopedPrivilegedRunner scoped(fake);
  unsetenv("DRY_RUN");
  // A fragment named in the environment could otherwise replace the build's own copy, and the
  // expected lines below assume that one.
  unsetenv("TWK_TAP_FRAGMENT");
  // Whether a copy is found depends on where the tests run, so the expected text is built from
  // this result and has a form for none.
  const auto bundled = TapInstaller::bundledFragment();  // the build tree's or the source tree's copy
  testing::internal::CaptureStdout();
  // The report returns 2 when it only describes the plan, and 0 at the end of this test when the
  // dry run prints the commands.
  EXPECT_EQ(TapInstaller::planReport(std::nullopt, std::nullopt), 2);
  auto out = lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(out.size(), 4u);
  const std::string version = bundled ? TapInstaller::fragmentVersion(*bundled).value_or("-") : "-";
  EXPECT_EQ(out[0], "TAP_PLAN facts: tap=- uid=- installed=false installedVersion=- bundled=" +
                        (bundled ? bundled->string() : "-") + " bundledVersion=" + version);
  EXPECT_EQ(out[1], bundled ? "TAP_PLAN plan: done=false primary=Install the system-audio tap secondary=[Re-check]"
                            : "TAP_PLAN plan: done=false primary=- secondary=[Re-check]");
  EXPECT_TRUE(out[2].starts_with("TAP_PLAN detail: "));
  EXPECT_EQ(out[3], "TAP_PLAN: set DRY_RUN=1 to print the install commands (this mode never installs)");

  // Our tap visible and up to date: nothing to offer.
  if (bundled) {
    // Installing the very copy that is bundled makes both versions equal, so no update can be
    // offered.
    std::filesystem::create_directories(TapInstaller::fragmentFolder());
    std::filesystem::copy_file(*bundled, TapInstaller::installedURL());
  }
  testing::internal::CaptureStdout();
  EXPECT_EQ(TapInstaller::planReport("Quillary", "QuillaryTap_UID"), 2);
  out = lines(testing::internal::GetCapturedStdout());
  EXPECT_EQ(out[1], "TAP_PLAN plan: done=true primary=- secondary=[]");

  DryRun env("1");
  testing::internal::CaptureStdout();
  EXPECT_EQ(TapInstaller::planReport(std::nullopt, std::nullopt), 0);
  const std::string dry = testing::internal::GetCapturedStdout();
  // Only the start and the end are compared, since the script between them holds a source path
  // that differs between machines.
  EXPECT_NE(dry.find("TAP_INSTALL DRY_RUN \u2014 nothing runs. Shell (as root):\nset -e\n"), std::string::npos);
  EXPECT_TRUE(dry.ends_with("\nRun as: /usr/bin/pkexec /bin/sh <the script above, written to a private file> (the "
                            "system asks for an administrator\u2019s password)\n"));
  EXPECT_TRUE(fake->requests().empty());
}

// The scripts' file work, run for real under a temporary system root whose name holds a quote
// (the restart tail is left out: it would restart this machine's audio daemon).
TEST(TapInstallerScripts, InstallAndRemovalWorkOnATemporaryRoot) {
  // The space and the quote in the name reach every path in the script, so a slip in the quoting
  // shows as a failed command or a file in the wrong place.
  TempDir dir("quillary it's root");
  TapInstaller::setSystemRootForTests(dir.path());
  const auto source = dir / "app" / "quillary-tap.conf";
  std::filesystem::create_directories(source.parent_path());
  std::ofstream(source) << "context.objects = []\nquillary.tap.version = \"5\"\n";
  // What an earlier build left: its tap folder with the fragment inside, the fragment it copied
  // to /etc, and a staging folder of a failed run.
  const auto earlier = TapInstaller::legacyInstalledURLs()[0];
  // These are filled folders, so a plain rm or rmdir would not get rid of them; the script needs
  // rm -rf.
  std::filesystem::create_directories(earlier / "Contents/Resources");
  std::ofstream(earlier / "Contents/Resources/quillary-tap.conf") << "context.objects = []\n";
  std::filesystem::create_directories(earlier.parent_path() / ".TarnwickTap.driver.installing");
  std::filesystem::create_directories(TapInstaller::fragmentFolder());
  std::ofstream(TapInstaller::installedURL()) << "context.objects = []\n";
  // Here the staging name is a folder. Without the script's rm -rf, cp would put the file inside
  // it and mv would then move a folder into place.
  std::filesystem::create_directories(TapInstaller::stagingURL());

  auto runWithoutTail = [](const std::string& script) {
    auto l = lines(script);
    // The tail is the last five lines of either script, so cutting the list by that length leaves
    // just the file work.
    l.resize(l.size() - TapInstaller::audioRestartLines().size());
    std::string text;
    for (const auto& line : l) {
      // Without this skip, chown would fail for an ordinary user and set -e would end the script
      // before the final mv.
      if (line.starts_with("/bin/chown") && ::geteuid() != 0) continue;  // only root may give files to root
      text += line + "\n";
    }
    // Stands in for pkexec, which sets the caller's uid; the script's second line stops when it is
    // empty.
    setenv("PKEXEC_UID", std::to_string(::getuid()).c_str(), 1);
    const pid_t pid = platform::spawnProcess({"/bin/sh", "-c", text});
    // Read as a wait status, -1 does not count as a normal exit, so a child that could not be
    // started makes the function return -1 and not 0.
    int status = -1;
    if (pid > 0) ::waitpid(pid, &status, 0);
    unsetenv("PKEXEC_UID");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  ASSERT_EQ(runWithoutTail(TapInstaller::shellScript(source.string())), 0);
  // The old fragment had no version, so "5" proves that the new file took its place.
  EXPECT_EQ(TapInstaller::fragmentVersion(TapInstaller::installedURL()), "5");
  EXPECT_FALSE(std::filesystem::exists(TapInstaller::stagingURL()));
  EXPECT_FALSE(std::filesystem::exists(earlier.parent_path())) << "the earlier build's folder is left empty and goes";
  EXPECT_FALSE(TapInstaller::facts("Quillary", "QuillaryTap_UID", false, TapInstaller::Phase::idle()).legacyInstalled);
  const auto perms = std::filesystem::status(TapInstaller::installedURL()).permissions();
  // The copy is owned by root but read by the user's audio service, so others need read access,
  // while group and others must not write. Mode 644 gives that.
  EXPECT_NE(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
  EXPECT_EQ(perms & std::filesystem::perms::group_write, std::filesystem::perms::none);

  ASSERT_EQ(runWithoutTail(TapInstaller::removeShellScript()), 0);
  EXPECT_FALSE(TapInstaller::anyInstalled());
  EXPECT_FALSE(std::filesystem::exists(TapInstaller::installedURL()));
  EXPECT_TRUE(std::filesystem::is_directory(TapInstaller::fragmentFolder())) << "the system's folder stays";

  // Without pkexec's caller the script changes nothing (the tail is left out here too).
  auto l = lines(TapInstaller::shellScript(source.string()));
  l.resize(l.size() - TapInstaller::audioRestartLines().size());
  std::string text;
  for (const auto& line : l) text += line + "\n";
  // env -u takes the variable out for this child alone. The test on the second line then fails and
  // set -e ends the shell before mkdir, so the chown line can stay in.
  const pid_t pid = platform::spawnProcess({"/usr/bin/env", "-u", "PKEXEC_UID", "/bin/sh", "-c", text});
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  EXPECT_NE(WEXITSTATUS(status), 0);
  // The removal above left no copy behind, so a file found here could only come from this run.
  EXPECT_FALSE(TapInstaller::anyInstalled());
  // The root is shared by the whole process; without this, later tests would look for the tap in a
  // folder that is gone.
  TapInstaller::setSystemRootForTests({});
}
