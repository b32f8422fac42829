// The move-to-Applications offer: the place table, the decision flow and every alert over a
// fake host, and the real host of this system, which never offers anything.
#include "appservices/Relocation.hpp"

#include <gtest/gtest.h>

#include <set>

#include "model/SnapshotMode.hpp"

namespace {

using Relocation::Place;

TEST(Relocation, PlaceTable) {
  const std::string home = "/Users/ana";
  const std::vector<std::pair<std::string, std::optional<Place>>> table = {
      {"/Volumes/Quillary/Quillary", std::nullopt},
      {"/Volumes/Quillary/Quillary.app/Contents", std::nullopt},
      {"/Volumes/Quillary/Quillary.app/", Place::diskImage},
      {"/Volumes/Quillary/Quillary.app", Place::diskImage},
      {"/Applications/Quillary.app", std::nullopt},
      {"/Users/ana/Applications/Quillary.app", std::nullopt},
      {"/private/var/folders/x/AppTranslocation/1234/d/Quillary.app", Place::translocated},
      {"/Users/ana/Downloads/Quillary.app", Place::downloads},
      {"/Users/bob/Downloads/Quillary.app", std::nullopt},
      {"/opt/Quillary.app", std::nullopt},
  };
  for (const auto& [path, expected] : table) EXPECT_EQ(Relocation::place(path, home), expected) << path;
}

struct FakeHost : RelocationHost {
  std::string bundle = "/Users/ana/Downloads/Quillary.app";
  bool isDeclined = false;
  std::vector<Alert> alerts;
  std::vector<int> answers;  // in order; then the first button
  std::vector<std::string> calls;
  std::set<std::string> existing;
  std::optional<std::string> trashFailure, copyFailure, moveFailure, original;
  bool canStart = true;
  bool terminated = false;

  std::string bundlePath() override { return bundle; }
  std::string homePath() override { return "/Users/ana"; }
  bool declined() override { return isDeclined; }
  void setDeclined(bool v) override { isDeclined = v; }
  int showAlert(const Alert& alert) override {
    alerts.push_back(alert);
    if (answers.empty()) return 0;
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  void activateApplication() override { calls.push_back("activate"); }
  bool existsAt(const std::string& path) override { return existing.count(path) > 0; }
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
  bool startProcess(const std::vector<std::string>& argv) override {
    std::string line = "start";
    for (const auto& a : argv) line += " [" + a + "]";
    calls.push_back(line);
    return canStart;
  }
  void terminate() override { terminated = true; }
  std::optional<std::string> translocationOriginal(const std::string&) override { return original; }
};

const std::string reopen = "start [/bin/sh] [-c] [sleep 1; /usr/bin/open \"$0\"] [/Applications/Quillary.app]";

TEST(Relocation, SnapshotModeAndDeclinedOfferNothing) {
  FakeHost host;
  SnapshotMode::enabled = true;
  EXPECT_FALSE(Relocation::offerIfNeeded(host));
  SnapshotMode::enabled = false;
  host.isDeclined = true;
  EXPECT_FALSE(Relocation::offerIfNeeded(host));
  EXPECT_TRUE(host.alerts.empty());
}

TEST(Relocation, NotNowDeclinesForGood) {
  FakeHost host;
  host.answers = {1};
  EXPECT_FALSE(Relocation::offerIfNeeded(host));
  EXPECT_TRUE(host.isDeclined);
  ASSERT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.alerts[0],
            (Alert{"Move Quillary to Applications?",
                   "Quillary is running from your Downloads folder. In Applications it keeps working, and Setup can "
                   "install its audio driver from a fixed place. The app reopens from there.",
                   {{"Move to Applications", AlertButton::Role::defaultAction},
                    {"Not Now", AlertButton::Role::cancel}}}));
}

TEST(Relocation, FromADiskImageTheBundleIsCopiedFromDownloadsMoved) {
  FakeHost image;
  image.bundle = "/Volumes/Quillary/Quillary.app";
  EXPECT_TRUE(Relocation::offerIfNeeded(image));
  EXPECT_EQ(image.alerts[0].informative.rfind("Quillary is running from the disk image, so it stops working when the "
                                              "disk image is ejected. In Applications",
                                              0),
            0u);
  EXPECT_EQ(image.calls, (std::vector<std::string>{"activate",
                                                   "copy /Volumes/Quillary/Quillary.app -> /Applications/Quillary.app/",
                                                   reopen}));
  EXPECT_TRUE(image.terminated);
  EXPECT_EQ(image.alerts.size(), 1u);

  FakeHost downloads;
  downloads.existing = {"/Applications/Quillary.app/"};
  EXPECT_TRUE(Relocation::offerIfNeeded(downloads));
  EXPECT_EQ(downloads.calls,
            (std::vector<std::string>{"activate", "trash /Applications/Quillary.app/",
                                      "move /Users/ana/Downloads/Quillary.app -> /Applications/Quillary.app/", reopen}));
  EXPECT_FALSE(downloads.isDeclined);
}

TEST(Relocation, FailuresAreShownAndDoNotDecline) {
  const std::string advice = " In the file manager, drag Quillary into Applications, then open it from there.";
  FakeHost trash;
  trash.existing = {"/Applications/Quillary.app/"};
  trash.trashFailure = "busy";
  EXPECT_FALSE(Relocation::offerIfNeeded(trash));
  EXPECT_EQ(trash.alerts.back(),
            (Alert{"Couldn\u2019t move Quillary",
                   "An older copy in Applications couldn\u2019t be moved to the Trash." + advice,
                   {AlertButton::ok()}}));
  EXPECT_FALSE(trash.isDeclined);

  FakeHost translocated;
  translocated.bundle = "/private/var/folders/x/AppTranslocation/1/d/Quillary.app";
  EXPECT_FALSE(Relocation::offerIfNeeded(translocated));
  EXPECT_EQ(translocated.alerts.back().informative,
            "The system didn\u2019t say where the app was opened from." + advice);

  FakeHost moving;
  moving.moveFailure = "The disk is full.";
  EXPECT_FALSE(Relocation::offerIfNeeded(moving));
  EXPECT_EQ(moving.alerts.back().informative, "The system said: The disk is full." + advice);

  FakeHost reopening;
  reopening.canStart = false;
  EXPECT_FALSE(Relocation::offerIfNeeded(reopening));
  EXPECT_EQ(reopening.alerts.back(),
            (Alert{"Quillary is in Applications",
                   "It couldn\u2019t reopen by itself: quit this copy and open Quillary from Applications.",
                   {AlertButton::ok()}}));
  EXPECT_FALSE(reopening.terminated);
}

TEST(Relocation, TranslocatedBundleMovesItsOriginal) {
  FakeHost host;
  host.bundle = "/private/var/folders/x/AppTranslocation/1/d/Quillary.app";
  host.original = "/Users/ana/Downloads/Quillary.app";
  EXPECT_TRUE(Relocation::offerIfNeeded(host));
  EXPECT_EQ(host.calls[1], "move /Users/ana/Downloads/Quillary.app -> /Applications/Quillary.app/");
}

TEST(Relocation, SameSourceAndDestinationShowsNothing) {
  FakeHost host;
  host.bundle = "/private/var/folders/x/AppTranslocation/1/d/Quillary.app";
  host.original = "/Applications/Quillary.app/";
  EXPECT_TRUE(Relocation::offerIfNeeded(host));
  EXPECT_EQ(host.alerts.size(), 1u);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"activate"}));
  EXPECT_FALSE(host.terminated);
}

TEST(Relocation, ReopenCommandIsFixedText) {
  EXPECT_EQ(std::string(Relocation::kReopenCommand).size(), 27u);
}

struct RecordingPresenter : AlertPresenter {
  int shown = 0;
  int present(const Alert&) override { return ++shown, 0; }
  void activateApplication() override {}
};

TEST(Relocation, RealHostOffersNothing) {
  auto presenter = std::make_shared<RecordingPresenter>();
  AlertPresenter::setShared(presenter);
  EXPECT_FALSE(Relocation::offerIfNeeded());
  EXPECT_EQ(presenter->shown, 0);
  AlertPresenter::setShared(nullptr);
}

}  // namespace
