// The move-to-Applications offer: the place table, the decision flow and every alert over a
// fake host; the system host's file moves on real files, and its silence for a build-folder run.
#include "appservices/Relocation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <set>

#include "model/SnapshotMode.hpp"
#include "platform/Spawn.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace {

using Relocation::Place;

// The verdict comes from the two strings alone: the executable's path and the user's home. Near
// misses sit beside the matches, since a prefix has to end at a folder boundary: /tmp/.fr-Xa12
// counts as temporary while /tmpfiles does not, and Downloads counts while Downloadsx does not.
TEST(Relocation, PlaceTable) {
  const std::string home = "/home/ana";
  const std::vector<std::pair<std::string, std::optional<Place>>> table = {
      // Removable media and mounted images, as the desktop mounts them.
      {"/media/ana/STICK/quillary", Place::diskImage},
      {"/run/media/ana/STICK/Quillary/quillary", Place::diskImage},
      {"/mediathek/quillary", std::nullopt},
      // A temporary folder: an archive opened in place.
      {"/tmp/.fr-Xa12/quillary-0.1/quillary", Place::translocated},
      {"/var/tmp/quillary", Place::translocated},
      {"/tmpfiles/quillary", std::nullopt},
      // The user's own Downloads, not another user's.
      {"/home/ana/Downloads/quillary", Place::downloads},
      {"/home/ana/Downloads/quillary-0.1/bin/quillary", Place::downloads},
      {"/home/bob/Downloads/quillary", std::nullopt},
      {"/home/ana/Downloadsx/quillary", std::nullopt},
      // Installed: the package's, a local install, the user's own programs folder.
      {"/usr/bin/quillary", std::nullopt},
      {"/usr/local/bin/quillary", std::nullopt},
      {"/opt/quillary/quillary", std::nullopt},
      {"/home/ana/.local/bin/quillary", std::nullopt},
      {"/home/ana/src/quillary/build/quillary", std::nullopt},
      // No executable path at all (the system host's answer for a build-folder run).
      {"", std::nullopt},
      {"quillary", std::nullopt},
  };
  // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it; the path is
  // printed to tell which row failed.
  for (const auto& [path, expected] : table) EXPECT_EQ(Relocation::place(path, home), expected) << path;
  // An installed program stays put even where its home lies in a place that is offered.
  EXPECT_EQ(Relocation::place("/media/ana/home/.local/bin/quillary", "/media/ana/home"), std::nullopt);
}

// The defaults describe the plain successful case: a run from Downloads, not declined before,
// nothing at the destination, the first button chosen and every step succeeding. A test sets only
// the fields in which its case differs.
struct FakeHost : RelocationHost {
  std::string bundle = "/home/ana/Downloads/quillary";
  bool isDeclined = false;
  std::vector<Alert> alerts;
  std::vector<int> answers;  // in order; then the first button
  // One list for activation, file steps and the restart, so a test can compare their order as well
  // as their arguments. terminate() isn't in it; it has its own flag.
  std::vector<std::string> calls;
  std::set<std::string> existing;
  // For the three failures, nullopt means the step succeeded and a text is the system's reason.
  // For original, nullopt means the host can't tell where the program came from.
  std::optional<std::string> trashFailure, copyFailure, moveFailure, original;
  bool canStart = true;
  bool terminated = false;

  std::string bundlePath() override { return bundle; }
  std::string homePath() override { return "/home/ana"; }
  bool declined() override { return isDeclined; }
  void setDeclined(bool v) override { isDeclined = v; }
  // Returns the index of the chosen button, so 0 is the first one in the alert's list. With
  // answers = {1} the first alert gets button 1 and any later alert gets button 0.
  int showAlert(const Alert& alert) override {
    alerts.push_back(alert);
    if (answers.empty()) return 0;
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  void activateApplication() override { calls.push_back("activate"); }
  // Reads a fixed set that the trash, copy and move calls don't update: after a recorded "trash",
  // the path still counts as existing.
  bool existsAt(const std::string& path) override { return existing.count(path) > 0; }
  // The call is recorded before the result is returned, so a step that fails still appears in
  // calls.
  std::optional<std::string> moveToTrash(const std::string& p) override {
    calls.push_back("trash " + p);
    return trashFailure;
  }
  std::optional<std::string> copyItem(const std::string& f, const std::string& t) override {
    calls.push_back("copy " + f + " -> " + t);
    return copyFailure;
  }
  std::optional<std::string> moveItem(const std::string& f, const std::string& t) override {
    calls.push_back("move " + f + " -> " + t);
    return moveFailure;
  }
  // Brackets mark where each argument begins and ends. Without them a script with spaces would
  // look the same whether passed as one argument or as several.
  bool startProcess(const std::vector<std::string>& argv) override {
    std::string line = "start";
    for (const auto& a : argv) line += " [" + a + "]";
    calls.push_back(line);
    return canStart;
  }
  // Only sets a flag; really ending the process would end the test program too.
  void terminate() override { terminated = true; }
  std::optional<std::string> translocationOriginal(const std::string&) override { return original; }
};

// With sh -c, the first argument after the script becomes "$0", so the destination is handed over
// without being parsed as shell text. The shell waits a second, then exec replaces it with the new
// program and no shell stays behind.
const std::string reopen = "start [/bin/sh] [-c] [sleep 1; exec \"$0\"] [/home/ana/.local/bin/quillary]";

TEST(Relocation, SnapshotModeAndDeclinedOfferNothing) {
  FakeHost host;
  // The flag is shared by the whole process. It has to be off again before the second call, or
  // that call would return false because of snapshot mode and prove nothing about declining; later
  // tests would get no offer either.
  SnapshotMode::enabled = true;
  EXPECT_FALSE(Relocation::offerIfNeeded(host));
  SnapshotMode::enabled = false;
  host.isDeclined = true;
  EXPECT_FALSE(Relocation::offerIfNeeded(host));
  EXPECT_TRUE(host.alerts.empty());
}

TEST(Relocation, NotNowDeclinesForGood) {
  FakeHost host;
  // Button 1 is Not Now. Choosing it stores the decline through setDeclined, which the offer reads
  // back through declined() on a later run.
  host.answers = {1};
  EXPECT_FALSE(Relocation::offerIfNeeded(host));
  EXPECT_TRUE(host.isDeclined);
  ASSERT_EQ(host.alerts.size(), 1u);
  // The whole alert is compared, including the order of its buttons: the answer is an index, so
  // swapping the two would turn a refusal into a move.
  EXPECT_EQ(host.alerts[0],
            (Alert{"Move Quillary to Applications?",
                   "Quillary is running from your Downloads folder. In Applications it keeps working, and Setup can "
                   "install its audio driver from a fixed place. The app reopens from there.",
                   {{"Move to Applications", AlertButton::Role::defaultAction},
                    {"Not Now", AlertButton::Role::cancel}}}));
}

// The place decides the file step. Media may be read-only or about to be ejected, so its source is
// copied and left alone; a download is moved, which leaves no second copy behind.
TEST(Relocation, FromADiskImageTheBundleIsCopiedFromDownloadsMoved) {
  FakeHost image;
  image.bundle = "/media/ana/STICK/quillary";
  EXPECT_TRUE(Relocation::offerIfNeeded(image));
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this sentence and the rest stays unchecked.
  EXPECT_EQ(image.alerts[0].informative.rfind("Quillary is running from the disk image, so it stops working when the "
                                              "disk image is ejected. In Applications",
                                              0),
            0u);
  EXPECT_EQ(image.calls, (std::vector<std::string>{"activate",
                                                   "copy /media/ana/STICK/quillary -> /home/ana/.local/bin/quillary",
                                                   reopen}));
  EXPECT_TRUE(image.terminated);
  EXPECT_EQ(image.alerts.size(), 1u);

  FakeHost downloads;
  // With an older copy at the destination, that copy goes to the trash before the move, so the new
  // file never lands on top of the old one.
  downloads.existing = {"/home/ana/.local/bin/quillary"};
  EXPECT_TRUE(Relocation::offerIfNeeded(downloads));
  EXPECT_EQ(downloads.calls,
            (std::vector<std::string>{"activate", "trash /home/ana/.local/bin/quillary",
                                      "move /home/ana/Downloads/quillary -> /home/ana/.local/bin/quillary", reopen}));
  EXPECT_FALSE(downloads.isDeclined);
}

// Each block breaks a different step. The offer then returns false, explains itself in a second
// alert and leaves the decline unset, so a failure isn't taken for the user's refusal.
TEST(Relocation, FailuresAreShownAndDoNotDecline) {
  const std::string advice = " In the file manager, drag Quillary into Applications, then open it from there.";
  FakeHost trash;
  trash.existing = {"/home/ana/.local/bin/quillary"};
  trash.trashFailure = "busy";
  EXPECT_FALSE(Relocation::offerIfNeeded(trash));
  // The first alert is the offer itself, answered with its first button; the last one is the
  // failure.
  EXPECT_EQ(trash.alerts.back(),
            (Alert{"Couldn\u2019t move Quillary",
                   "An older copy in Applications couldn\u2019t be moved to the Trash." + advice,
                   {AlertButton::ok()}}));
  EXPECT_FALSE(trash.isDeclined);

  // original is left at nullopt here, so a temporary path has no known source and there is nothing
  // to move.
  FakeHost translocated;
  translocated.bundle = "/tmp/.fr-Xa12/quillary";
  EXPECT_FALSE(Relocation::offerIfNeeded(translocated));
  EXPECT_EQ(translocated.alerts.back().informative,
            "The system didn\u2019t say where the app was opened from." + advice);

  FakeHost moving;
  // The host's reason is inserted as it is after "The system said: ", so it has to be a full
  // sentence with its own full stop.
  moving.moveFailure = "The disk is full.";
  EXPECT_FALSE(Relocation::offerIfNeeded(moving));
  EXPECT_EQ(moving.alerts.back().informative, "The system said: The disk is full." + advice);

  // The file has already been moved when the restart fails. The alert therefore says the program
  // is in Applications, and this copy keeps running, as no new one has taken its place.
  FakeHost reopening;
  reopening.canStart = false;
  EXPECT_FALSE(Relocation::offerIfNeeded(reopening));
  EXPECT_EQ(reopening.alerts.back(),
            (Alert{"Quillary is in Applications",
                   "It couldn\u2019t reopen by itself: quit this copy and open Quillary from Applications.",
                   {AlertButton::ok()}}));
  EXPECT_FALSE(reopening.terminated);
}

// For a temporary path the source of the move is what translocationOriginal returns, not
// bundlePath. The offer's text speaks of Downloads, as it does for a real download.
TEST(Relocation, TemporaryCopyMovesWhatTheHostNames) {
  FakeHost host;
  host.bundle = "/tmp/.fr-Xa12/quillary";
  host.original = "/tmp/.fr-Xa12/quillary";
  EXPECT_TRUE(Relocation::offerIfNeeded(host));
  EXPECT_EQ(host.alerts[0].informative.rfind("Quillary is running from your Downloads folder.", 0), 0u);
  EXPECT_EQ(host.calls[1], "move /tmp/.fr-Xa12/quillary -> /home/ana/.local/bin/quillary");
}

TEST(Relocation, SameSourceAndDestinationShowsNothing) {
  FakeHost host;
  host.bundle = "/tmp/.fr-Xa12/quillary";
  // The named source is already the destination. Trashing the "older copy" there would remove the
  // very file to be moved, so no file step, restart or failure alert follows; the one alert is the
  // offer.
  host.original = "/home/ana/.local/bin/quillary";
  EXPECT_TRUE(Relocation::offerIfNeeded(host));
  EXPECT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"activate"}));
  EXPECT_FALSE(host.terminated);
}

// The reopening shell runs the moved copy with the destination as its "$0", never as command
// text: a path with quotes or a semicolon reaches the new program as it is.
TEST(Relocation, ReopenCommandRunsTheDestinationAsItsArgument) {
  TempDir dir("quillary-relocation");
  // Spaces, both kinds of quote and a semicolon: if the path were pasted into the command text,
  // the shell would split it or run part of it.
  const std::string destination = (dir / "it's; a \"name\"").string();
  {
    // The inner block closes the stream before the script is run. Until then the text may sit in
    // the buffer, and Linux refuses to execute a file that is still open for writing.
    std::ofstream script(destination);
    script << "#!/bin/sh\necho \"$0\" > \"$(dirname \"$0\")/ran\"\n";
  }
  ::chmod(destination.c_str(), 0755);
  // Uses the real command constant, so this test takes at least the second that the command
  // sleeps.
  const pid_t shell = platform::spawnProcess({"/bin/sh", "-c", Relocation::kReopenCommand, destination});
  ASSERT_GT(shell, 0);
  int status = -1;
  // exec keeps the process id, so waiting for the shell's pid also waits for the script it turned
  // into, and the status is the script's own.
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  EXPECT_EQ(status, 0);
  std::ifstream ran(dir / "ran");
  std::string line;
  std::getline(ran, line);
  EXPECT_EQ(line, destination);
}

// The system host on real files: a move creates the programs folder and keeps the executable
// bit, a copy leaves the source, and a replaced copy goes to the trash with its info file.
TEST(Relocation, SystemHostMovesCopiesAndTrashes) {
  TempDir dir("quillary-relocation");
  // Set before the host is made, so that its trash lies in the temporary folder and not in the
  // user's own.
  ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
  auto host = makeSystemRelocationHost();
  const auto write = [](const std::filesystem::path& file, const std::string& text) {
    // The unnamed stream is closed at the end of this statement, so the text is on file before the
    // mode is changed.
    std::ofstream(file) << text;
    ::chmod(file.c_str(), 0755);
  };
  write(dir / "stick-quillary", "new");
  // None of home/.local/bin exists yet; the copy has to create the folders on the way.
  const std::string destination = (dir / "home/.local/bin/quillary").string();
  EXPECT_EQ(host->copyItem((dir / "stick-quillary").string(), destination), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "stick-quillary"));
  struct stat info {};
  ASSERT_EQ(::stat(destination.c_str(), &info), 0);
  EXPECT_TRUE(info.st_mode & S_IXUSR);

  EXPECT_TRUE(host->existsAt(destination));
  EXPECT_EQ(host->moveToTrash(destination), std::nullopt);
  EXPECT_FALSE(host->existsAt(destination));
  // The trash keeps the file under files/ and a description of the same base name under info/,
  // which records the path it came from.
  std::ifstream trashed(dir / "data/Trash/files/quillary");
  std::string text;
  std::getline(trashed, text);
  EXPECT_EQ(text, "new");
  std::ifstream trashInfo(dir / "data/Trash/info/quillary.trashinfo");
  std::string header, original;
  std::getline(trashInfo, header);
  std::getline(trashInfo, original);
  EXPECT_EQ(header, "[Trash Info]");
  EXPECT_EQ(original, "Path=" + destination);
  // A second copy of the same name takes another name in the trash.
  write(destination, "older");
  // The name quillary is taken by the first copy, so this one becomes quillary.2 and the earlier
  // file isn't overwritten.
  EXPECT_EQ(host->moveToTrash(destination), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir / "data/Trash/files/quillary.2"));

  write(dir / "downloaded", "moved");
  EXPECT_EQ(host->moveItem((dir / "downloaded").string(), destination), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(dir / "downloaded"));
  EXPECT_TRUE(host->existsAt(destination));

  const auto failure = host->moveItem((dir / "absent").string(), destination);
  ASSERT_TRUE(failure.has_value());
  // The system's error text with a full stop added, ready to follow "The system said: " in the
  // failure alert.
  EXPECT_EQ(*failure, "No such file or directory.");
}

struct RecordingPresenter : AlertPresenter {
  int shown = 0;
  // Counts the alert, then yields 0, the first button.
  int present(const Alert&) override { return ++shown, 0; }
  void activateApplication() override {}
};

// This test program runs from its build folder: the system host offers it nothing.
TEST(Relocation, BuildFolderRunOffersNothing) {
  auto presenter = std::make_shared<RecordingPresenter>();
  AlertPresenter::setShared(presenter);
  EXPECT_FALSE(Relocation::offerIfNeeded());
  EXPECT_EQ(presenter->shown, 0);
  // The shared presenter outlives this test unless it is taken back; later tests would reach this
  // one.
  AlertPresenter::setShared(nullptr);
}

}  // namespace
