// The system's texts speak of the computer the user has: no other platform's words in any text
// the program shows (the window, the phone and TV pages, notices, reports), only where a program
// parses the text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "appservices/CrashReports.hpp"
#include "appservices/Household.hpp"
#include "appservices/Permissions.hpp"
#include "appservices/Relocation.hpp"
#include "appservices/Updater.hpp"
#include "model/EngineError.hpp"
#include "model/Lifecycle.hpp"
#include "model/Maker.hpp"
#include "model/SetupSteps.hpp"
#include "model/TapInstaller.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "uilogic/ChainStripRules.hpp"
#include "uilogic/EngineerPanelRules.hpp"
#include "uilogic/LinkBudgetRules.hpp"
#include "uilogic/MixLawTexts.hpp"
#include "uilogic/NodeLinkRules.hpp"
#include "uilogic/RoomHealthTexts.hpp"
#include "uilogic/SceneSenderTexts.hpp"
#include "uilogic/SetupRowModels.hpp"

namespace {

// The other platform's words: its name, its machines, its settings app, its file manager, its
// audio setup app, its status type, its audio daemon, its quit key, its script language, its app
// check, and its ways to install and delete an app.
const std::regex kForeign(
    R"(\b(macOS|Mac|MacBook|iMac|Finder|System Settings|Audio MIDI Setup|OSStatus|coreaudiod|Cmd-Q|AppleScript|)"
    R"(Gatekeeper)\b|Apple's|drag the new app|Applications to the Trash)");

bool foreign(const std::string& text) { return std::regex_search(text, kForeign); }

TEST(PlatformWords, ChangedTextsUseThisComputersWords) {
  struct Case {
    const char* name;
    std::string text;
    const char* word;  // the word the text now uses in place of the other platform's
  };
  const std::vector<Case> cases = {
      {"About credits", std::string(Maker::aboutCredits), "on this computer"},
      {"Bluetooth note", std::string(SetupSteps::bluetoothDetail), "Settings \u203a Bluetooth"},
      {"Bluetooth word", std::string(SetupSteps::bluetoothWord), "The system may ask later"},
      {"tap install ask", TapInstaller::restartSentence, "The system will ask for an administrator"},
      {"tap missing", EngineError::tapMissing().localizedDescription(), "the computer\u2019s password"},
      {"wired delivery hole", Lifecycle::deliveryHoleNotice("Pi", 212, 221, 2, "Ethernet"), "this computer\u2019s Wi-Fi"},
      {"sleep pause", Household::kSleepPauseNotice, "when the computer wakes"},
      {"relocation advice", Relocation::kFinderAdvice, "In the file manager"},
      {"update downloaded", Updater::downloadedLine("Quillary-0.3.zip"), "unpack the archive and run the quillary"},
      {"crash report identity", CrashReports::identityBlock("1.0 (7)", "Debian 12", 7), "\nLinux: Debian 12\n"},
      {"jitter reason", NetNode::jitterReasonFor("Ethernet", "Wi-Fi", true), "this computer on Wi-Fi"},
      {"remove tap alert", std::string(SetupRows::kRemoveInformative), "The system will ask"},
      {"remove tap row", SetupRows::removeDefaultDetail(), "The system asks"},
      {"microphone denied", std::string(SetupRows::kMicrophoneDeniedDetail), "Open Settings"},
      {"forget message", std::string(NodeLinkRules::kForgetMessage), "this computer forgets its key"},
      {"forget help", NodeLinkRules::forgetHelp("Den node"), "this computer\u2019s list"},
      {"tap missing help", std::string(ChainStripRules::kTapMissingHelp), "what your computer plays"},
      {"microphone off help", std::string(ChainStripRules::kMicOffHelp), "the system counts reading your computer"},
      {"sender timing help", std::string(SceneSenderTexts::kTimingHelp), "the system's real-time scheduling"},
      {"link budget help", std::string(LinkBudgetRules::kGroupHelp), "this computer's radio"},
      {"9.1.6 chip", std::string(MixLawTexts::k916.help), "declare Atmos 9.1.6"},
      {"tap layout help", std::string(MixLawTexts::kTapHelpTail), "(in the sound settings)"},
      {"room health host", RoomHealthTexts::kThisMac, "This computer"},
      {"poster chip", std::string(EngineerPanelRules::kTvChips[0].help), "The face this computer hosts"},
      {"microphone sentence", Permissions::sentence(PermissionKind::microphone), "through the tap, not the microphone"},
      {"denied word", Permissions::word(PermissionState::denied), "open Settings"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(foreign(c.text)) << c.name << ": " << c.text;
    EXPECT_NE(c.text.find(c.word), std::string::npos) << c.name << ": " << c.text;
  }
}

// Texts a program reads back keep their words even where they name the other platform.
struct Kept {
  const char* file;     // path under src/
  const char* literal;  // the literal's content
};
const std::vector<Kept> kParsed = {
    // Device-name match of the built-in speakers (the name the audio system reports).
    {"engine/RealEngineHAL.cpp", "MacBook"},
};

// The string literals of a C++ file (escapes left as written), outside comments.
std::vector<std::string> cppLiterals(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (c == '\'') {
      for (++i; i < text.size() && text[i] != '\''; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '"' && i > 0 && text[i - 1] == 'R') {
      const std::size_t open = text.find('(', i);
      const std::string close = ")" + text.substr(i + 1, open - i - 1) + "\"";
      const std::size_t end = text.find(close, open);
      if (end == std::string::npos) break;
      out.push_back(text.substr(open + 1, end - open - 1));
      i = end + close.size() - 1;
    } else if (c == '"') {
      std::string literal;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) literal += text[i++];
        literal += text[i];
      }
      out.push_back(literal);
    }
  }
  return out;
}

// The lines of a web page outside its script comments (text, markup and script strings).
std::vector<std::string> pageLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 2, "//") == 0) continue;
    out.push_back(line);
  }
  return out;
}

TEST(PlatformWords, NoTextInTheProgramNamesTheOtherPlatform) {
  const std::filesystem::path src = std::filesystem::path(QUILLARY_SOURCE_DIR) / "src";
  std::vector<std::string> strays;
  std::set<std::string> keptSeen;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const auto ext = entry.path().extension().string();
    const bool cpp = ext == ".cpp" || ext == ".hpp";
    const bool page = ext == ".html" || ext == ".js";
    if (!entry.is_regular_file() || (!cpp && !page)) continue;
    ++files;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string rel = std::filesystem::relative(entry.path(), src).generic_string();
    // The self-test reports (diagnostics/) are developers' instruments whose fixture names and
    // labels the checks pin word for word; they are not texts a user reads.
    if (rel.rfind("diagnostics/", 0) == 0) continue;
    for (const std::string& piece : cpp ? cppLiterals(text) : pageLines(text)) {
      if (!foreign(piece)) continue;
      bool kept = false;
      for (const auto& k : kParsed) {
        if (rel == k.file && piece == k.literal) kept = true, keptSeen.insert(k.file);
      }
      if (!kept) strays.push_back(rel + ": " + piece);
    }
  }
  EXPECT_GT(files, 100u) << "the source tree was not found at " << src;
  EXPECT_TRUE(strays.empty()) << [&] {
    std::string all;
    for (const auto& s : strays) all += "\n  " + s;
    return all;
  }();
  EXPECT_EQ(keptSeen.size(), kParsed.size()) << "a kept text is gone: drop it from the list";
}

TEST(PlatformWords, TheScanFindsStraysInLiteralsAndPagesOnly) {
  const std::string code =
      "// the Mac in a comment\n"
      "const char* a = \"on this Mac\";  // and macOS here\n"
      "/* Finder */ const char* b = \"Settings \\\"quoted\\\" here\";\n"
      "const char c = '\"'; const char* d = R\"x(open System Settings)x\";\n";
  std::vector<std::string> hits;
  for (const auto& l : cppLiterals(code)) {
    if (foreign(l)) hits.push_back(l);
  }
  EXPECT_EQ(hits, (std::vector<std::string>{"on this Mac", "open System Settings"}));
  EXPECT_FALSE(foreign("MacIntel"));
  EXPECT_FALSE(foreign("Mozilla/5.0 (X11; Linux x86_64)"));
  EXPECT_TRUE(foreign("Can\u2019t reach the Mac"));
  EXPECT_TRUE(foreign("Mic stream failed (OSStatus -5)."));
  EXPECT_TRUE(foreign("clean terminate (Cmd-Q / system quit)"));
  EXPECT_TRUE(foreign("quit it and move it from Applications to the Trash"));
  EXPECT_TRUE(foreign("Quit Quillary, drag the new app into Applications, and open it."));
  EXPECT_EQ(pageLines("  // a Mac comment\n<div>On the Mac</div>\n").size(), 1u);
}

}  // namespace
