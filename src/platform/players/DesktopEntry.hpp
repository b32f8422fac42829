#pragma once
// DesktopEntry: what an application's desktop entry ("<app id>.desktop" in an "applications"
// folder of the XDG data folders) says about it: the name shown to the user, localised from
// LANG, whether it is shown in menus at all, and its icon. The now-playing reader labels
// sources with it and the site-icon fetcher takes app icons from it. Any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct DesktopEntry {
  std::string name;        // "Name", localised; empty when the entry has none
  bool noDisplay = false;  // "NoDisplay=true"
  std::string icon;        // "Icon": an absolute file path or an icon theme name; empty when none
  std::string program;     // the program of "Exec": its first word, unquoted; empty when none
  std::optional<std::string> named;  // the value of the key parse() was asked for, when present

  // The largest entry file read; a longer file counts as no entry.
  static constexpr std::size_t kFileLimit = 256 * 1024;

  // The "[Desktop Entry]" group of an entry file's text; `lang` is a LANG value
  // ("de_DE.UTF-8@euro"). namedKey: one more key of the group whose value goes to `named`
  // (unescaped); none when empty. Nothing when the text has no such group.
  static std::optional<DesktopEntry> parse(std::string_view text, std::string_view lang,
                                           std::string_view namedKey = {});
  // The entry of an app id: the first "<appId>.desktop" found under $XDG_DATA_HOME (else
  // ~/.local/share), then each folder of $XDG_DATA_DIRS (else /usr/local/share:/usr/share),
  // in "applications". Nothing for an id that is not a well-formed file name.
  static std::optional<DesktopEntry> find(std::string_view appId);
  // The folders find() searches, in order.
  static std::vector<std::filesystem::path> searchFolders();
};
