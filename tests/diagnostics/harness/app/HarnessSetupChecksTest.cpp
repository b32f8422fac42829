// The helpers of the tap installer and Setup checks: the metainfo id scan, script lines and the
// line-prefix search, and the identity comparison's skip and disagreement over fixture trees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "diagnostics/harness/app/HarnessChecksSetup.hpp"
#include "diagnostics/harness/app/HarnessChecksTapInstaller.hpp"
#include "support/TempDir.hpp"

namespace {

// Malformed input gives no value rather than a partial one: an id element left open, an empty one,
// and one whose text holds a space and a '<' all come back as nullopt.
TEST(HarnessSetupChecks, MetainfoIdIsTheFirstWellFormedIdElement) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"<component><id>com.quillary.app</id><id>other</id></component>", "com.quillary.app"},
      {"<component><name>Q</name></component>", std::nullopt},
      {"<component><id>com.quillary.app", std::nullopt},
      {"<component><id></id></component>", std::nullopt},
      {"<component><id>a <b></id></component>", std::nullopt},
  };
  for (const auto& [xml, want] : cases) EXPECT_EQ(HarnessChecks::metainfoId(xml), want) << xml;
}

TEST(HarnessSetupChecks, ScriptLinesAndPrefixSearch) {
  // The blank line is kept as an empty entry, so an index into the result still counts lines of
  // the script.
  const auto lines = HarnessChecks::scriptLines("set -e\n/bin/cp -R a b\n\n/bin/cp x");
  EXPECT_EQ(lines, (std::vector<std::string>{"set -e", "/bin/cp -R a b", "", "/bin/cp x"}));
  // Entries 1 and 3 both start with /bin/cp; the search returns the lower index.
  EXPECT_EQ(HarnessChecks::lineStartingWith("/bin/cp", lines), std::optional<std::size_t>(1));
  EXPECT_EQ(HarnessChecks::lineStartingWith("/bin/mv", lines), std::nullopt);
}

// An output stream does not make missing directories, so the parents come first. Opening
// truncates, so writing a path again replaces the fixture, and the temporary stream closes at the
// end of the statement, before a check reads the file.
void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The last test of identities edits this text by searching for version = "5" and QuillaryTap_UID,
// so both must stay spelled exactly so.
const char kTapFragment[] =
    "context.objects = [ { factory = adapter args = {\n"
    "  node.name = \"QuillaryTap_UID\"\n  quillary.tap.name = \"Quillary\"\n  quillary.tap.version = \"5\"\n} } ]\n";

TEST(HarnessSetupChecks, IdentitiesSkipWithoutTheFilesAndFlagADifference) {
  TempDir dir;
  const auto root = dir.path();
  // An empty path and a real but empty root are skipped alike. A skip still counts as agreeing, so
  // only the note tells it from a true match.
  EXPECT_EQ(HarnessChecks::identities({}).note, "identity files not found (skipped)");
  EXPECT_EQ(HarnessChecks::identities(root).note, "identity files not found (skipped)");
  EXPECT_TRUE(HarnessChecks::identities(root).agree);

  write(root / "tools/tap/quillary-tap.conf", kTapFragment);
  write(root / "packaging/linux/com.quillary.app.metainfo.xml", "<component><id>com.quillary.app</id></component>");
  // The trailing %U is tolerated; another program, a further service type or a missing service key
  // each break the agreement.
  const std::pair<const char*, bool> entries[] = {
      {"[Desktop Entry]\nExec=quillary %U\nX-Quillary-DNSSD-Services=_quillary._tcp;\n", true},
      {"[Desktop Entry]\nExec=quillary-other\nX-Quillary-DNSSD-Services=_quillary._tcp;\n", false},
      {"[Desktop Entry]\nExec=quillary\nX-Quillary-DNSSD-Services=_quillary._tcp;_other._tcp;\n", false},
      {"[Desktop Entry]\nExec=quillary\n", false},
  };
  for (const auto& [entry, agree] : entries) {
    write(root / "packaging/linux/quillary.desktop", entry);
    const auto result = HarnessChecks::identities(root);
    // The note stays the same for the disagreeing entries: it tells that the files were compared,
    // and the verdict is in agree alone.
    EXPECT_EQ(result.note, "identity files agree") << entry;
    EXPECT_EQ(result.agree, agree) << entry;
  }
  // The tap's fragment under another version or node name disagrees too.
  write(root / "packaging/linux/quillary.desktop", entries[0].first);
  // Each pass edits a fresh copy of the fragment, so one fault is tested at a time. Were the
  // searched text absent, find would give npos and replace would throw.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"version = \"5\"", "version = \"4\""},
                                 {"QuillaryTap_UID", "OtherTap_UID"}}) {
    std::string fragment = kTapFragment;
    fragment.replace(fragment.find(from), from.size(), to);
    write(root / "tools/tap/quillary-tap.conf", fragment);
    EXPECT_FALSE(HarnessChecks::identities(root).agree) << to;
  }
}

// H75 over a source tree whose desktop entry starts another program: the identities disagree and
// the check fails with that label.
TEST(HarnessSetupChecks, ExactNameFindersFailWhenTheTreeNamesAnotherProgram) {
  TempDir dir;
  const auto root = dir.path();
  write(root / "tools/tap/quillary-tap.conf", kTapFragment);
  write(root / "packaging/linux/com.quillary.app.metainfo.xml", "<component><id>com.quillary.app</id></component>");
  write(root / "packaging/linux/quillary.desktop",
        "[Desktop Entry]\nExec=quillary %U\nX-Quillary-DNSSD-Services=_quillary._tcp;\n");
  // The matching tree runs first as a control, so the failure below can come only from the
  // rewritten desktop entry.
  const auto agreeing = HarnessChecks::exactNameFindersIn(root);
  EXPECT_TRUE(agreeing.pass) << agreeing.detail;

  write(root / "packaging/linux/quillary.desktop",
        "[Desktop Entry]\nExec=quillary-other\nX-Quillary-DNSSD-Services=_quillary._tcp;\n");
  const auto out = HarnessChecks::exactNameFindersIn(root);
  EXPECT_FALSE(out.pass);
  EXPECT_EQ(out.detail, "identities (identity files agree)");
}

}  // namespace
