// The harness checks put every process-wide seam back, their temporary folders are their own,
// and the node-list, negotiation and signing checks pass on the landed node code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "diagnostics/harness/app/HarnessChecksCompanion.hpp"
#include "diagnostics/harness/nodes/HarnessChecksDeliveryHoles.hpp"
#include "diagnostics/harness/nodes/HarnessChecksGrades.hpp"
#include "diagnostics/harness/nodes/HarnessChecksLinkAdmission.hpp"
#include "diagnostics/harness/nodes/HarnessChecksNodeHello.hpp"
#include "diagnostics/harness/nodes/HarnessChecksNodeList.hpp"
#include "diagnostics/harness/nodes/HarnessChecksSigning.hpp"
#include "diagnostics/harness/nodes/HarnessChecksSlotMap.hpp"
#include "diagnostics/harness/nodes/HarnessChecksZoneEntry.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/link/TierBook.hpp"
#include "support/ScopedEnv.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a private folder for one test.
class PrivateTmp {
 public:
  const fs::path& path() const { return dir_.path(); }

 private:
  // Declaration order matters: the folder must exist before the variable below takes its path.
  // Destruction runs the other way, so TMPDIR stops pointing at the folder before the folder
  // object goes.
  TempDir dir_{"harness-tmp"};
  ScopedEnv tmpdir_{"TMPDIR", dir_.path().string()};
};

// The process-named folders end in this id, so the tests can work out a folder's name beforehand
// and plant something there.
const std::string kPid = std::to_string(::getpid());

}  // namespace

TEST(HarnessSeams, NodeListNegotiationAndSigningPassWithTheirDetails) {
  const auto h27 = HarnessChecks::nodeList();
  EXPECT_TRUE(h27.pass);
  // The whole text is compared, not just the verdict, so a part that is dropped, renamed or no
  // longer "ok" shows up by name.
  EXPECT_EQ(h27.detail,
            "default ok, malformed\u2192default ok, list/host law ok, playing order ok, registry ok, "
            "empty = no list ok");
  const auto h28 = HarnessChecks::portNegotiation();
  EXPECT_TRUE(h28.pass);
  EXPECT_EQ(h28.detail, "port ok, lookup ok, negotiate ok, lane trim ok");
  const auto h31 = HarnessChecks::signing();
  EXPECT_TRUE(h31.pass);
  EXPECT_EQ(h31.detail,
            "C vector ok (tag e6f9c5da26cccce3), sign/verify ok, TIMS ok, key law ok (cap 64), "
            "STAT auth/clamp ok, hook ok, refusal watch ok");
}

// Fills the seams with recognisable values before the checks run. Starting from empty seams would
// not tell a check that restores the earlier value from one that merely clears it.
TEST(HarnessSeams, ChecksLeaveSentinelsInEverySeamTheyTouch) {
  const std::vector<NetNode::Entry> listSentinel = {NetNode::Entry("net:sentinel", "10.9.9.9", "S")};
  const std::map<std::string, NetNode::KeyBytes> keySentinel = {{"net:sentinel", NetNode::KeyBytes(32, 0x11)}};
  {
    // The guards live in this inner block, so that the expectations after it see the state once
    // they have all been released.
    HostsStoreSeam store("[{\"uid\": \"net:stored\", \"host_or_ip\": \"10.1.1.1\"}]");
    HostsOverrideSeam list(listSentinel);
    KeyOverrideSeam keys(keySentinel);
    KeysDirSeam keysDir;
    EXPECT_TRUE(HarnessChecks::nodeList().pass);
    EXPECT_TRUE(HarnessChecks::portNegotiation().pass);
    EXPECT_TRUE(HarnessChecks::signing().pass);
    EXPECT_EQ(NetNode::hostsOverride(), listSentinel);
    EXPECT_EQ(NetNode::keyOverride(), keySentinel);
    EXPECT_EQ(NetNode::keysDirOverride(), keysDir.kept());
    // Two different questions: the first asks whether the sentinel store's text is unchanged, the
    // second whether that store is still the one installed. A check that left its own store behind
    // would pass the first and could fail the second.
    EXPECT_EQ(store.text(), "[{\"uid\": \"net:stored\", \"host_or_ip\": \"10.1.1.1\"}]");
    EXPECT_EQ(NetNode::currentHostsStore().read(), store.text());
  }
  // With the guards gone the overrides must be unset again, not left at the sentinels.
  EXPECT_EQ(NetNode::hostsOverride(), std::nullopt);
  EXPECT_EQ(NetNode::keyOverride(), std::nullopt);
}

// The exception leaves the block while six guards are alive, and stack unwinding runs their
// destructors before the handler is entered. The expectations therefore see what a check that
// throws half-way would leave for the next one.
TEST(HarnessSeams, GuardsRestoreWhenACheckThrows) {
  try {
    HostsStoreSeam store("[]");
    HostsOverrideSeam list(std::vector<NetNode::Entry>{NetNode::Entry("net:x", "10.0.0.1", "X")});
    KeyOverrideSeam keys(std::map<std::string, NetNode::KeyBytes>{});
    HostUplinkSeam uplink(std::string("Wi-Fi"));
    WifiJitterSeam jitter(90);
    LinkBudgetSeam budget(12.5);
    throw std::runtime_error("check failed");
  } catch (const std::runtime_error&) {
  }
  // Unset is the state before the guards, so an override still holding a value means its guard did
  // not restore it.
  EXPECT_EQ(NetNode::hostsOverride(), std::nullopt);
  EXPECT_EQ(NetNode::keyOverride(), std::nullopt);
  EXPECT_EQ(NetNode::hostUplinkOverride(), std::nullopt);
  EXPECT_EQ(NetNode::wifiJitterOverride(), std::nullopt);
  EXPECT_EQ(NetNode::linkBudgetOverride(), std::nullopt);
  // The standard store is back: it reads the settings, where nothing is stored.
  EXPECT_EQ(NetNode::currentHostsStore().read(), std::nullopt);
}

TEST(HarnessSeams, ProcessNamedFolderIsMadeOwnerOnlyAndRemovedAfterTheCheck) {
  PrivateTmp tmp;
  fs::path made;
  {
    // The folder lasts as long as this object; the inner block ends it so that the removal can be
    // tested.
    auto folder = HarnessTempFolder::processNamed("twk-h38-");
    ASSERT_TRUE(folder.ready()) << folder.refusal();
    made = folder.path();
    EXPECT_EQ(made, tmp.path() / ("twk-h38-" + kPid));
    // lstat describes the entry itself and does not follow a link. The mask drops the file type
    // bits and leaves the permissions, where 0700 means the owner alone may read, write and enter.
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file inside makes the removal prove more: deleting only an empty folder would fail here.
    // The unnamed stream closes at the end of the statement, before the folder goes.
    std::ofstream(made / "events.log") << "x";
  }
  EXPECT_FALSE(fs::exists(made));
}

// Puts something else under the expected name and asks for three things: the folder object reports
// not ready, its refusal names the path, and the planted entry outlives the object. The last
// matters because the destructor normally removes the folder.
TEST(HarnessSeams, ProcessNamedFolderRefusesWhatIsNotOurs) {
  PrivateTmp tmp;
  const fs::path path = tmp.path() / ("twk-h33-" + kPid);
  const fs::path target = tmp.path() / "elsewhere";
  fs::create_directory(target);

  struct Plant {
    const char* what;
    void (*make)(const fs::path& path, const fs::path& target);
  };
  // The link leads to a real folder, so a test that followed links would accept it. The lambdas
  // capture nothing, which lets them convert to the plain function pointer in Plant.
  const Plant plants[] = {
      {"a link to a folder", [](const fs::path& p, const fs::path& t) { fs::create_directory_symlink(t, p); }},
      {"a file", [](const fs::path& p, const fs::path&) { std::ofstream(p) << "x"; }},
  };
  for (const Plant& plant : plants) {
    plant.make(path, target);
    {
      // The object must be destroyed before the next expectations, since a wrong removal would
      // happen in its destructor.
      auto folder = HarnessTempFolder::processNamed("twk-h33-");
      EXPECT_FALSE(folder.ready()) << plant.what;
      EXPECT_EQ(folder.refusal(), "temporary folder " + path.string() + " is not ours") << plant.what;
    }
    // symlink_status looks at the link itself; plain exists would follow it and report on the
    // target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << plant.what << ": the planted entry stays";
    EXPECT_TRUE(fs::is_empty(target)) << plant.what;
    // Removes the link, not the folder it leads to, and frees the name for the next plant.
    fs::remove(path);
  }

  // A folder of someone else (only a privileged run can give one away).
  fs::create_directory(path);
  // When the change of owner is refused, the block is skipped and the test rests on the two plants
  // above.
  if (::chown(path.c_str(), 65534, 65534) == 0) {
    auto folder = HarnessTempFolder::processNamed("twk-h33-");
    EXPECT_FALSE(folder.ready());
    EXPECT_EQ(folder.refusal(), "temporary folder " + path.string() + " is not ours");
  }
  // A refused folder is left standing, so the test has to clear it away itself.
  fs::remove_all(path);
}

// The counterpart of the refusals: a real folder that belongs to this user is accepted even though
// it already exists. It must come back empty, or a check could read files from an earlier run that
// had the same process id.
TEST(HarnessSeams, StaleFolderOfOurOwnIsMadeAfresh) {
  PrivateTmp tmp;
  const fs::path path = tmp.path() / ("twk-h42-" + kPid);
  fs::create_directory(path);
  std::ofstream(path / "old.txt") << "from a killed run";
  {
    auto folder = HarnessTempFolder::processNamed("twk-h42-");
    ASSERT_TRUE(folder.ready()) << folder.refusal();
    EXPECT_TRUE(fs::is_empty(path));
  }
  EXPECT_FALSE(fs::exists(path));
}

// Here the object only reserves a name. The code under check is expected to create the folder, and
// whatever then lies there is removed when the object goes.
TEST(HarnessSeams, UuidNamedFolderIsNeverMadeOnlyRemoved) {
  PrivateTmp tmp;
  fs::path path;
  {
    auto folder = HarnessTempFolder::uuidNamed("qy-h59-");
    path = folder.path();
    EXPECT_EQ(path.parent_path(), tmp.path());
    EXPECT_EQ(path.filename().string().rfind("qy-h59-", 0), 0u);
    // The prefix "qy-h59-" has 7 characters, and a UUID in text form has 36: 32 hex digits and 4
    // hyphens.
    EXPECT_EQ(path.filename().string().size(), 7u + 36u);
    EXPECT_FALSE(fs::exists(path));
    // Stands in for a check that makes the folder; the nested level shows that the whole tree is
    // removed.
    fs::create_directories(path / "reports");
  }
  EXPECT_FALSE(fs::exists(path));
  // Asking again with the same prefix must give another name, so two uses in one process cannot
  // collide.
  EXPECT_NE(HarnessTempFolder::uuidNamed("qy-h59-").path(), path);
}

TEST(HarnessSeams, HelloForgetAndCompanionChecksPutEverythingBack) {
  PrivateTmp tmp;
  const std::vector<NetNode::Entry> listSentinel = {NetNode::Entry("net:sentinel", "10.9.9.9", "S")};
  const std::map<std::string, NetNode::KeyBytes> keySentinel = {{"net:sentinel", NetNode::KeyBytes(32, 0x22)}};
  const std::string storedSentinel = "[{\"uid\": \"net:stored\", \"host_or_ip\": \"10.1.1.1\"}]";
  // This path is never created by the test, so its existence afterwards would mean a check wrote
  // keys through the override it found and not through its own.
  const std::string dirSentinel = (tmp.path() / "sentinel-keys").string();
  {
    HostsStoreSeam store(storedSentinel);
    HostsOverrideSeam list(listSentinel);
    KeyOverrideSeam keys(keySentinel);
    KeysDirSeam keysDir(dirSentinel);
    // Capturing starts just before the check and must be ended by GetCapturedStdout, otherwise
    // later output would be swallowed. An expectation between the two would lose its message as
    // well.
    testing::internal::CaptureStdout();
    const auto h33 = HarnessChecks::nodeHelloForget();
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(h33.pass);
    EXPECT_EQ(h33.detail,
              "fresh host ok, anchor law ok, Pi row ok, upsert ok, remove ok, hello/miss ok, refusals ok, forget ok, "
              "LAN/peer law ok, hygiene ok, uid case law ok, primary untouched ok, unsafe ids ok");
    EXPECT_EQ(printed, "") << "no edit of the empty list may write";
    const auto h51 = HarnessChecks::companionManifest();
    EXPECT_TRUE(h51.pass) << h51.detail;

    EXPECT_EQ(NetNode::hostsOverride(), listSentinel);
    EXPECT_EQ(NetNode::keyOverride(), keySentinel);
    EXPECT_EQ(NetNode::keysDirOverride(), dirSentinel);
    EXPECT_EQ(store.text(), storedSentinel);
    EXPECT_EQ(NetNode::currentHostsStore().read(), storedSentinel);
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "sentinel-keys")) << "nothing is written through the kept key folder";
  // Lists everything left in the private TMPDIR, so a stray entry under any name fails the test
  // and is printed.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{}) << "the twk-h33- and qy-h51- folders are removed";
}

// Three of the details are compared in full. For the delivery holes only one phrase is looked for,
// so the rest of that text may change without failing here.
TEST(HarnessSeams, AdmissionSlotMapHolesAndGradesPassWithTheirDetails) {
  const auto h29 = HarnessChecks::linkAdmission();
  EXPECT_TRUE(h29.pass) << h29.detail;
  EXPECT_EQ(h29.detail,
            "rates ok (pi 19.05, light 1.84), admit ok, assign ok, budget hook ok, seniority ok, withheld ok, "
            "snapshot ok, lanes cut ok");
  const auto h30 = HarnessChecks::slotMapKeysStage();
  EXPECT_TRUE(h30.pass) << h30.detail;
  EXPECT_EQ(h30.detail,
            "bijection ok, node-invariant ok, trim-invariant ok, family ok, keys ok, stage ok (min gap 0.047)");
  const auto h48 = HarnessChecks::deliveryHoles();
  EXPECT_TRUE(h48.pass) << h48.detail;
  EXPECT_NE(h48.detail.find("cap 6 drops the oldest; Atmos only with heights"), std::string::npos) << h48.detail;
  const auto h32 = HarnessChecks::grades();
  EXPECT_TRUE(h32.pass) << h32.detail;
  EXPECT_EQ(h32.detail,
            "26 rows: class, badge (\u2264 26 ch, \u2264 160 pt at 10 pt mono), reason, laws (complements; old flat "
            "laws; device entry point), ladder keeps the link, /state shape, thresholds 40 ms / 1000 \u00b5s, "
            "Int.min derr no trap");
}

TEST(HarnessSeams, ZoneEntryCheckMintsOnlyInItsFolderAndLeavesEverySeamAsFound) {
  PrivateTmp tmp;
  const std::vector<NetNode::Entry> listSentinel = {NetNode::Entry("net:sentinel", "10.9.9.9", "S")};
  const std::map<std::string, NetNode::KeyBytes> keySentinel = {{"net:sentinel", NetNode::KeyBytes(32, 0x22)}};
  const std::string stored = "[{\"uid\": \"net:stored\", \"host_or_ip\": \"10.1.1.1\"}]";
  const std::string keysSentinel = (tmp.path() / "sentinel-keys").string();
  {
    HostsStoreSeam store(stored);
    HostsOverrideSeam list(listSentinel);
    KeyOverrideSeam keys(keySentinel);
    KeysDirSeam keysDir(keysSentinel);
    const auto h42 = HarnessChecks::zoneEntryBound();
    // regex_match has to cover the whole detail, and brackets and dots are escaped to stand for
    // themselves. In the expected text, bound and pipe add up to 650 in the first two cases (440 +
    // 210, 530 + 120); a pipe of 700 is beyond that and gives 0.
    EXPECT_TRUE(h42.pass) << h42.detail;
    // The ring of eight on the 0.48 × 0.45 ellipse: neighbours 0.260 apart, 0.062 clear of a speaker slot.
    EXPECT_TRUE(std::regex_match(
        h42.detail,
        std::regex("round trip \\(lag 5000 \u2192 2000\\), re-hello keeps the flag, primary refused, floor 150 / "
                   "ceiling 2000, bound 440 \\(pipe 210\\) / 530 \\(pipe 120\\) / 0 \\(pipe 700\\), effective "
                   "400/440/150, light tier default, step max/off/video, ring gaps 0\\.260 / 0\\.062")))
        << h42.detail;
    EXPECT_EQ(store.text(), stored);
    EXPECT_EQ(NetNode::currentHostsStore().read(), stored);
    EXPECT_EQ(NetNode::hostsOverride(), listSentinel);
    EXPECT_EQ(NetNode::keyOverride(), keySentinel);
    EXPECT_EQ(NetNode::keysDirOverride(), keysSentinel);
  }
  // Both folders are looked for after the guards are gone: the check's own must have been removed,
  // and the sentinel one must never have appeared.
  EXPECT_FALSE(fs::exists(tmp.path() / ("twk-h42-" + kPid)));
  EXPECT_FALSE(fs::exists(tmp.path() / "sentinel-keys"));
}

// The check has to stop at the refusal. The link's target must stay empty, and as no guards are
// set here, the overrides must still be unset after the early end.
TEST(HarnessSeams, ZoneEntryCheckRefusesAPlantedFolderAndWritesNothingThroughIt) {
  PrivateTmp tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, tmp.path() / ("twk-h42-" + kPid));
  const auto h42 = HarnessChecks::zoneEntryBound();
  EXPECT_FALSE(h42.pass);
  EXPECT_NE(h42.detail.find("is not ours"), std::string::npos) << h42.detail;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(NetNode::hostsOverride(), std::nullopt);
  EXPECT_EQ(NetNode::keysDirOverride(), std::nullopt);
}

// Two kinds of outcome are expected. Budget, sent tiers and withheld nodes come back as they were,
// while both orders end up empty even though the stream order was filled beforehand.
TEST(HarnessSeams, AdmissionCheckGivesTheSentTiersAndBudgetBackAndEmptiesTheOrders) {
  const NetNode::Tier wide{6, true, true};
  const NetNode::Tier light{2, false, false};
  {
    LinkBudgetSeam budget(44.0);
    NetNode::setSentTier("net:sentinel-a", wide);
    NetNode::setSentTier("net:sentinel-b", light);
    NetNode::setWithheld("net:sentinel-b", true);
    NetNode::setStreamOrder({"net:sentinel-a", "net:sentinel-b"});
    NetNode::snapshotSeniority();

    EXPECT_TRUE(HarnessChecks::linkAdmission().pass);
    EXPECT_TRUE(HarnessChecks::grades().pass);

    // Compared while the guard is still alive, so 44.0 must be there because the checks gave it
    // back; the release of the guard is tested after the block.
    EXPECT_EQ(NetNode::linkBudgetOverride(), 44.0);
    EXPECT_EQ(NetNode::sentTiers(), (std::map<std::string, NetNode::Tier>{{"net:sentinel-a", wide},
                                                                            {"net:sentinel-b", light}}));
    EXPECT_EQ(NetNode::withheldNodes(), std::set<std::string>{"net:sentinel-b"});
    EXPECT_TRUE(NetNode::streamOrder().empty());
    EXPECT_TRUE(NetNode::lastStreamingOrder().empty());
    // No guard holds the tiers set by this test. The book is process-wide and the next test
    // compares its full contents, so it is cleared here.
    NetNode::clearSentTiers();
  }
  EXPECT_EQ(NetNode::linkBudgetOverride(), std::nullopt);
}

TEST(HarnessSeams, SentTierGuardPutsTheBookBackWhenACheckThrows) {
  const NetNode::Tier kept{6, false, true};
  NetNode::setSentTier("net:kept", kept);
  NetNode::setWithheld("net:kept-held", true);
  try {
    // Taken after the entries to keep and before the edits, because it has to put back the state
    // found at this point.
    SentTierSeam book;
    // The edits go both ways: an existing tier and an existing hold are withdrawn, and strays are
    // added to each. A guard that only put lost entries back would leave "net:stray" behind and
    // fail the exact comparisons below.
    NetNode::setSentTier("net:kept", std::nullopt);
    NetNode::setSentTier("net:stray", NetNode::Tier{2, true, true});
    NetNode::setWithheld("net:kept-held", false);
    NetNode::setWithheld("net:stray", true);
    throw std::runtime_error("check failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(NetNode::sentTiers(), (std::map<std::string, NetNode::Tier>{{"net:kept", kept}}));
  EXPECT_EQ(NetNode::withheldNodes(), std::set<std::string>{"net:kept-held"});
  NetNode::clearSentTiers();
}

// H31 with the key folder moved out of the support folder's "Quillary/nodes": key files would
// land where the node key law does not put them, and the hook fails.
TEST(HarnessSeams, SigningFailsWhenKeyFilesLieOutsideTheNodesFolder) {
  // Declared before the guard, so the key folder override is released before this folder object
  // goes.
  TempDir elsewhere{"harness-keys"};
  KeysDirSeam keysDir((elsewhere.path() / "keys").string());
  const auto out = HarnessChecks::signing();
  // One bad part is enough to fail the check, yet the parts before and after the hook still report
  // "ok", so a failure does not cut the run short.
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail,
            "C vector ok (tag e6f9c5da26cccce3), sign/verify ok, TIMS ok, key law ok (cap 64), "
            "STAT auth/clamp ok, hook BAD, refusal watch ok");
}
