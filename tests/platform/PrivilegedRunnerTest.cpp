#include "platform/system/PrivilegedRunner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "platform/RunLoop.hpp"
#include "support/TempDir.hpp"

namespace {

using Result = PrivilegedRunner::Result;

// A stand-in for pkexec: records the script's mode and path, then runs the arguments it is given.
std::string standIn(const TempDir& dir) {
  const auto path = dir / "pkexec";
  // The temporary stream is destroyed at the end of this statement, so the file is flushed and
  // closed before it is made executable and started.
  std::ofstream(path) << "#!/bin/sh\n"
                         "stat -c %a \"$2\" > '"
                      << (dir / "mode").string() << "'\n"
                         "stat -c %a \"$(dirname \"$2\")\" > '"
                      << (dir / "folder-mode").string() << "'\n"
                         "echo \"$2\" > '"
                      << (dir / "script-path").string() << "'\n"
                         "exec \"$@\"\n";
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::string firstLine(const std::filesystem::path& path) {
  // A missing file gives an empty string, so an expectation fails on the comparison instead of the
  // read throwing.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

TEST(PrivilegedRunner, WrapperRoundTripsThroughTheStrictParser) {
  // The text mixes a newline, single and double quotes and a backslash, so one round trip covers
  // the characters that could collide with the wrapper's own quoting.
  const std::string shell = "set -e\n/bin/cp -R '/a/it'\\''s \"x\"\\y' '/b'";
  const std::string prompt = "Quillary wants to \"install\" its tap.";
  const std::string wrapper = PrivilegedRunner::wrapper(shell, prompt);
  // The four characters a, backslash, quote, b become eight: the backslash is doubled, the quote
  // gains a backslash, and a quote is put at each end.
  EXPECT_EQ(PrivilegedRunner::quoted("a\\\"b"), "\"a\\\\\\\"b\"");
  auto request = PrivilegedRunner::parse(wrapper);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->shell, shell);
  EXPECT_EQ(request->prompt, prompt);

  // The parser has to match the whole text: a missing clause or a single extra space at either end
  // is enough for refusal.
  const std::string refused[] = {
      "",
      "do shell script \"x\"",
      "do shell script \"x\" with prompt \"p\"",
      "do shell script \"x\" with prompt \"p\" with administrator privileges ",
      " do shell script \"x\" with prompt \"p\" with administrator privileges",
      "do shell script \"a\\nb\" with prompt \"p\" with administrator privileges",  // unknown escape
      "do shell script \"a\"b\" with prompt \"p\" with administrator privileges",  // bare quote
      "do shell script x with prompt \"p\" with administrator privileges",
  };
  for (const auto& text : refused) EXPECT_FALSE(PrivilegedRunner::parse(text)) << text;
}

TEST(PrivilegedRunner, SystemBackendRunsTheShellTextFromAPrivateFileAndMapsTheStatus) {
  TempDir dir;
  // Set before the runner is made, because the script's private folder is expected directly below
  // this directory.
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  auto runner = PrivilegedRunner::makeSystem(standIn(dir));
  const auto marker = dir / "ran";
  const std::string touch = "/bin/touch '" + marker.string() + "'";
  EXPECT_EQ(runner->run(PrivilegedRunner::wrapper("set -e\n" + touch, "p")), Result::success());
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(firstLine(dir / "mode"), "600");
  EXPECT_EQ(firstLine(dir / "folder-mode"), "700");
  // The path has the form runtime directory, private folder, script, hence the two parent steps in
  // the next check.
  const std::filesystem::path script = firstLine(dir / "script-path");
  EXPECT_EQ(script.parent_path().parent_path(), dir.path());
  EXPECT_FALSE(std::filesystem::exists(script.parent_path())) << "the folder is removed afterwards";

  struct Case {
    std::string shell;
    Result want;
  };
  // Status 126 is what pkexec returns when the user dismisses the dialog. Other failures carry the
  // trimmed error output, or "unknown error" when the script printed none.
  const Case cases[] = {
      {"exit 126", Result::cancelled()},
      {"echo '  disk full ' >&2\nexit 1", Result::script("disk full")},
      {"exit 3", Result::script("unknown error")},
      {"set -e\nfalse\ntouch never", Result::script("unknown error")},
  };
  for (const auto& c : cases) EXPECT_EQ(runner->run(PrivilegedRunner::wrapper(c.shell, "p")), c.want) << c.shell;
  EXPECT_EQ(runner->run("echo hi"), Result::notPrepared());
  EXPECT_EQ(PrivilegedRunner::makeSystem((dir / "missing-pkexec").string())->run(PrivilegedRunner::wrapper("true", "p")),
            Result::notPrepared());
  unsetenv("XDG_RUNTIME_DIR");
}

TEST(PrivilegedRunner, AsyncResultArrivesOnTheMainLoopAndTheFakeRecords) {
  RunLoop loop;
  // The loop has to be registered before runAsync, since the callback is expected on the main
  // loop's thread.
  MainLoop::setMain(&loop);
  auto fake = std::make_shared<FakePrivilegedRunner>();
  ScopedPrivilegedRunner scoped(fake);
  int hooks = 0;
  fake->onSuccess([&](const PrivilegedRunner::Request&) { ++hooks; });
  std::optional<Result> got;
  bool onLoop = false;
  // The callback writes to locals by reference, so the test must wait for it before those locals
  // go out of scope.
  PrivilegedRunner::shared()->runAsync(PrivilegedRunner::wrapper("true", "prompt"), [&](Result r) {
    got = r;
    onLoop = loop.isLoopThread();
  });
  EXPECT_TRUE(loop.runUntil([&] { return got.has_value(); }, 20));
  EXPECT_TRUE(onLoop);
  EXPECT_EQ(*got, Result::success());
  EXPECT_EQ(hooks, 1);
  ASSERT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->requests()[0], (PrivilegedRunner::Request{"true", "prompt"}));

  // From here the fake answers with a cancellation: the request is still recorded, which makes
  // two, but the hook count stays at 1.
  fake->answer(Result::cancelled());
  EXPECT_EQ(PrivilegedRunner::shared()->run(PrivilegedRunner::wrapper("x", "p")), Result::cancelled());
  EXPECT_EQ(hooks, 1) << "the hook runs on success only";
  EXPECT_EQ(PrivilegedRunner::shared()->run("not a wrapper"), Result::notPrepared());
  EXPECT_EQ(fake->requests().size(), 2u) << "a wrapper the parser refuses never reaches the backend";
  // The loop is a local, so the global pointer is cleared before the loop is destroyed.
  MainLoop::setMain(nullptr);
}
