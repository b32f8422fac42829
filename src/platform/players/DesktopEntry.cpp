/*
 * Finds an application's desktop entry file and extracts a few of its values. find() checks the
 * id, walks searchFolders() in order and gives each readable file's text to parse(), stopping at
 * the first that yields an entry. parse() walks the text line by line as views into it and copies
 * only the values it keeps, ranking the "Name" variants by their position in localeKeys(). Nothing
 * is cached: the environment and the files are read anew on each call.
 */
#include "platform/players/DesktopEntry.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "platform/Paths.hpp"
#include "platform/players/PlayerAppId.hpp"

namespace {

std::string_view trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The locale keys to try for "Name", best first: lang_COUNTRY@MODIFIER, lang_COUNTRY,
// lang@MODIFIER, lang.
std::vector<std::string> localeKeys(std::string_view lang) {
  // The modifier is cut off first because it follows the codeset; cutting at the dot first would
  // lose it. "de_DE.UTF-8@euro" leaves "de_DE" and "euro", which gives de_DE@euro, de_DE, de@euro,
  // de.
  std::string_view modifier;
  if (auto at = lang.find('@'); at != std::string_view::npos) {
    modifier = lang.substr(at + 1);
    lang = lang.substr(0, at);
  }
  if (auto dot = lang.find('.'); dot != std::string_view::npos) lang = lang.substr(0, dot);
  std::string_view language = lang, country;
  if (auto us = lang.find('_'); us != std::string_view::npos) {
    language = lang.substr(0, us);
    country = lang.substr(us + 1);
  }
  std::vector<std::string> keys;
  // With no keys only the plain "Name" can match. "C.UTF-8" ends here too, since its codeset is
  // already gone.
  if (language.empty() || language == "C" || language == "POSIX") return keys;
  std::string l(language);
  if (!country.empty() && !modifier.empty()) keys.push_back(l + "_" + std::string(country) + "@" + std::string(modifier));
  if (!country.empty()) keys.push_back(l + "_" + std::string(country));
  if (!modifier.empty()) keys.push_back(l + "@" + std::string(modifier));
  keys.push_back(l);
  return keys;
}

// Undoes the escapes a desktop entry's string values may hold.
std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash that ends the value has nothing to escape and is kept as it is.
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      switch (c) {
        case 's': out.push_back(' '); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case 'r': out.push_back('\r'); break;
        case '\\': out.push_back('\\'); break;
        // Unknown escapes keep their backslash, so "\;" stays two characters.
        default: out.push_back('\\'); out.push_back(c); break;
      }
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// The program of an Exec value: its first word, which may be double-quoted (a backslash in
// quotes escapes the next character); a field code ("%f") is an argument, never the program.
std::string execProgram(std::string_view exec) {
  // Two layers are undone in turn, first the string escapes and then the quoting, so four
  // backslashes inside quotes become two here and one below. The value "/opt/My App/run" in
  // quotes, followed by %U, gives /opt/My App/run.
  const std::string value = unescape(exec);
  std::string out;
  std::size_t i = 0;
  if (!value.empty() && value.front() == '"') {
    for (i = 1; i < value.size() && value[i] != '"'; ++i) {
      // Stepping over the backslash keeps an escaped quote from ending the word. Without a closing
      // quote the rest of the value is taken.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out.push_back(value[i]);
    }
  } else {
    while (i < value.size() && value[i] != ' ' && value[i] != '\t') out.push_back(value[i++]);
  }
  if (out.starts_with("%")) return {};
  return out;
}

std::string envOr(const char* name, std::string fallback) {
  // A variable set to nothing counts as unset.
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::parse(std::string_view text, std::string_view lang,
                                                std::string_view namedKey) {
  const auto keys = localeKeys(lang);
  bool inGroup = false, found = false;
  DesktopEntry entry;
  // Starts one worse than the plain "Name", so that even this one is accepted. For "de_DE" the
  // ranks are de_DE 0, de 1, plain 2, and the start is 3.
  std::size_t bestRank = keys.size() + 1;  // lower is better; keys.size() is the plain "Name"
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = trimmed(text.substr(0, nl));
    // The last line may lack a newline; emptying the text then ends the loop.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other header, such as an action group, switches reading off, so its own "Name" and
      // "Exec" cannot replace those of the main group.
      inGroup = line == "[Desktop Entry]";
      // Only the first "[Desktop Entry]" group counts.
      if (found && inGroup) break;
      found = found || inGroup;
      continue;
    }
    if (!inGroup) continue;
    // Only the first "=" splits the line; later ones belong to the value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimmed(line.substr(0, eq));
    std::string_view value = trimmed(line.substr(eq + 1));
    // Kept apart from the chain below so that a key which also fills a field can be asked for.
    if (!namedKey.empty() && key == namedKey) entry.named = unescape(value);
    if (key == "NoDisplay") {
      entry.noDisplay = value == "true";
    } else if (key == "Exec") {
      entry.program = execProgram(value);
    } else if (key == "Icon") {
      entry.icon = unescape(value);
    } else if (key == "Name") {
      // The strict comparison means the first of several equal "Name" lines wins, and a localised
      // name already found is not replaced. For "Exec", "Icon" and "NoDisplay" the last line wins.
      if (keys.size() < bestRank) {
        bestRank = keys.size();
        entry.name = unescape(value);
      }
    } else if (key.starts_with("Name[") && key.ends_with(']')) {
      // The 6 is the five characters of "Name[" plus the closing bracket: "Name[de]" has 8
      // characters, so 2 are taken from position 5.
      std::string_view locale = key.substr(5, key.size() - 6);
      // Stopping at bestRank skips keys that would be no improvement.
      for (std::size_t rank = 0; rank < keys.size() && rank < bestRank; ++rank) {
        if (locale == keys[rank]) {
          bestRank = rank;
          entry.name = unescape(value);
          break;
        }
      }
    }
  }
  if (!found) return std::nullopt;
  return entry;
}

std::vector<std::filesystem::path> DesktopEntry::searchFolders() {
  std::vector<std::filesystem::path> folders;
  folders.push_back(std::filesystem::path(envOr("XDG_DATA_HOME", (Paths::homeDir() / ".local/share").string())) /
                    "applications");
  std::string dirs = envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::size_t start = 0;
  // A trailing colon makes start equal the size, which gives one last empty piece. Empty pieces
  // are skipped: "/a::/b" yields /a/applications and /b/applications.
  while (start <= dirs.size()) {
    auto colon = dirs.find(':', start);
    std::string one = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!one.empty()) folders.push_back(std::filesystem::path(one) / "applications");
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return folders;
}

std::optional<DesktopEntry> DesktopEntry::find(std::string_view appId) {
  // The id becomes part of a path, so it is checked before it is joined to any folder.
  if (!PlayerAppId::isWellFormed(appId)) return std::nullopt;
  const std::string file = std::string(appId) + ".desktop";
  const std::string lang = envOr("LANG", "");
  for (const auto& folder : searchFolders()) {
    std::error_code ec;
    auto path = folder / file;
    // The error_code overload keeps a missing or unreadable folder from throwing. A file that is
    // absent, too long, unreadable or without the group only moves the search on to the next
    // folder.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kFileLimit) continue;
    std::string text;
    if (!Paths::readFile(path, text)) continue;
    if (auto entry = parse(text, lang)) return entry;
  }
  return std::nullopt;
}
