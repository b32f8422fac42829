// Desktop entries: the localised name, NoDisplay, the icon, the XDG search order, and ids that must never
// reach a path. Plus the process scan the sounding apps use.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "platform/players/DesktopEntry.hpp"
#include "platform/players/SoundingApps.hpp"
#include "support/TempDir.hpp"

namespace {

// The second group repeats Name, Icon and NoDisplay with other values, so a parser that read past
// [Desktop Entry] would answer "New Window", "window-new" or hidden. The spaces around one equals
// sign and the \s in a value, which stands for a space, must be handled as well.
constexpr const char* kEntry =
    "# comment\n"
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Music Player\n"
    "Name[de]=Musikspieler\n"
    "Name[de_AT]=Musi\\sSpieler\n"
    "Name[sr@latin]=Muzika\n"
    "NoDisplay = false\n"
    "Icon=music-player\n"
    "\n"
    "[Desktop Action new]\n"
    "Name=New Window\n"
    "Icon=window-new\n"
    "NoDisplay=true\n";

TEST(DesktopEntry, NameIsLocalisedFromLangAndOtherGroupsAreIgnored) {
  // The encoding is dropped before the lookup: de_AT.UTF-8 finds Name[de_AT], de_DE has no line of
  // its own and falls back to Name[de], and sr_RS.UTF-8@latin reaches Name[sr@latin] without its
  // country. French and C have no match and get the plain Name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Music Player"},           {"C.UTF-8", "Music Player"},     {"de_DE.UTF-8", "Musikspieler"},
      {"de_AT.UTF-8", "Musi Spieler"}, {"sr_RS.UTF-8@latin", "Muzika"}, {"fr_FR.UTF-8", "Music Player"},
  };
  for (auto [lang, name] : cases) {
    auto entry = DesktopEntry::parse(kEntry, lang);
    ASSERT_TRUE(entry) << lang;
    EXPECT_EQ(entry->name, name) << lang;
    EXPECT_FALSE(entry->noDisplay);
    EXPECT_EQ(entry->icon, "music-player");
  }
  // With CRLF line ends the value must compare as "true" without the carriage return. Missing Name
  // and Icon give empty strings, not a failed parse.
  auto hidden = DesktopEntry::parse("[Desktop Entry]\r\nNoDisplay=true\r\n", "");
  ASSERT_TRUE(hidden);
  EXPECT_TRUE(hidden->noDisplay);
  EXPECT_EQ(hidden->name, "");
  EXPECT_EQ(hidden->icon, "");
  // No [Desktop Entry] group means no entry at all, even if a Name stands before any group or in
  // another one.
  EXPECT_FALSE(DesktopEntry::parse("Name=Loose\n[Other]\nName=x\n", ""));
  EXPECT_FALSE(DesktopEntry::parse("", ""));
}

TEST(DesktopEntry, FoundInDataHomeFirstThenDataDirs) {
  TempDir dir;
  auto write = [&](const std::string& folder, const std::string& id, const std::string& name) {
    std::filesystem::create_directories(dir / folder / "applications");
    std::ofstream(dir.path() / folder / "applications" / (id + ".desktop")) << "[Desktop Entry]\nName=" << name << "\n";
  };
  write("home", "both", "From home");
  write("sys1", "both", "From system");
  write("sys2", "second", "Second folder");
  // A folder named like a desktop file must not be taken for one; find("folder") below checks it.
  std::filesystem::create_directories(dir / "sys1" / "applications" / "folder.desktop");
  setenv("XDG_DATA_HOME", (dir / "home").c_str(), 1);
  // The empty element between the two colons must not end the search: "second" exists only in the
  // folder after it.
  setenv("XDG_DATA_DIRS", ((dir / "sys1").string() + "::" + (dir / "sys2").string()).c_str(), 1);
  unsetenv("LANG");

  EXPECT_EQ(DesktopEntry::find("both")->name, "From home");
  EXPECT_EQ(DesktopEntry::find("second")->name, "Second folder");
  EXPECT_FALSE(DesktopEntry::find("missing"));
  EXPECT_FALSE(DesktopEntry::find("folder"));
  // Ids come from other programs' stream properties: anything that is not a plain file name is
  // never looked up.
  write("home", "x", "Escaped");
  for (const char* id : {"../home/applications/x", "a/b", ".hidden", "", "sp ace"}) {
    EXPECT_FALSE(DesktopEntry::find(id)) << id;
  }
}

TEST(DesktopEntry, ExecProgramDropsFieldCodesAndArguments) {
  // The program is the first word of Exec: quotes are removed but the spaces inside them stay. A
  // lone field code or a missing Exec leaves it empty while the entry still parses.
  const std::pair<const char*, const char*> cases[] = {
      {"Exec=quillary %U\n", "quillary"},
      {"Exec=/usr/bin/quillary --window %f\n", "/usr/bin/quillary"},
      {"Exec=\"/opt/My Apps/quillary\" %u\n", "/opt/My Apps/quillary"},
      {"Exec = quillary\n", "quillary"},
      {"Exec=%f\n", ""},
      {"Type=Application\n", ""},
  };
  for (auto [line, program] : cases) {
    auto entry = DesktopEntry::parse(std::string("[Desktop Entry]\n") + line, "");
    ASSERT_TRUE(entry) << line;
    EXPECT_EQ(entry->program, program) << line;
  }
  // Another group's Exec is not the entry's.
  auto entry = DesktopEntry::parse("[Desktop Entry]\nExec=quillary\n[Desktop Action new]\nExec=other --new\n", "");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->program, "quillary");
}

TEST(DesktopEntry, NamedKeyOfTheGroupOnly) {
  const char* text =
      "[Desktop Entry]\nX-Quillary-DNSSD-Services=_quillary._tcp;\\s_b._udp;\nName=Q\n"
      "[Desktop Action new]\nX-Other=1\n";
  auto entry = DesktopEntry::parse(text, "", "X-Quillary-DNSSD-Services");
  ASSERT_TRUE(entry);
  // The value is unescaped but not split: \s becomes a space and the semicolons remain in one
  // string.
  EXPECT_EQ(entry->named, std::optional<std::string>("_quillary._tcp; _b._udp;"));
  // X-Other stands only in the action group, so the parse succeeds and just the named value is
  // missing.
  EXPECT_EQ(DesktopEntry::parse(text, "", "X-Other")->named, std::nullopt);
  EXPECT_EQ(DesktopEntry::parse(text, "")->named, std::nullopt);
  EXPECT_EQ(DesktopEntry::parse(text, "", "Name")->named, std::optional<std::string>("Q"));
}

TEST(SoundingApps, ProcessScanFindsRunningBinariesOnly) {
  // readlink writes no terminating zero; the zeroed buffer and the byte held back from its size
  // supply it. The test's own binary is a process sure to be running.
  char self[4096] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  std::string binary = std::filesystem::path(self).filename();
  EXPECT_TRUE(processOfAppRuns(binary));
  EXPECT_FALSE(processOfAppRuns("no-such-application-anywhere"));
  EXPECT_FALSE(processOfAppRuns(""));
}

}  // namespace
