#pragma once
// AppIdentity: who the program is on this machine: its support folder (the one folder of its
// own files, shared with Paths), whether this process is a test process, the HTTP user agent.
#include <filesystem>
#include <optional>
#include <string>

namespace AppIdentity {

// The support folder ("Quillary" under the user's data folder); created on demand.
std::filesystem::path supportDir();
// True when any launch-mode variable, CRASH_TEST or CRASH_TEST_DIR is present (worked out
// once per process).
bool isTestProcess();
// Tests only: answers isTestProcess() with the given value (none: the environment again).
void setTestProcessOverride(std::optional<bool> value);
// "Quillary/<version> (<maker's address>)".
std::string userAgent();
// The program's version text.
std::string version();

}  // namespace AppIdentity
