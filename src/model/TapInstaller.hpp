#pragma once
// TapInstaller: the pure rules about the system-audio tap this application installs. The store
// (waiting for a freshly installed tap) and the engine (tap-layout negotiation) ask them; the
// Setup sheet builds on them. Pure; any thread.
#include <optional>
#include <string>

namespace TapInstaller {

// The current tap's uid and device name.
inline constexpr const char* kCurrentTapUID = "QuillaryTap_UID";
inline constexpr const char* kCurrentTapName = "Quillary";

// True when the device is this application's current tap: with a non-empty uid, the uid equals
// "QuillaryTap_UID" (the name is not looked at); otherwise the name equals "Quillary"; with
// neither, false. Earlier drivers and second instances are never current.
bool isCurrentTap(const std::optional<std::string>& name, const std::optional<std::string>& uid);

}  // namespace TapInstaller
