// The companion packages: places, facts, sidecars, build-script versions, digests, manifest.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <fstream>

#include "platform/Identifiers.hpp"
#include "remote/CompanionApp.hpp"
#include "support/TempDir.hpp"

namespace {

using CompanionApp::Path;

// SHA-256 of the three bytes abc, in lower-case hex; the tests write that text as package content.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The stream is a temporary, so the file is flushed and closed before the function returns and can
// be measured at once.
void write(const Path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets access and modification time to a whole second, so that tests of order and dates do not
// depend on when the files were written. A failed ASSERT leaves only this helper, not the calling
// test.
void setMtime(const Path& path, std::time_t seconds) {
  timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

class CompanionPackages : public ::testing::Test {
 protected:
  // A new fixture is built for each test, so each gets its own uniquely named folder and no files
  // from another.
  TempDir dir{"qy-h51-" + Identifiers::newUUID()};
};

}  // namespace

TEST_F(CompanionPackages, SidecarsDigestsAndVersions) {
  const Path apk = dir / "quillary.apk";
  write(apk, "abc");
  auto plain = CompanionApp::info(apk);
  EXPECT_EQ(plain.sha256, kAbcDigest);
  // Without a sidecar just the digest is known, because it can be measured from the file itself.
  EXPECT_FALSE(plain.versionCode || plain.versionName || plain.built);
  EXPECT_EQ(CompanionApp::facts(apk)->bytes, 3u);

  EXPECT_EQ(CompanionApp::sidecarURL(apk), dir / "quillary.apk.json");
  // The digest is given in capitals, yet info must report it in lower case.
  std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  write(dir / "quillary.apk.json",
        R"({"versionCode":2,"versionName":"0.2","sha256":")" + upper + R"(","built":"2026-09-23T21:04:00Z"})");
  auto full = CompanionApp::info(apk);
  EXPECT_EQ(full.versionCode, 2);
  EXPECT_EQ(full.versionName, "0.2");
  EXPECT_EQ(full.sha256, kAbcDigest);
  ASSERT_TRUE(full.built);
  EXPECT_EQ(CompanionApp::iso8601(*full.built), "2026-09-23T21:04:00Z");

  // Each field is judged by itself: a number written as text is accepted, the empty name and the
  // unreadable date are dropped, and a digest of the wrong length is replaced by the measured one.
  write(dir / "quillary.apk.json", R"({"versionCode":"3","versionName":"","sha256":"deadbeef","built":"soon"})");
  auto bad = CompanionApp::info(apk);
  EXPECT_EQ(bad.versionCode, 3);
  EXPECT_FALSE(bad.versionName);
  EXPECT_FALSE(bad.built);
  EXPECT_EQ(bad.sha256, kAbcDigest);  // measured, not taken
  // A sidecar has to be a JSON object. An empty object is valid and simply states nothing, which
  // differs from being refused.
  EXPECT_FALSE(CompanionApp::parseSidecar("[]"));
  EXPECT_EQ(CompanionApp::parseSidecar("{}"), CompanionApp::Info{});

  // A package outside the source tree without a sidecar claims no version; a given script does.
  std::filesystem::remove(dir / "quillary.apk.json");
  // The commented 99 comes first, so a search that ignored comments would return the wrong
  // version.
  write(dir / "build.gradle.kts", "android {\n  // versionCode = 99\n  versionCode = 7\n  versionName = \"0.7\"\n}\n");
  EXPECT_FALSE(CompanionApp::info(apk).versionCode);
  auto scripted = CompanionApp::info(apk, dir / "build.gradle.kts");
  EXPECT_EQ(scripted.versionCode, 7);
  EXPECT_EQ(scripted.versionName, "0.7");

  // A replaced package is measured again.
  write(apk, "abcd");
  EXPECT_NE(CompanionApp::sha256(apk), kAbcDigest);
}

TEST_F(CompanionPackages, GradleScripts) {
  const auto kotlin = CompanionApp::gradleVersion("// versionCode = 99\n    versionCode = 7\n\tversionName = \"0.7\"\n");
  EXPECT_EQ(kotlin.first, 7);
  EXPECT_EQ(kotlin.second, "0.7");
  // The Groovy form has no equals sign and may use single quotes.
  const auto groovy = CompanionApp::gradleVersion("defaultConfig {\n  versionCode 12\n  versionName '1.2'\n}");
  EXPECT_EQ(groovy.first, 12);
  EXPECT_EQ(groovy.second, "1.2");
  // The name must start its line apart from white space, so the x before versionCode rules that
  // line out.
  const auto none = CompanionApp::gradleVersion("minSdk 21\nx versionCode 5\n");
  EXPECT_FALSE(none.first || none.second);
}

TEST_F(CompanionPackages, FactsCountOnlyRegularFilesOfTheRightSize) {
  write(dir / "one", "x");
  EXPECT_TRUE(CompanionApp::facts(dir / "one"));
  // The link points to a file that was just accepted, so it is refused for being a link and not
  // for its target.
  std::filesystem::create_symlink(dir / "one", dir / "link");
  EXPECT_FALSE(CompanionApp::facts(dir / "link"));
  write(dir / "empty", "");
  EXPECT_FALSE(CompanionApp::facts(dir / "empty"));
  write(dir / "max", "");
  // Resizing reaches the exact limit without writing the content out. The limit itself is allowed
  // and one byte more is not.
  std::filesystem::resize_file(dir / "max", CompanionApp::kMaxBytes);
  EXPECT_EQ(CompanionApp::facts(dir / "max")->bytes, CompanionApp::kMaxBytes);
  write(dir / "over", "");
  std::filesystem::resize_file(dir / "over", CompanionApp::kMaxBytes + 1);
  EXPECT_FALSE(CompanionApp::facts(dir / "over"));
  EXPECT_FALSE(CompanionApp::facts(dir / "missing"));
  EXPECT_FALSE(CompanionApp::facts(dir.path()));
}

TEST_F(CompanionPackages, PlacesInOrder) {
  const Path resources = dir / "res";
  write(resources / "companion" / "quillary.apk", "apk");
  const auto places = CompanionApp::candidates({{"TWK_COMPANION_APK", ""}}, resources);
  ASSERT_FALSE(places.empty());
  EXPECT_EQ(places[0], resources / "companion" / "quillary.apk");  // an empty variable is ignored
  const auto withMissing = CompanionApp::candidates({{"TWK_COMPANION_APK", (dir / "nope.apk").string()}}, resources);
  // A path from the variable goes first even when nothing exists there. Whether a file is present
  // is decided later by apkURL, which passes over it to the next place.
  EXPECT_EQ(withMissing[0], dir / "nope.apk");
  EXPECT_EQ(CompanionApp::apkURL(withMissing), resources / "companion" / "quillary.apk");

  // Widgets of the source tree: newest first; equal dates keep the folder before "out".
  const Path tree = dir / "tree";
  write(tree / "shells/tizen-face/a.wgt", "a");
  write(tree / "shells/tizen-face/out/b.wgt", "b");
  // The suffix is matched by case, so this file is left out and two candidates remain.
  write(tree / "shells/tizen-face/c.WGT", "c");
  setMtime(tree / "shells/tizen-face/a.wgt", 1000);
  setMtime(tree / "shells/tizen-face/out/b.wgt", 2000);
  auto wgts = CompanionApp::wgtCandidates({}, std::nullopt, tree);
  ASSERT_EQ(wgts.size(), 2u);
  EXPECT_EQ(wgts[0], tree / "shells/tizen-face/out/b.wgt");
  // Both files now have the time 1000, so the order of the folders decides.
  setMtime(tree / "shells/tizen-face/out/b.wgt", 1000);
  wgts = CompanionApp::wgtCandidates({}, std::nullopt, tree);
  EXPECT_EQ(wgts[0], tree / "shells/tizen-face/a.wgt");
  EXPECT_EQ(CompanionApp::wgtURL(wgts), tree / "shells/tizen-face/a.wgt");
}

TEST_F(CompanionPackages, Manifest) {
  write(dir / "quillary.apk", "abc");
  // No digest is given here, so the one in the manifest has to be measured.
  write(dir / "quillary.apk.json", R"({"versionCode":2,"versionName":"0.2","built":"2026-09-23T21:04:00Z"})");
  write(dir / "face.wgt", "abc");
  // There is no build date here, so the manifest uses the file's modification time, set below. The
  // versionCode of 9 does not appear in the widget's entry.
  write(dir / "face.wgt.json", R"({"versionName":"1.0","versionCode":9})");
  setMtime(dir / "face.wgt", 1790000000);
  const auto both = CompanionApp::manifest(dir / "quillary.apk", dir / "face.wgt");
  ASSERT_TRUE(both);
  // Compared as exact text: members in alphabetical order, no blanks, and the file name without
  // its folder.
  EXPECT_EQ(*both,
            R"({"android":{"built":"2026-09-23T21:04:00Z","bytes":3,"file":"quillary.apk","package":"com.quillary.node","sha256":")" +
                kAbcDigest + R"(","versionCode":2,"versionName":"0.2"},"tizen":{"built":"2026-09-21T14:13:20Z","bytes":3,"file":"face.wgt","sha256":")" +
                kAbcDigest + R"(","versionName":"1.0"}})");
  const auto widget = CompanionApp::manifest(std::nullopt, dir / "face.wgt");
  ASSERT_TRUE(widget);
  EXPECT_EQ(widget->find("android"), std::string::npos);
  EXPECT_FALSE(CompanionApp::manifest(std::nullopt, std::nullopt));
  // A path with no file behind it counts as no package, and with none left there is no manifest at
  // all.
  EXPECT_FALSE(CompanionApp::manifest(dir / "missing.apk", std::nullopt));
}

TEST(CompanionDates, OnlyRealDatesTheClockCanHoldAreRead) {
  struct Case {
    const char* text;
    const char* read;  // its ISO form when read, nullptr when refused
  };
  // Impossible days must be refused and not rolled over, as 31 February into 3 March. A signed
  // 64-bit count of nanoseconds from 1970 ends during 2262-04-11, so midnight of that day still
  // fits. An offset is subtracted: 23:04 at +02:00 is 21:04 UTC.
  const Case cases[] = {
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2026-09-23T23:04:00+02:00", "2026-09-23T21:04:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},  // a leap second
      {"2262-04-11T00:00:00Z", "2262-04-11T00:00:00Z"},
      {"2023-02-29T12:00:00Z", nullptr},
      {"2026-02-31T00:00:00Z", nullptr},
      {"2026-04-31T00:00:00Z", nullptr},
      {"2263-01-01T00:00:00Z", nullptr},  // beyond what the clock counts
      {"4052-09-23T21:04:00Z", nullptr},
      {"1600-01-01T00:00:00Z", nullptr},
      {"0000-01-01T00:00:00Z", nullptr},
  };
  for (const auto& c : cases) {
    const auto time = CompanionApp::parseISO8601(c.text);
    if (c.read) {
      ASSERT_TRUE(time) << c.text;
      // Writing the time back out checks its value, not just that the text was accepted.
      EXPECT_EQ(CompanionApp::iso8601(*time), c.read) << c.text;
    } else {
      EXPECT_FALSE(time) << c.text;
    }
  }
}
