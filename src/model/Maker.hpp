#pragma once
// Maker: the maker's addresses and the About credits text, in one place. The names live under
// the reserved "quillary.example" domain, which never resolves to anybody's server; packagers
// may point the updater at another host with a build setting (QUILLARY_UPDATE_HOST).
#include <string>
#include <string_view>

namespace Maker {

// The maker's web address (the user agent carries it).
inline constexpr std::string_view webAddress = "https://quillary.example";
// The web site's domain.
inline constexpr std::string_view webDomain = "quillary.example";
// The one support address every crash mail draft goes to.
inline constexpr std::string_view supportEmail = "support@quillary.example";
// Where the published source of the system-audio tap lives.
inline constexpr std::string_view tapSourceAddress = "https://quillary.example/tap-source";

// The host the updater asks for its manifest (the build setting, else "updates.quillary.example").
std::string updateHost();

// The About panel's credits: two paragraphs separated by one empty line.
inline constexpr std::string_view aboutCredits =
    "The system-audio tap is a modified version of BlackHole \u00A9 2019 Existential Audio Inc., "
    "used under the GNU GPL version 3. "
    "Changed for Quillary: the device name, 16 channels, a published lip-sync latency and the "
    "Atmos 9.1.6 layout. "
    "The tap is not BlackHole and is not made by Existential Audio Inc. or BlackHole's authors. "
    "Its licence and notice come with the app, next to the driver, and its complete source is "
    "published at https://quillary.example/tap-source. "
    "To remove it: Engineer \u203A Setup extras.\n"
    "\n"
    "If Quillary ever crashes, it saves a report on this Mac. Nothing is sent unless you press "
    "Send on the next launch.";

}  // namespace Maker
