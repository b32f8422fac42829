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
// The host the updater asks for its manifest (the build setting, else "updates.quillary.example").
std::string updateHost();

// The About panel's credits: three paragraphs separated by one empty line. The first says what
// the system-audio tap is, the second names the libraries the program links with their
// licences (the list scripts/deps.sh installs for the build), the third is the crash-report note.
inline constexpr std::string_view aboutCredits =
    "The system-audio tap is a PipeWire virtual sink that Quillary sets up on this computer. "
    "To remove it: Engineer \u203A Setup extras.\n"
    "\n"
    "Built with Qt (LGPL 3), PipeWire (MIT), KissFFT (BSD), OpenSSL (Apache 2.0), libcurl (curl licence), "
    "nlohmann/json (MIT), ICU (Unicode licence), libpng (libpng licence), libjpeg-turbo (IJG and BSD), "
    "libsndfile (LGPL 2.1), libsamplerate (BSD), Expat (MIT), Avahi (LGPL 2.1), libqrencode (LGPL 2.1), "
    "x264 (GPL 2), sdbus-c++ (LGPL 2.1), libplist (LGPL 2.1), FreeType (FreeType licence) and Fontconfig (MIT).\n"
    "\n"
    "If Quillary ever crashes, it saves a report on this computer. Nothing is sent unless you press "
    "Send on the next launch.";

}  // namespace Maker
