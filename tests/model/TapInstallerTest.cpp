#include "model/TapInstaller.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "model/TapSystemRoot.hpp"
#include "platform/Paths.hpp"
#include "platform/PropertyList.hpp"
#include "support/TempDir.hpp"

TEST(TapInstallerCurrent, OnlyTheCurrentUidOrWithoutUidTheCurrentNameIsCurrent) {
  using std::nullopt;
  struct Case {
    std::optional<std::string> name, uid;
    bool current;
  };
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

const std::string kAsk = TapInstaller::restartSentence;
const std::string kStop = TapInstaller::liveSentence;
const std::string kAbsent =
    "Not installed. The tap lets the array hear what your computer plays. The system will ask for an "
    "administrator\u2019s password. The audio service then restarts three times over about five seconds: sound stops "
    "meanwhile, and a player or AirPlay speaker that was playing may need starting again.";
const std::string kOffer =
    " Quillary\u2019s own tap adds the lip-sync timing and the Atmos layout; installing it switches the array to it. ";
const std::string kNewer = " A newer version came with this app. ";
const std::string kNotHere =
    "The system lists \u201cQuillary\u201d in Sound settings and the array can hear what your computer plays, but "
    "this app did not install it: its copy is not in /usr/local/lib/quillary. Installing puts it there. ";
std::string ownText(const std::string& name) {
  return "Installed. The system lists it as \u201c" + name + "\u201d in Sound settings; the array can hear what your "
                                                             "computer plays.";
}

// A bundle folder with an executable and a property list holding that CFBundleVersion.
void makeBundle(const std::filesystem::path& bundle, const nlohmann::json& version) {
  std::filesystem::create_directories(bundle / "Contents/MacOS");
  std::ofstream(bundle / "Contents/MacOS/QuillaryTap") << "#!/bin/sh\n";
  std::filesystem::permissions(bundle / "Contents/MacOS/QuillaryTap", std::filesystem::perms::owner_all);
  nlohmann::json info = {{"CFBundleIdentifier", "com.quillary.tap"}};
  if (!version.is_null()) info["CFBundleVersion"] = version;
  ASSERT_TRUE(PropertyList::writeXML(bundle / "Contents/Info.plist", info));
}

}  // namespace

TEST(TapInstallerVersions, ComparesNumberByNumber) {
  struct Case {
    const char *a, *b;
    Order want;
  };
  const Case cases[] = {
      {"1.10", "1.9", Order::descending}, {"1", "1.0", Order::same},      {"1", "1.0.1", Order::ascending},
      {" 3 ", "3", Order::same},          {"2", "1", Order::descending},  {"1.a", "1.0", Order::same},
      {"1..2", "1.0.2", Order::same},     {"", "0", Order::same},         {"-1", "0", Order::ascending},
      {"+2", "2", Order::same},           {"99999999999999999999", "0", Order::same},
      {"\t4\t.1", "4.1", Order::same},    {"1.2x", "1", Order::same},
  };
  for (const auto& c : cases) EXPECT_EQ(TapInstaller::compareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(TapInstallerVersions, BundleVersionIsTrimmedTextOnly) {
  TempDir dir;
  struct Case {
    nlohmann::json value;
    std::optional<std::string> want;
  };
  const Case cases[] = {{" 4\t", "4"}, {"   ", std::nullopt}, {5, std::nullopt}, {nullptr, std::nullopt}, {"2.1\n", "2.1\n"}};
  int n = 0;
  for (const auto& c : cases) {
    const auto bundle = dir / ("b" + std::to_string(++n)) / "QuillaryTap.driver";
    makeBundle(bundle, c.value);
    EXPECT_EQ(TapInstaller::bundleVersion(bundle), c.want) << c.value.dump();
  }
  EXPECT_EQ(TapInstaller::bundleVersion(dir / "none"), std::nullopt);
}

TEST(TapInstallerFacts, LocationsFollowTheSystemRootAndTheVariableNamesTheBundle) {
  TapSystemRoot root;
  EXPECT_EQ(TapInstaller::installedURL(), root.dir / "usr/local/lib/quillary/QuillaryTap.driver");
  EXPECT_EQ(TapInstaller::fragmentURL(), root.dir / "etc/pipewire/pipewire.conf.d/50-quillary-tap.conf");
  EXPECT_FALSE(TapInstaller::anyInstalled());
  std::filesystem::create_directories(TapInstaller::legacyInstalledURLs()[0]);
  EXPECT_TRUE(TapInstaller::anyInstalled());

  makeBundle(TapInstaller::installedURL(), "1");
  TempDir app;
  makeBundle(app / "QuillaryTap.driver", "2");
  setenv("TWK_TAP_DRIVER", (app / "QuillaryTap.driver/").c_str(), 1);
  ASSERT_FALSE(Paths::sourceRoot().empty()) << "a development build takes TWK_TAP_DRIVER";
  EXPECT_EQ(TapInstaller::bundledDriver(), app / "QuillaryTap.driver");
  const Facts f = TapInstaller::facts("Quillary", "QuillaryTap_UID", true, Phase::idle());
  EXPECT_TRUE(f.installed);
  EXPECT_EQ(f.installedVersion, "1");
  EXPECT_EQ(f.bundledVersion, "2");
  EXPECT_TRUE(f.hasBundled);
  EXPECT_EQ(TapInstaller::plan(f).detail, ownText("Quillary") + kNewer + kStop);

  // Another name, or no executable: not a bundle we install (the next candidates take over).
  std::filesystem::rename(app / "QuillaryTap.driver", app / "Other.driver");
  setenv("TWK_TAP_DRIVER", (app / "Other.driver").c_str(), 1);
  EXPECT_NE(TapInstaller::bundledDriver(), app / "Other.driver");
  unsetenv("TWK_TAP_DRIVER");
}

// A packaged build's tap is the package's file: where it is, no row offers an install or update
// (which would write a second copy through pkexec), whatever a copy under /usr/local says.
TEST(TapInstallerPlan, APackagedTapIsNeverInstalledThroughPkexec) {
  TapSystemRoot root;
  EXPECT_EQ(TapInstaller::packagedFragmentURL(), root.dir / "usr/share/pipewire/pipewire.conf.d/50-quillary-tap.conf");
  makeBundle(TapInstaller::installedURL(), "1");
  TempDir app;
  makeBundle(app / "QuillaryTap.driver", "2");
  setenv("TWK_TAP_DRIVER", (app / "QuillaryTap.driver").c_str(), 1);
  // A build from source keeps the Setup path: the newer bundled copy is offered.
  EXPECT_FALSE(TapInstaller::facts("Quillary", "QuillaryTap_UID", false, Phase::idle()).packaged);
  EXPECT_EQ(TapInstaller::plan(TapInstaller::facts("Quillary", "QuillaryTap_UID", false, Phase::idle())).primary,
            Action::update);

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
    EXPECT_EQ(p.primary, std::nullopt) << c.detail;
    EXPECT_EQ(p.done, c.done) << c.detail;
    EXPECT_EQ(p.detail, c.detail);
    EXPECT_EQ(p.secondary, c.secondary) << c.detail;
  }
  unsetenv("TWK_TAP_DRIVER");
}

TEST(TapInstallerPlan, RowsInOrder) {
  struct Case {
    const char* what;
    Facts facts;
    bool done;
    std::string detail;
    std::optional<Action> primary;
    std::vector<Action> secondary;
  };
  auto facts = [](std::optional<std::string> name, std::optional<std::string> uid, bool installed, bool bundled,
                  bool live, std::optional<std::string> iv = std::nullopt, std::optional<std::string> bv = std::nullopt,
                  Phase phase = Phase::idle()) {
    return Facts{std::move(name), std::move(uid), installed, std::move(iv), std::move(bv), bundled, live, phase};
  };
  const std::string cancelled = "Not installed: the password dialog was closed. Nothing changed.";
  const Case cases[] = {
      {"1", facts(std::nullopt, std::nullopt, false, false, false), false,
       "This build carries no system-audio tap driver. Build it (tools/tap/build.sh) and ship again, then press Re-check.",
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
  for (const auto& c : cases) {
    const auto p = TapInstaller::plan(c.facts);
    EXPECT_EQ(p.title, "System-audio tap");
    EXPECT_EQ(p.done, c.done) << c.what;
    EXPECT_EQ(p.detail, c.detail) << c.what;
    EXPECT_EQ(p.primary, c.primary) << c.what;
    EXPECT_EQ(p.secondary, c.secondary) << c.what;
    EXPECT_FALSE(p.busy) << c.what;
  }
  const auto installing = TapInstaller::plan(facts(std::nullopt, std::nullopt, false, true, false, {}, {}, Phase::installing()));
  EXPECT_TRUE(installing.busy);
  EXPECT_EQ(installing.detail, "Installing. Enter an administrator\u2019s password in the system\u2019s password "
                               "dialog.");
  const auto waiting = TapInstaller::plan(facts("Quillary", std::nullopt, true, true, false, {}, {}, Phase::waiting()));
  EXPECT_TRUE(waiting.busy);
  EXPECT_FALSE(waiting.done);
  EXPECT_EQ(waiting.detail, "Installed. Waiting for the audio system to restart\u2026");
  EXPECT_EQ(TapInstaller::label(Action::install), "Install the system-audio tap");
  EXPECT_EQ(TapInstaller::label(Action::update), "Update the tap");
  EXPECT_EQ(TapInstaller::label(Action::recheck), "Re-check");
}

TEST(TapInstallerPlan, FailureSentences) {
  EXPECT_EQ(TapInstaller::failureSentence(Failure::script(" disk full\n")), "The install did not finish: disk full Try again.");
  EXPECT_EQ(TapInstaller::failureSentence(Failure::script("\t\r\n")), "The install did not finish. Try again.");
  EXPECT_EQ(TapInstaller::failureSentence(Failure::timedOut()),
            "The tap was copied, but the system did not show it within 10 seconds. Restart the computer and press "
            "Re-check.");
  EXPECT_EQ(TapInstaller::removeFailureSentence(Failure::script("busy")), "The removal did not finish: busy");
  EXPECT_EQ(TapInstaller::removeFailureSentence(Failure::script("")), "The removal did not finish.");
  EXPECT_EQ(TapInstaller::removeFailureSentence(Failure::cancelled()),
            "Not removed: the password dialog was closed. Nothing changed.");
  EXPECT_EQ(TapInstaller::airPlayResetFailureSentence(Failure::script(" x ")), "The reset did not finish: x");
  EXPECT_EQ(TapInstaller::airPlayResetFailureSentence(Failure::timedOut()), "The reset did not finish.");
  EXPECT_EQ(TapInstaller::airPlayResetFailureSentence(Failure::cancelled()),
            "Not reset: the password dialog was closed. Nothing changed.");
}
