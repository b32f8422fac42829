/*
 * Checks how the installer decides what to tell the user about the tap and which button to offer.
 * Small pure functions judge a tap's name and uid and compare versions; facts() gathers what is on
 * disk together with what the audio system shows, and plan() turns those facts into a title, a
 * detail text and actions. The plan tests either build the facts by hand or let them be read from
 * a temporary system root. TWK_TAP_FRAGMENT and the system root are shared by the process, so the
 * tests that set the variable clear it at their end.
 */
#include "model/TapInstaller.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "model/TapSystemRoot.hpp"
#include "platform/Paths.hpp"
#include "support/TempDir.hpp"

TEST(TapInstallerCurrent, OnlyTheCurrentUidOrWithoutUidTheCurrentNameIsCurrent) {
  using std::nullopt;
  struct Case {
    std::optional<std::string> name, uid;
    bool current;
  };
  // An empty uid counts as none, so the name is asked instead and must match in full: "Quillary
  // Array" is not enough. With a uid present the name has no say, whichever way it points.
  const Case cases[] = {
      {nullopt, "QuillaryTap_UID", true},
      {"Tarnwick", "QuillaryTap_UID", true},  // a non-empty uid decides alone
      {"Quillary", "TarnwickTap_UID", false},
      {"Quillary", "QuillaryTap_2_UID", false},
      {"Quillary", "", true},
      {"Quillary", nullopt, true},
      {"Quillary Array", nullopt, false},
      {"Tarnwick", nullopt, false},
      {nullopt, "", false},
      {nullopt, nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TapInstaller::isCurrentTap(c.name, c.uid), c.current)
        << c.name.value_or("(none)") << " / " << c.uid.value_or("(none)");
  }
}

// Own is wider than current: it also takes in the older name and uid and the numbered uid
// QuillaryTap_2_UID, which isCurrentTap turns down. A name must match in full here as well.
TEST(TapInstallerOwn, OwnTapsByUidThenByName) {
  using S = std::optional<std::string>;
  struct Row {
    S name, uid;
    bool own;
  };
  const Row rows[] = {
      {"Quillary", std::nullopt, true},
      {"Tarnwick", std::nullopt, true},
      {"Quillary Array", std::nullopt, false},
      {"Tarnwick 2", std::nullopt, false},
      {"BlackHole 2ch", std::nullopt, false},
      {std::nullopt, std::nullopt, false},
      {std::nullopt, "QuillaryTap_UID", true},
      {std::nullopt, "TarnwickTap_UID", true},
      {"Quillary Mirror", "QuillaryTap_2_UID", true},
      {"Quillary", "com.quillary.array", false},  // a foreign uid overrides an own name
  };
  for (const auto& r : rows) {
    EXPECT_EQ(TapInstaller::isOwnTap(r.name, r.uid), r.own) << r.name.value_or("none") << ", " << r.uid.value_or("none");
  }
}

// ---- versions, facts and plan ----

namespace {

using TapInstaller::Action;
using TapInstaller::Facts;
using TapInstaller::Failure;
using TapInstaller::Order;
using TapInstaller::Phase;

// These two come from the code under test, so the tests follow a change in their wording. The
// sentences below are spelled out and have to be changed by hand.
const std::string kAsk = TapInstaller::restartSentence;
const std::string kStop = TapInstaller::liveSentence;
// The three restarts match the end of the install script: three restart commands with two pauses
// of two seconds between them.
const std::string kAbsent =
    "Not installed. The tap lets the array hear what your computer plays. The system will ask for an "
    "administrator\u2019s password. The audio service then restarts three times over about five seconds: sound stops "
    "meanwhile, and a player or AirPlay speaker that was playing may need starting again.";
// The spaces at both ends belong to the text: plan() puts it between two other sentences, and the
// comparisons are exact.
const std::string kOffer =
    " Quillary\u2019s own tap adds the lip-sync timing and the Atmos layout; installing it switches the array to it. ";
const std::string kNewer = " A newer version came with this app. ";
const std::string kNotHere =
    "The system lists \u201cQuillary\u201d in Sound settings and the array can hear what your computer plays, but "
    "this app did not install it: its copy is not in /etc/pipewire/pipewire.conf.d. Installing puts it there. ";
std::string ownText(const std::string& name) {
  return "Installed. The system lists it as \u201c" + name + "\u201d in Sound settings; the array can hear what your "
                                                             "computer plays.";
}

// A tap fragment declaring that version (none: no version line).
void makeFragment(const std::filesystem::path& fragment, const std::optional<std::string>& version) {
  // Callers name files in folders that do not exist yet, so the path is made first.
  std::filesystem::create_directories(fragment.parent_path());
  std::ofstream out(fragment);
  out << "context.objects = [\n    { factory = adapter\n        args = {\n"
         "            node.name               = \"QuillaryTap_UID\"\n";
  // The value is written as given, with its spaces and tabs, so a test can check that the reader
  // trims them.
  if (version) out << "            quillary.tap.version    = \"" << *version << "\"\n";
  out << "        }\n    }\n]\n";
}

}  // namespace

TEST(TapInstallerVersions, ComparesNumberByNumber) {
  struct Case {
    const char *a, *b;
    Order want;
  };
  // Parts are compared as numbers, so 1.10 is above 1.9. A missing or empty part counts as 0,
  // which makes 1 equal to 1.0 and 1..2 equal to 1.0.2. A part that is no number, or one too large
  // to hold, is 0 as well: 1.2x reads as 1.0 and equals 1. Spaces around a part and a leading sign
  // are accepted.
  const Case cases[] = {
      {"1.10", "1.9", Order::descending}, {"1", "1.0", Order::same},      {"1", "1.0.1", Order::ascending},
      {" 3 ", "3", Order::same},          {"2", "1", Order::descending},  {"1.a", "1.0", Order::same},
      {"1..2", "1.0.2", Order::same},     {"", "0", Order::same},         {"-1", "0", Order::ascending},
      {"+2", "2", Order::same},           {"99999999999999999999", "0", Order::same},
      {"\t4\t.1", "4.1", Order::same},    {"1.2x", "1", Order::same},
  };
  for (const auto& c : cases) EXPECT_EQ(TapInstaller::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(TapInstallerVersions, TheVersionIsTheFragmentsVersionProperty) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  // Quotes around the value are optional, but an opened quote must be closed. Spaces, tabs and a
  // carriage return around the value are dropped, and a value that is blank after that counts as
  // no version.
  const Case cases[] = {
      {"quillary.tap.version = \"5\"", "5"},
      {"  quillary.tap.version=\" 4.1\t\"\r", "4.1"},
      {"quillary.tap.version = 6 # raised with the fragment", "6"},
      {"quillary.tap.version\t=\t7", "7"},
      {"quillary.tap.versions = \"9\"\nquillary.tap.version = \"3\"", "3"},  // a longer key is another key
      {"quillary.tap.version = \"2\"\nquillary.tap.version = \"8\"", "2"},    // the first line decides
      {"# quillary.tap.version = \"5\"", std::nullopt},                         // a comment sets nothing
      {"quillary.tap.version = \"   \"", std::nullopt},
      {"quillary.tap.version = \"5", std::nullopt},                               // no closing quote
      {"quillary.tap.version =", std::nullopt},
      {"quillary.tap.version \"5\"", std::nullopt},
      {"node.name = \"QuillaryTap_UID\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TapInstaller::versionIn(c.text), c.want) << c.text;
  // The version is one case of a general lookup by key, which serves other properties of the
  // fragment in the same way.
  EXPECT_EQ(TapInstaller::propertyIn("node.name = \"QuillaryTap_UID\"\n", "node.name"), "QuillaryTap_UID");

  TempDir dir;
  makeFragment(dir / "a.conf", " 4\t");
  EXPECT_EQ(TapInstaller::fragmentVersion(dir / "a.conf"), "4");
  makeFragment(dir / "b.conf", std::nullopt);
  // No version line, no file and a folder in place of a file give the same empty answer, so a
  // caller can't tell them apart by this result.
  EXPECT_EQ(TapInstaller::fragmentVersion(dir / "b.conf"), std::nullopt);
  EXPECT_EQ(TapInstaller::fragmentVersion(dir / "none.conf"), std::nullopt);
  EXPECT_EQ(TapInstaller::fragmentVersion(dir.path()), std::nullopt);  // a folder is no fragment
  // A file longer than any fragment is not read, whatever it holds.
  std::ofstream(dir / "long.conf") << "quillary.tap.version = \"5\"\n" << std::string(TapInstaller::kMaxFragmentBytes, '#');
  EXPECT_EQ(TapInstaller::fragmentVersion(dir / "long.conf"), std::nullopt);
}

TEST(TapInstallerFacts, LocationsFollowTheSystemRootAndTheVariableNamesTheFragment) {
  TapSystemRoot root;
  EXPECT_EQ(TapInstaller::installedURL(), root.dir / "etc/pipewire/pipewire.conf.d/50-quillary-tap.conf");
  EXPECT_EQ(TapInstaller::stagingURL(), root.dir / "etc/pipewire/pipewire.conf.d/.50-quillary-tap.conf.installing");
  EXPECT_EQ(TapInstaller::legacyInstalledURLs(),
            (std::vector<std::filesystem::path>{root.dir / "usr/local/lib/quillary/QuillaryTap.driver",
                                                root.dir / "usr/local/lib/quillary/TarnwickTap.driver"}));
  EXPECT_FALSE(TapInstaller::anyInstalled());
  // The folder under the older name is enough by itself, with no fragment at the present place.
  std::filesystem::create_directories(TapInstaller::legacyInstalledURLs()[1]);
  EXPECT_TRUE(TapInstaller::anyInstalled());
  // It has to go again, or the facts read below would report an earlier install.
  std::filesystem::remove_all(TapInstaller::legacyInstalledURLs()[1]);

  makeFragment(TapInstaller::installedURL(), "1");
  EXPECT_TRUE(TapInstaller::anyInstalled());
  TempDir app;
  makeFragment(app / "quillary-tap.conf", "2");
  // The slash at the end is deliberate: the path that comes back must be the plain file name
  // without it.
  setenv("TWK_TAP_FRAGMENT", (app / "quillary-tap.conf/").c_str(), 1);
  ASSERT_FALSE(Paths::sourceRoot().empty()) << "a development build takes TWK_TAP_FRAGMENT";
  EXPECT_EQ(TapInstaller::bundledFragment(), app / "quillary-tap.conf");
  // The third argument says that the array is running, which is what turns the offer into a
  // request to stop it first.
  const Facts f = TapInstaller::facts("Quillary", "QuillaryTap_UID", true, Phase::idle());
  EXPECT_TRUE(f.installed);
  EXPECT_FALSE(f.legacyInstalled);
  EXPECT_EQ(f.installedVersion, "1");
  EXPECT_EQ(f.bundledVersion, "2");
  EXPECT_TRUE(f.hasBundled);
  // Version 1 on disk is older than the bundled 2, so the newer version is mentioned, but the text
  // ends with the sentence for a running array and not with the one about the password.
  EXPECT_EQ(TapInstaller::plan(f).detail, ownText("Quillary") + kNewer + kStop);

  // Another name, or a folder of the right name: not a fragment we install (the next candidates
  // take over).
  std::filesystem::rename(app / "quillary-tap.conf", app / "other.conf");
  setenv("TWK_TAP_FRAGMENT", (app / "other.conf").c_str(), 1);
  // Only inequality can be checked, because which copy is found next, if one is, depends on the
  // machine.
  EXPECT_NE(TapInstaller::bundledFragment(), app / "other.conf");
  std::filesystem::create_directories(app / "x" / "quillary-tap.conf");
  setenv("TWK_TAP_FRAGMENT", (app / "x" / "quillary-tap.conf").c_str(), 1);
  EXPECT_NE(TapInstaller::bundledFragment(), app / "x" / "quillary-tap.conf");
  unsetenv("TWK_TAP_FRAGMENT");
}

// A tap folder an earlier build installed (with the fragment inside, copied to /etc without a
// version) is older than any fragment: the plan offers the update until the install has removed
// the folder, then the versions decide again.
TEST(TapInstallerFacts, AnEarlierBuildsTapFolderIsReplacedOnce) {
  TapSystemRoot root;
  TempDir app;
  makeFragment(app / "quillary-tap.conf", "5");
  setenv("TWK_TAP_FRAGMENT", (app / "quillary-tap.conf").c_str(), 1);
  // Either folder name must lead to the same offer, so each goes through the full round from old
  // install to new.
  for (const auto& folder : TapInstaller::legacyInstalledURLs()) {
    makeFragment(folder / "Contents/Resources/quillary-tap.conf", std::nullopt);
    makeFragment(TapInstaller::installedURL(), std::nullopt);
    // The installed version is unknown here. By itself that offers no update, as the row "8
    // unreadable version" further down shows; it is the old folder that makes the plan offer one.
    Facts f = TapInstaller::facts("Quillary", "QuillaryTap_UID", false, Phase::idle());
    EXPECT_TRUE(f.legacyInstalled) << folder;
    EXPECT_EQ(f.installedVersion, std::nullopt);
    auto p = TapInstaller::plan(f);
    EXPECT_EQ(p.primary, Action::update) << folder;
    EXPECT_EQ(p.detail, ownText("Quillary") + kNewer + kAsk);

    // What the install leaves: the folder gone, the bundled fragment in its place.
    std::filesystem::remove_all(folder);
    // The fragment without a version is still in place, and copy_file would report an error on an
    // existing target without this option.
    std::filesystem::copy_file(app / "quillary-tap.conf", TapInstaller::installedURL(),
                               std::filesystem::copy_options::overwrite_existing);
    // Facts are a snapshot, so they have to be read again after the files have changed.
    f = TapInstaller::facts("Quillary", "QuillaryTap_UID", false, Phase::idle());
    EXPECT_FALSE(f.legacyInstalled);
    EXPECT_EQ(f.installedVersion, "5");
    p = TapInstaller::plan(f);
    EXPECT_EQ(p.primary, std::nullopt) << folder;
    EXPECT_EQ(p.detail, ownText("Quillary"));
  }
  unsetenv("TWK_TAP_FRAGMENT");
}

// A packaged build's tap is the package's file: where it is, no row offers an install or update
// (which would write a second copy through pkexec), whatever a copy under /usr/local says.
TEST(TapInstallerPlan, APackagedTapIsNeverInstalledThroughPkexec) {
  TapSystemRoot root;
  EXPECT_EQ(TapInstaller::packagedFragmentURL(), root.dir / "usr/share/pipewire/pipewire.conf.d/50-quillary-tap.conf");
  // Version 1 installed and 2 bundled is the very state that offers an update. It stays so through
  // the whole test, so an offer that is missing later can only be due to the package's file.
  makeFragment(TapInstaller::installedURL(), "1");
  TempDir app;
  makeFragment(app / "quillary-tap.conf", "2");
  setenv("TWK_TAP_FRAGMENT", (app / "quillary-tap.conf").c_str(), 1);
  // A build from source keeps the Setup path: the newer bundled copy is offered.
  EXPECT_FALSE(TapInstaller::facts("Quillary", "QuillaryTap_UID", false, Phase::idle()).packaged);
  EXPECT_EQ(TapInstaller::plan(TapInstaller::facts("Quillary", "QuillaryTap_UID", false, Phase::idle())).primary,
            Action::update);

  // The presence of this file is what counts: it carries no version, and the facts still report a
  // packaged tap.
  std::filesystem::create_directories(TapInstaller::packagedFragmentURL().parent_path());
  std::ofstream(TapInstaller::packagedFragmentURL()) << "context.objects = []\n";
  const std::string hidden =
      "The tap came with the quillary package; the audio system shows it from its next start. Log out and back in "
      "(or run systemctl --user restart pipewire), then press Re-check.";
  struct Case {
    std::optional<std::string> name, uid;
    Phase phase;
    bool done;
    std::string detail;
    std::vector<Action> secondary;
  };
  // A visible tap counts as done, our own or a foreign one. When none is visible, the text
  // explains how to get the packaged one shown, and re-checking is the one thing offered. A note
  // about an earlier failure goes in front of that text and does not bring the install button
  // back.
  const Case cases[] = {
      {"Quillary", "QuillaryTap_UID", Phase::idle(), true, ownText("Quillary"), {}},
      {"BlackHole", "bh", Phase::idle(), true, "Using BlackHole. The array can hear what your computer plays.", {}},
      {std::nullopt, std::nullopt, Phase::idle(), false, hidden, {Action::recheck}},
      {std::nullopt, std::nullopt, Phase::failed(Failure::cancelled()), false,
       "Not installed: the password dialog was closed. Nothing changed. " + hidden, {Action::recheck}},
  };
  for (const auto& c : cases) {
    const Facts f = TapInstaller::facts(c.name, c.uid, false, c.phase);
    EXPECT_TRUE(f.packaged);
    const auto p = TapInstaller::plan(f);
    // No button here, although the copy on disk is older than the bundled one.
    EXPECT_EQ(p.primary, std::nullopt) << c.detail;
    EXPECT_EQ(p.done, c.done) << c.detail;
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_EQ(p.secondary, c.secondary) << c.detail;
  }
  // The package's fragment, under its installed name, is a copy the program can carry.
  setenv("TWK_TAP_FRAGMENT", TapInstaller::packagedFragmentURL().c_str(), 1);
  // The name and the file type are what make a fragment acceptable, so the package's own file
  // passes even though it has no version.
  EXPECT_EQ(TapInstaller::bundledFragment(), TapInstaller::packagedFragmentURL());
  unsetenv("TWK_TAP_FRAGMENT");
}

TEST(TapInstallerPlan, RowsInOrder) {
  struct Case {
    // Printed when a check fails, to tell which row it was.
    const char* what;
    Facts facts;
    bool done;
    std::string detail;
    std::optional<Action> primary;
    std::vector<Action> secondary;
  };
  // Puts the flags a row nearly always sets first and gives the versions and the phase defaults.
  // The order differs from that of Facts, where the two versions come before the bundled and live
  // flags. Fields not listed in the braces, such as packaged, keep their defaults.
  auto facts = [](std::optional<std::string> name, std::optional<std::string> uid, bool installed, bool bundled,
                  bool live, std::optional<std::string> iv = std::nullopt, std::optional<std::string> bv = std::nullopt,
                  Phase phase = Phase::idle()) {
    return Facts{std::move(name), std::move(uid), installed, std::move(iv), std::move(bv), bundled, live, phase};
  };
  const std::string cancelled = "Not installed: the password dialog was closed. Nothing changed.";
  // An install or update button needs both a bundled copy and an array that is not running. While
  // it runs, the same situation ends with the request to stop it and has no button, as rows 5 and
  // 6 show for a foreign tap. Row 5 also leaves out the note about the cancelled dialog, which row
  // 6 puts first. A foreign tap with our own already installed, row 7, offers nothing.
  const Case cases[] = {
      {"1", facts(std::nullopt, std::nullopt, false, false, false), false,
       "This build carries no system-audio tap driver. Ship tools/tap/quillary-tap.conf with it again, then press "
     "Re-check.",
       std::nullopt, {Action::recheck}},
      {"2", facts(std::nullopt, std::nullopt, false, true, true), false, kStop, std::nullopt, {Action::recheck}},
      {"3", facts(std::nullopt, std::nullopt, true, true, false), false,
       "The tap is installed, but the system is not showing it. Installing it again restarts the audio system. " + kAsk,
       Action::install, {Action::recheck}},
      {"4 after a cancel", facts(std::nullopt, std::nullopt, false, true, false, {}, {}, Phase::failed(Failure::cancelled())),
       false, cancelled + " " + kAbsent, Action::install, {Action::recheck}},
      {"4 dry run", facts(std::nullopt, std::nullopt, false, true, false, {}, {}, Phase::dryRun()), false,
       "Dry run: nothing was installed. The commands were printed instead. " + kAbsent, Action::install, {Action::recheck}},
      {"5 drops the note", facts("BlackHole", "bh", false, true, true, {}, {}, Phase::failed(Failure::cancelled())), true,
       "Using BlackHole. The array can hear what your computer plays." + kOffer + kStop, std::nullopt, {}},
      {"6", facts("BlackHole", "bh", false, true, false, {}, {}, Phase::failed(Failure::cancelled())), true,
       cancelled + " Using BlackHole. The array can hear what your computer plays." + kOffer + kAsk, Action::install, {}},
      {"7", facts("BlackHole", "bh", true, true, false), true, "Using BlackHole. The array can hear what your "
                                                               "computer plays.",
       std::nullopt, {}},
      {"7 an empty name is a visible tap", facts("", std::nullopt, true, true, false), true,
       "Using . The array can hear what your computer plays.", std::nullopt, {}},
      {"8 unreadable version", facts("Quillary", "QuillaryTap_UID", true, true, false, std::nullopt, "9"), true,
       ownText("Quillary"), std::nullopt, {}},
      {"9", facts("Quillary", "QuillaryTap_UID", true, true, true, "1", "2"), true,
       ownText("Quillary") + kNewer + kStop, std::nullopt, {}},
      {"10 Tarnwick while ours is missing", facts("Tarnwick", std::nullopt, false, true, false), true,
       ownText("Tarnwick") + kNewer + kAsk, Action::update, {}},
      // Our tap is visible without this app's copy on disk: it is not said to be installed or older.
      {"11 ours shown, not installed here", facts("Quillary", "QuillaryTap_UID", false, true, false), true,
       kNotHere + kAsk, Action::install, {}},
      {"11 live", facts("Quillary", "QuillaryTap_UID", false, true, true), true, kNotHere + kStop, std::nullopt, {}},
      {"8 Tarnwick without a copy", facts("Tarnwick", std::nullopt, false, false, false), true, ownText("Tarnwick"),
       std::nullopt, {}},
  };
  // title and busy are the same for every row: the table uses only the idle, failed and dry-run
  // phases, and none of these is busy.
  for (const auto& c : cases) {
    const auto p = TapInstaller::plan(c.facts);
    EXPECT_EQ(p.title, "System-audio tap");
    EXPECT_EQ(p.done, c.done) << c.what;
    EXPECT_EQ(p.detail, c.detail) << c.what;
    EXPECT_EQ(p.primary, c.primary) << c.what;
    EXPECT_EQ(p.secondary, c.secondary) << c.what;
    EXPECT_FALSE(p.busy) << c.what;
  }
  // The same facts in the idle phase would offer the install; while it runs, the text names the
  // password dialog instead.
  const auto installing = TapInstaller::plan(facts(std::nullopt, std::nullopt, false, true, false, {}, {}, Phase::installing()));
  EXPECT_TRUE(installing.busy);
  EXPECT_EQ(installing.detail, "Installing. Enter an administrator\u2019s password in the system\u2019s password "
                               "dialog.");
  // The tap is visible and installed here, yet the step is not done: the waiting phase outweighs
  // the facts until the restart is over.
  const auto waiting = TapInstaller::plan(facts("Quillary", std::nullopt, true, true, false, {}, {}, Phase::waiting()));
  EXPECT_TRUE(waiting.busy);
  EXPECT_FALSE(waiting.done);
  EXPECT_EQ(waiting.detail, "Installed. Waiting for the audio system to restart\u2026");
  EXPECT_EQ(TapInstaller::label(Action::install), "Install the system-audio tap");
  EXPECT_EQ(TapInstaller::label(Action::update), "Update the tap");
  EXPECT_EQ(TapInstaller::label(Action::recheck), "Re-check");
}

TEST(TapInstallerPlan, FailureSentences) {
  // The reason is trimmed before it is put into the sentence. One made only of white space counts
  // as none and gives the shorter sentence.
  EXPECT_EQ(TapInstaller::failureSentence(Failure::script(" disk full\n")), "The install did not finish: disk full Try again.");
  EXPECT_EQ(TapInstaller::failureSentence(Failure::script("\t\r\n")), "The install did not finish. Try again.");
  EXPECT_EQ(TapInstaller::failureSentence(Failure::timedOut()),
            "The tap was copied, but the system did not show it within 10 seconds. Restart the computer and press "
            "Re-check.");
  // The same failure reads differently for each operation: a removal has no "Try again." at its
  // end, and a cancel names what was not done.
  EXPECT_EQ(TapInstaller::removeFailureSentence(Failure::script("busy")), "The removal did not finish: busy");
  EXPECT_EQ(TapInstaller::removeFailureSentence(Failure::script("")), "The removal did not finish.");
  EXPECT_EQ(TapInstaller::removeFailureSentence(Failure::cancelled()),
            "Not removed: the password dialog was closed. Nothing changed.");
  EXPECT_EQ(TapInstaller::airPlayResetFailureSentence(Failure::script(" x ")), "The reset did not finish: x");
  // A timeout brings no text of its own, so the reset reports it with the same short sentence as a
  // failure without a reason.
  EXPECT_EQ(TapInstaller::airPlayResetFailureSentence(Failure::timedOut()), "The reset did not finish.");
  EXPECT_EQ(TapInstaller::airPlayResetFailureSentence(Failure::cancelled()),
            "Not reset: the password dialog was closed. Nothing changed.");
}
