/*
 * Checks the readers for dataset files: a scan of XML start tags, and helpers that decode text,
 * split lines, parse numbers and list folders. The XML tests collect what the scanner's callback
 * reports, in document order, and look at its return value separately, since tags seen before an
 * error are still delivered. The file tests put exact bytes into a temporary folder and read them
 * back. A missing file or a malformed number gives no value, and a folder that cannot be listed
 * gives an empty list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/DatasetFiles.hpp"
#include "platform/text/XmlStartTags.hpp"
#include "support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

void write(const TempDir& dir, const std::string& name, const std::string& bytes) {
  // The stream is a temporary, so the file is flushed and closed before the caller reads it.
  std::ofstream(dir / name, std::ios::binary) << bytes;
}

using Tags = std::vector<std::pair<std::string, XmlStartTags::Attributes>>;

Tags readTags(const std::string& doc, bool* ok = nullptr) {
  Tags tags;
  const bool good = XmlStartTags::read(doc, [&](const std::string& name, const XmlStartTags::Attributes& a) {
    tags.emplace_back(name, a);
  });
  if (ok) *ok = good;
  return tags;
}

TEST(XmlStartTags, ReportsStartTagsAndAttributesInOrder) {
  // Starts as the opposite of the expected result, so a flag that was never written fails the
  // test.
  bool ok = false;
  const Tags tags = readTags("<?xml version=\"1.0\"?><m><trial id=\"LP_x\"><testFile id=\"a.wav\" score=\"55\"/>"
                             "</trial><info>text</info></m>",
                             &ok);
  EXPECT_TRUE(ok);
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0].first, "m");
  EXPECT_EQ(tags[1].first, "trial");
  EXPECT_EQ(tags[1].second, (XmlStartTags::Attributes{{"id", "LP_x"}}));
  EXPECT_EQ(tags[2].second, (XmlStartTags::Attributes{{"id", "a.wav"}, {"score", "55"}}));
  EXPECT_EQ(tags[3].first, "info");
}

TEST(XmlStartTags, KeepsWhatCameBeforeAnErrorAndNothingAfter) {
  bool ok = true;
  // The error is at </m>, which does not match the open <b>. By then m, a and b have been
  // reported; c comes later and must not be.
  const Tags tags = readTags("<m><a/><b></m><c/>", &ok);
  EXPECT_FALSE(ok);
  ASSERT_EQ(tags.size(), 3u);
  EXPECT_EQ(tags[2].first, "b");
}

TEST(XmlStartTags, NeverLoadsAnExternalEntity) {
  TempDir dir;
  write(dir, "secret.txt", "SECRET");
  // The entity names a file that exists, so loading it would succeed and bring SECRET into the
  // output. The return value is left unchecked: skipping the entity and refusing the document both
  // pass.
  const std::string doc = "<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" + (dir.path() / "secret.txt").string() +
                          "\">]><a>&x;<b v=\"1\"/></a>";
  std::string seen;
  XmlStartTags::read(doc, [&](const std::string& name, const XmlStartTags::Attributes& a) {
    seen += name;
    for (const auto& [k, v] : a) seen += k + v;
  });
  EXPECT_EQ(seen.find("SECRET"), std::string::npos);
}

TEST(XmlStartTags, RefusesEntityAmplification) {
  // e0 is ten characters and each further entity repeats the one before ten times, so e1 is 100
  // characters and e9 would be 10^10, from a document of under a kilobyte.
  std::string doc = "<!DOCTYPE a [<!ENTITY e0 \"xxxxxxxxxx\">";
  for (int i = 1; i < 10; ++i)
    doc += "<!ENTITY e" + std::to_string(i) + " \"" + std::string() + [&] {
      std::string s;
      for (int k = 0; k < 10; ++k) s += "&e" + std::to_string(i - 1) + ";";
      return s;
    }() + "\">";
  doc += "]><a v=\"&e9;\"/>";
  bool ok = true;
  readTags(doc, &ok);
  EXPECT_FALSE(ok);
}

TEST(DatasetFiles, DecodesUTF8AsIsAndAnythingElseAsLatin1) {
  EXPECT_EQ(DatasetFiles::decode("caf\xc3\xa9"), "caf\u00e9");
  // A lone E9 byte is not valid UTF-8, so the text is read as Latin-1, where each byte is the code
  // point of the same number.
  EXPECT_EQ(DatasetFiles::decode("caf\xe9"), "caf\u00e9");
  EXPECT_EQ(DatasetFiles::decode("\xff\x80"), "\u00ff\u0080");
}

TEST(DatasetFiles, SplitsAtEveryLineBreak) {
  const std::vector<std::string> want = {"a", "b", "c", "d", "e", "f", "g", "h", "", "i"};
  // CR LF is one break, so no empty line follows "b". The one empty line lies between U+2029 and
  // the line feed after it, and the final line feed adds none.
  EXPECT_EQ(DatasetFiles::lines("a\nb\r\nc\rd\ve\ff\u0085g\u2028h\u2029\ni\n"), want);
  EXPECT_TRUE(DatasetFiles::lines("").empty());
}

TEST(DatasetFiles, ReadsWholeNumbersOnly) {
  // The whole text must be the number, so spaces on either side fail. One leading plus is
  // accepted, but not a second sign after it.
  struct Case {
    const char* text;
    std::optional<double> want;
  } cases[] = {{"55", 55.0}, {"+55", 55.0}, {"-2.5", -2.5}, {"1e2", 100.0}, {"55 ", std::nullopt},
               {" 55", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"+-5", std::nullopt},
               {"--5", std::nullopt}, {"5x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(DatasetFiles::number(c.text), c.want) << c.text;
}

TEST(DatasetFiles, ListsInByteOrderWithHiddenEntriesAndLinkedFolders) {
  TempDir dir;
  write(dir, "b.txt", "");
  write(dir, ".hidden", "");
  write(dir, "\xc3\xa9.txt", "");
  fs::create_directory(dir.path() / "A");
  fs::create_directory_symlink(dir.path() / "A", dir.path() / "link");
  const auto entries = DatasetFiles::list(dir.path().string());
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.isFolder ? "/" : ""));
  // Byte order puts "." (2E) before "A" (41), "b" (62) and "l" (6C), with the UTF-8 lead byte C3
  // last. The link counts as a folder because its target is one.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "A/", "b.txt", "link/", "\xc3\xa9.txt"}));
  EXPECT_TRUE(DatasetFiles::list((dir.path() / "missing").string()).empty());
  EXPECT_TRUE(DatasetFiles::list((dir.path() / "b.txt").string()).empty());
}

TEST(DatasetFiles, ReadsTextFilesAndNotFolders) {
  TempDir dir;
  write(dir, "t.csv", "x\xe9");
  EXPECT_EQ(DatasetFiles::readText((dir.path() / "t.csv").string()), std::optional<std::string>("x\u00e9"));
  EXPECT_FALSE(DatasetFiles::readText((dir.path() / "none.csv").string()));
  // On Linux a folder can be opened for reading like a file, so it needs a check of its own.
  EXPECT_FALSE(DatasetFiles::readText(dir.path().string()));
}

}  // namespace
