#pragma once
// AppIdentity: who the program is on this machine: its support folder (the one folder of its
// own files, shared with Paths), the earlier product's support folder and preferences file,
// whether this process is a test process, and the HTTP user agent. Any thread.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace AppIdentity {

// The support folder ("Quillary" under the user's data folder); created on demand.
std::filesystem::path supportDir();
// The earlier product's support folder ("Tarnwick" under the user's data folder), not created.
std::filesystem::path legacySupportDir();
// The earlier product's preferences file: home + "/Library/Preferences/
// com.halvect.tarnwick.array.plist" (a place that normally does not exist on this system).
std::filesystem::path legacyDefaultsPlist();

// True when env holds any launch-mode variable, CRASH_TEST or CRASH_TEST_DIR (presence
// counts, whatever the value).
bool isTestEnvironment(const std::map<std::string, std::string>& env);
// isTestEnvironment() of the process environment, worked out once per process.
bool isTestProcess();
// Tests only: answers isTestProcess() with the given value (none: the environment again).
void setTestProcessOverride(std::optional<bool> value);

// "Quillary/" + the short version ("dev" when absent or empty) + " (" + the maker's web
// address + ")".
std::string userAgent();

}  // namespace AppIdentity
