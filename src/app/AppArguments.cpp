/*
 * Sorts the command line into start, help or bad, and holds the usage text. read() goes through
 * the arguments once, left to right, and compares each with two word lists of the window toolkit,
 * which decide whether the next argument is skipped as a value. It prints nothing and changes no
 * argument; the outcome is only in the Reading it returns.
 */
#include "app/AppArguments.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace AppArguments {

namespace {

// The window toolkit's own arguments (Qt's application classes read and remove them), by
// whether a value follows. Each may also be written with two dashes, and with "=value".
constexpr std::string_view kToolkitWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowtitle",
    "title", "qwindowicon", "icon", "session", "display", "style", "stylesheet", "name", "visual", "qmljsdebugger",
};
constexpr std::string_view kToolkitSwitches[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

// Matches the whole word, case included: "style" is found, "Style" and "sty" are not.
bool listed(const auto& list, std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

}  // namespace

// With no arguments the loop does not run and the default Reading, start, is returned.
Reading read(const std::vector<std::string>& args) {
  Reading reading;
  // Counted by index because a toolkit argument may also consume the one after it.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      // Help wins over anything else on the line: nothing starts.
      return Reading{Reading::Action::help, {}};
    }
    // The first unknown argument is kept, and the rest are searched for help alone: "foo bar"
    // reports "foo", while "foo bar --help" gives help.
    if (reading.action == Reading::Action::bad) continue;
    std::string_view word = a;
    // A lone "-" and words without a dash skip this block and are bad. "--" enters it, but leaves
    // an empty word that is in neither list.
    if (word.size() > 1 && word[0] == '-') {
      word.remove_prefix(word.starts_with("--") ? 2 : 1);
      const auto equals = word.find('=');
      const bool inlineValue = equals != std::string_view::npos;
      // "--style=fusion" loses its dashes, then everything from the "=", and is looked up as
      // "style".
      if (inlineValue) word = word.substr(0, equals);
      // A switch takes no value, so "-reverse" passes but "-reverse=1" falls through to bad.
      if (listed(kToolkitSwitches, word) && !inlineValue) continue;
      if (listed(kToolkitWithValue, word)) {
        // For "-platform offscreen" this steps over "offscreen", which would otherwise count as
        // unknown. When the value is missing, i passes the end and the loop stops.
        if (!inlineValue) ++i;  // its value (Qt ignores one that is missing)
        continue;
      }
    }
    // Stores the argument as typed, with its dashes and value, not the shortened word.
    reading = Reading{Reading::Action::bad, a};
  }
  return reading;
}

std::string usage() {
  return "usage: quillary [--help]\n"
         "Plays this computer's sound through every speaker of the array: local outputs and network nodes\n"
         "(quillary-node). It opens its window, prints the phone remote's link with a QR code, and runs\n"
         "until the window is closed, Ctrl-C or SIGTERM; without a display and without the phone remote\n"
         "(its port cannot be opened) nothing could control it, so it ends with status 1. While the\n"
         "computer has no network address a phone could reach, the phone remote waits for one and its\n"
         "link is printed once it has one. One copy runs at a time; a second start brings the first\n"
         "one's window forward and prints its link.\n"
         "\n"
         "Environment:\n"
         "  QUILLARY_AUDIO=pipewire|sim   the audio system (default: PipeWire when it answers, and also when\n"
         "                                it is on its way (its socket or its enabled user service): then the\n"
         "                                program waits for it; else the simulated one, which plays nothing)\n"
         "  QUILLARY_REMOTE_PORT=N        the phone remote's port (default 41110; 0 picks a free one)\n"
         "  QUILLARY_CONFIG_DIR=PATH      where the settings live, the phone remote's token among them\n"
         "                                (default ~/.config/quillary, or $XDG_CONFIG_HOME/quillary)\n"
         "  QUILLARY_SUPPORT_DIR=PATH     where the lifecycle log, crash reports and node keys live\n"
         "                                (default ~/.local/share/Quillary, or $XDG_DATA_HOME/Quillary)\n"
         "  QT_QPA_PLATFORM=offscreen     run the window without a display (picked by itself when neither\n"
         "                                DISPLAY nor WAYLAND_DISPLAY is set)\n"
         "\n"
         "Headless launch modes: set one of these and quillary prints a report and exits, e.g.\n"
         "ENGINE_TEST=1 quillary (the README says what each runs):\n"
         "  DISCOVERY_DUMP TAP_PLAN AGG_TEST ENGINE_TEST EXTRACT_DIAG SEP_EVAL SECTOR_EVAL LAYOUT_EVAL\n"
         "  RENDER_EVAL DIFFUSE_EVAL TOPO2 TOPO_DIAG LENS_DIAG ARRAYSUM_DIAG SEPLENS_DIAG ARRANGE_TEST\n"
         "  HARNESS_TEST UPDATER_TEST NODE_LOOP_TEST HARNESS_EXPORT=DIR PILOT_DIAG ENGINE_SMOKE=NAME\n"
         "  FACE_SMOKE=SECONDS SNAPSHOT=FILE.png\n"
         "\n"
         "The window toolkit's own options (-platform NAME, -style NAME, ...) are passed to it.\n";
}

}  // namespace AppArguments
