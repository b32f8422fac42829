#pragma once
// The last three harness checks: the exact-name finders (H75: the tap's pick, the program's own
// aggregates, the speaker list's hiding rule, and the identities the app's desktop entry and
// metainfo and the tap's property list carry in the source tree), the audio-restart tail of the
// installer scripts and the AirPlay registration wording (H76), and the three Setup steps and
// the About credits (H77). Main thread (the harness run); they read at most three files of the
// source tree and write nothing.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/harness/HarnessSelfTest.hpp"

namespace HarnessChecks {

// H75 "exact-name finders": exactNameFindersIn(CompanionApp::repoRoot()).
HarnessSelfTest::Outcome exactNameFinders();
// H75 with the identities read under the given source-tree root.
HarnessSelfTest::Outcome exactNameFindersIn(const std::filesystem::path& root);
// H76 "audio restart resets the AirPlay registrations".
HarnessSelfTest::Outcome audioRestartResetsAirPlay();
// H77 "Setup is three steps and nothing else".
HarnessSelfTest::Outcome setupThreeSteps();

// The app and tap identities under a source-tree root (the desktop entry, the metainfo and the
// tap's fragment): "identity files agree", "identity files not found (skipped)" when a file
// cannot be read, or the label "identities (identity files agree)" when a value differs.
struct IdentityResult {
  std::string note;
  bool agree = true;
};
IdentityResult identities(const std::filesystem::path& root);

// The text of the first <id>...</id> element of a metainfo file; none when there is none.
std::optional<std::string> metainfoId(std::string_view xml);

}  // namespace HarnessChecks
