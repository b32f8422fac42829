/*
 * Checks the setup rules in three separate runs: which devices count as the app's own, how the
 * install and reset scripts end, and what the three setup rows say. The helpers compare the
 * model's answers with fixed tables and texts and mostly return a bare bool, which the public
 * checks turn into one label each. A check passes when its label list stays empty. Script texts
 * are only compared, not run. The device check also reads identity files under a root folder, and
 * passes with a note when they are not there.
 */
#include "diagnostics/harness/app/HarnessChecksSetup.hpp"
#include "diagnostics/common/TextMatch.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/harness/app/HarnessChecksTapInstaller.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "model/AggregateManager.hpp"
#include "model/AudioServiceHealth.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "model/Maker.hpp"
#include "model/SetupSteps.hpp"
#include "model/TapInstaller.hpp"
#include "model/TapPreference.hpp"
#include "platform/Paths.hpp"
#include "platform/players/DesktopEntry.hpp"
#include "remote/CompanionApp.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {


// ---- H75 ----

bool tapChoice() {
  using C = TapPreference::Candidate;
  using Opt = std::optional<std::size_t>;
  // After the UID and the name come two flags: whether the device is an aggregate, and whether it
  // has streams.
  const C array{"com.quillary.array", "Quillary Array", true, true};
  const C current{"QuillaryTap_UID", "Quillary", false, true};
  const C earlier{"TarnwickTap_UID", "Tarnwick", false, true};
  // The wanted value is an index into the row's own list, or none. A known UID beats position, so
  // current wins as 0 or 1 depending on where it stands; it also beats a matching name, so {"x",
  // "Quillary"} loses to earlier. Names count only when exactly equal, case included.
  const struct {
    std::vector<C> candidates;
    Opt want;
  } table[] = {
      {{array}, std::nullopt},
      {{array, current}, 1},
      {{array, {"com.speaker.arraytwk", "ArrayTWK", true, true}, {"com.tarnwick.aggregate", "Tarnwick", true, true},
        earlier},
       3},
      {{{"x", "Quillary Array", false, true}}, std::nullopt},
      {{earlier, current}, 1},
      {{current, earlier}, 0},
      {{earlier}, 0},
      {{{"x", "Quillary", false, true}}, 0},
      {{{std::nullopt, "Tarnwick", false, true}}, 0},
      {{{"x", "Quillary 2", false, true},
        {"y", "My Quillary", false, true},
        {"z", "Tarnwick (2)", false, true},
        {"w", "quillary", false, true}},
       std::nullopt},
      {{{"x", "Quillary", false, true}, earlier}, 1},
      {{{"QuillaryTap_UID", "Quillary", true, true}}, std::nullopt},
      {{{"QuillaryTap_UID", "Quillary", false, false}, earlier}, 1},
      {{}, std::nullopt},
      {{{"BlackHole16ch_UID", "BlackHole 16ch", false, true},
        {"BuiltInSpeakerDevice", "MacBook Pro Speakers", false, true}},
       std::nullopt},
      {{{"QuillaryTap_2_UID", "Quillary Mirror", false, true}}, std::nullopt},
  };
  for (const auto& row : table)
    if (TapPreference::pick(row.candidates) != row.want) return false;
  return true;
}

// Both lists must hold exactly two entries, the current one first. The paired conditions follow
// the rule that a UID or a name is enough: "other" is no known UID, yet "ArrayTWK" still
// identifies the device. The negative cases keep the tap itself out of the lists.
bool ownAggregates() {
  const auto& u = RealAggregateManager::allUIDs;
  const auto& n = RealAggregateManager::allNames;
  const auto inU = [&](std::string_view v) { return std::find(u.begin(), u.end(), v) != u.end(); };
  const auto inN = [&](std::string_view v) { return std::find(n.begin(), n.end(), v) != n.end(); };
  return u.size() == 2 && u[0] == "com.quillary.array" && u[1] == "com.speaker.arraytwk" && n.size() == 2 &&
         n[0] == "Quillary Array" && n[1] == "ArrayTWK" && inU("com.quillary.array") &&
         (inU("com.speaker.arraytwk") || inN("ArrayTWK")) && (inU("other") || inN("ArrayTWK")) &&
         inN("Quillary Array") && !inU("QuillaryTap_UID") && !inU("x") && !inU("com.tarnwick.aggregate") &&
         !inN("Quillary") && !inN("Tarnwick");
}

// A device is hidden by its UID or by its name, so "anything" with an aggregate's UID goes, and so
// does "Quillary" with no UID. "Quillary 2" stays visible, which means that starting with the
// app's name is not enough.
bool speakerList() {
  using Opt = std::optional<std::string>;
  const struct {
    const char* name;
    Opt uid;
    bool hidden;
  } cases[] = {
      {"Quillary", "QuillaryTap_UID", true},
      {"Tarnwick", "TarnwickTap_UID", true},
      {"Quillary Mirror", "QuillaryTap_2_UID", true},
      {"TarnwickTap Mirror", "x", true},
      {"Quillary Array", "com.quillary.array", true},
      {"ArrayTWK", "y", true},
      {"anything", "com.speaker.arraytwk", true},
      {"Quillary", std::nullopt, true},
      {"MacBook Pro Speakers", "BuiltInSpeakerDevice", false},
      {"BlackHole 16ch", "BlackHole16ch_UID", false},
      {"JBL Flip 7", "a8-f5-e1", false},
      {"Quillary 2", "z", false},
  };
  for (const auto& c : cases)
    if (AudioSystemDiscovery::isHidden(c.name, c.uid) != c.hidden) return false;
  return true;
}

bool propertyIs(const std::string& fragment, std::string_view key, std::string_view want) {
  // Compared as optionals, so an absent property is a mismatch and not an error.
  return TapInstaller::propertyIn(fragment, key) == std::optional<std::string>(want);
}

// A ";"-separated list value of a desktop entry (the last ";" ends the list).
std::vector<std::string> entryList(const std::string& value) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // For "_quillary._tcp;" the first pass takes the name and moves start to the end, so the loop
  // stops without adding an empty item. An empty value gives an empty list, while "a;;b" keeps its
  // empty middle item.
  while (start < value.size()) {
    const auto semi = value.find(';', start);
    items.push_back(value.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return items;
}

// Ends with a separator because the identity note is appended to it.
constexpr char kFindersPass[] =
    "UID first (v4 before v3), then the exact name; \u201cQuillary Array\u201d, substrings, case, mirrors, aggregates "
    "and stream-less devices never the tap; our aggregates by UID or exact name on an aggregate (current + legacy; "
    "never the tap or the prototype); the speaker list hides both taps, mirrors and aggregates; Bonjour, companion, "
    "bundle and driver ids agree; ";

// ---- H76 ----

// Our AirPlay discovery line (the user's PipeWire daemon) and the audio restart between its two
// occurrences.
constexpr char kAirPlayLine[] =
    "/usr/bin/systemctl --user --machine=\"$(/usr/bin/id -nu \"$PKEXEC_UID\")@.host\" restart pipewire.service "
    "2>/dev/null || true";
// This and the fallback below are searched for as parts of one line, so the rest of that line may
// change freely.
constexpr char kRestartPart[] = "restart pipewire.service pipewire-pulse.service";
constexpr char kRestartFallback[] = "|| /usr/bin/pkill -U \"$PKEXEC_UID\" -x pipewire";

// Accepts a script only if its last five non-empty lines are the AirPlay line, a 2 s sleep, the
// audio restart with its fallback, another 2 s sleep and the AirPlay line again. A command added
// after them fails the check.
bool endsRight(const std::string& script) {
  std::vector<std::string> lines;
  // Blank lines are dropped first because the positions are counted from the end.
  for (auto& line : scriptLines(script))
    if (!line.empty()) lines.push_back(std::move(line));
  if (lines.size() < 5) return false;
  // Index of the first of the five closing lines; a script of 12 lines gives 7. The size test
  // before it keeps the unsigned subtraction from wrapping.
  const std::size_t t = lines.size() - 5;
  if (lines[t] != kAirPlayLine || lines[t + 1] != "/bin/sleep 2" || !contains(lines[t + 2], kRestartPart) ||
      !contains(lines[t + 2], kRestartFallback) || lines[t + 3] != "/bin/sleep 2" || lines[t + 4] != kAirPlayLine)
    return false;
  // The search covers only the lines before the ending and must run to its end without a hit, so
  // the AirPlay line occurs nowhere earlier in the script.
  return std::find(lines.begin(), lines.begin() + std::ptrdiff_t(t), kAirPlayLine) == lines.begin() + std::ptrdiff_t(t);
}

// Pins the verdict at counts of 0, 1, 4 and 40 and for an unreadable count, along with key phrases
// of the sentences. The headline repeats the number, and the explanation of a flagged count opens
// with it, as in "At 4.".
bool verdictsAndSentences() {
  using AudioServiceHealth::verdict;
  const auto v1 = verdict(1);
  if (!v1.fine || v1.headline != "AirPlay audio registrations: 1") return false;
  const auto v0 = verdict(0);
  // Zero is fine, but its explanation may not call it normal.
  if (!v0.fine || v0.headline != "AirPlay audio registrations: 0" || contains(v0.explanation, "Normal")) return false;
  const auto v4 = verdict(4);
  if (v4.fine || v4.headline != "AirPlay audio registrations: 4" || !v4.explanation.starts_with("At 4.")) return false;
  const auto v40 = verdict(40);
  if (v40.fine || v40.headline != "AirPlay audio registrations: 40" || !v40.explanation.starts_with("At 40.") ||
      contains(v40.explanation, "few dozen") || contains(v40.explanation, "measured") ||
      !contains(v40.explanation, "AirPlay discovery loaded 40 times") ||
      !contains(v40.explanation, "all sound on this computer pauses for a moment") ||
      !contains(v40.explanation, "anything playing over AirPlay stops"))
    return false;
  using TapInstaller::Failure;
  // The script's message is trimmed, so " boom " ends up as "boom". An empty message drops the
  // colon and closes the sentence with a full stop. The word "removal" is barred because this
  // wording belongs to a reset.
  if (TapInstaller::airPlayResetFailureSentence(Failure::script(" boom ")) != "The reset did not finish: boom" ||
      TapInstaller::airPlayResetFailureSentence(Failure::script("")) != "The reset did not finish." ||
      !TapInstaller::airPlayResetFailureSentence(Failure::cancelled()).starts_with("Not reset") ||
      contains(TapInstaller::airPlayResetFailureSentence(Failure::script("x")), "removal"))
    return false;
  const std::string_view restart = TapInstaller::restartSentence;
  if (!contains(restart, "a player or AirPlay speaker that was playing may need starting again") ||
      contains(restart, "AirPlay audio service"))
    return false;
  // No count is not fine either, but it has a headline of its own and must explain itself without
  // pointing to Setup.
  const auto none = verdict(std::nullopt);
  return !none.fine && contains(none.headline, "unreadable") && !none.explanation.empty() &&
         !contains(none.explanation, "Setup");
}

// ---- H77 ----

std::vector<std::string> titlesOf(const std::vector<SetupSteps::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.title);
  return out;
}

std::vector<bool> doneOf(const std::vector<SetupSteps::Row>& rows) {
  std::vector<bool> out;
  for (const auto& r : rows) out.push_back(r.done);
  return out;
}

// Row 3's detail, or none when the list has not exactly three rows.
std::optional<std::string> step3(const std::vector<SetupSteps::Row>& rows) {
  if (rows.size() != 3) return std::nullopt;
  return rows[2].detail;
}

}  // namespace

// A plain text search for the first id element, not an XML parse. "<id>com.quillary.app</id>"
// gives the name between the tags. An unclosed or empty element gives none, and so does an id
// holding white space or another tag, because the text is not trimmed.
std::optional<std::string> metainfoId(std::string_view xml) {
  const auto open = xml.find("<id>");
  if (open == std::string_view::npos) return std::nullopt;
  const auto start = open + 4;
  const auto close = xml.find("</id>", start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view id = xml.substr(start, close - start);
  if (id.empty() || id.find_first_of("<> \t\r\n") != std::string_view::npos) return std::nullopt;
  return std::string(id);
}

// Compares the names written in the packaging and tap files with those the code uses. An empty
// root or any one unreadable file skips the whole comparison and still counts as agreement, so a
// computer without the source tree passes.
IdentityResult identities(const std::filesystem::path& root) {
  const IdentityResult skipped{"identity files not found (skipped)", true};
  if (root.empty()) return skipped;
  const auto entryText = readHarnessFile(root / "packaging/linux/quillary.desktop");
  const auto metainfo = readHarnessFile(root / "packaging/linux/com.quillary.app.metainfo.xml");
  const auto tap = readHarnessFile(root / "tools/tap" / TapInstaller::kFragmentName);
  if (!entryText || !metainfo || !tap) return skipped;
  const auto entry = DesktopEntry::parse(*entryText, "", "X-Quillary-DNSSD-Services");
  // The order of these conditions matters: entry and entry->named are optional and must be tested
  // before they are read. The service list must hold exactly one item, so a second service would
  // fail here.
  const bool agree = entry && metainfoId(*metainfo) == std::optional<std::string>("com.quillary.app") &&
                     entry->program == "quillary" && entry->named &&
                     entryList(*entry->named) == std::vector<std::string>{"_quillary._tcp"} &&
                     propertyIs(*tap, "node.name", TapInstaller::kCurrentTapUID) &&
                     propertyIs(*tap, "quillary.tap.name", TapInstaller::kCurrentTapName) &&
                     propertyIs(*tap, TapInstaller::kVersionKey, "5");
  return {"identity files agree", agree};
}

Outcome exactNameFinders() { return exactNameFindersIn(CompanionApp::repoRoot()); }

// Takes the root as a parameter so that it can run on any folder; exactNameFinders supplies the
// repository's own.
Outcome exactNameFindersIn(const std::filesystem::path& root) {
  std::vector<std::string> labels;
  if (!tapChoice()) labels.push_back("pick");
  if (!ownAggregates()) labels.push_back("aggregates");
  if (!speakerList()) labels.push_back("speaker list");
  const auto ids = identities(root);
  if (!ids.agree) labels.push_back("identities (" + ids.note + ")");
  // The note shows in the pass text whether the identity files were compared or skipped.
  if (labels.empty()) return {true, kFindersPass + ids.note, {}};
  return {false, HarnessText::failures(labels), {}};
}

// Tests the scripts as text. The install and remove scripts must share the same ending, and the
// reset script must hold nothing but its own line.
Outcome audioRestartResetsAirPlay() {
  std::vector<std::string> labels;
  if (!endsRight(TapInstaller::shellScript("/usr/share/quillary/tap/quillary-tap.conf")))
    labels.push_back("install script does not end audio-restart-then-AirPlay");
  if (!endsRight(TapInstaller::removeShellScript()))
    labels.push_back("remove script does not end audio-restart-then-AirPlay");
  // Only the count and the two outer lines are compared here; endsRight covers the order of the
  // inner ones for the full scripts.
  const auto lines = TapInstaller::audioRestartLines();
  if (lines.size() != 5 || lines.front() != kAirPlayLine || lines.back() != kAirPlayLine)
    labels.push_back("audioRestartLines");
  // An exact comparison, so even a line break at the end of the reset script would fail.
  if (TapInstaller::airPlayResetShellScript() != std::string("set -e\n") + kAirPlayLine) labels.push_back("reset script");
  if (!verdictsAndSentences()) labels.push_back("verdict");
  if (!labels.empty()) return {false, HarnessText::failures(labels), {}};
  return {true,
          std::string("install/update and removal scripts end: AirPlay discovery restart, 2 s, audio service restart "
                      "(pipewire.service, pipewire-pulse.service), 2 s, AirPlay discovery restart (") +
              kAirPlayLine +
              "); the reset step is set -e then that line; the row's verdict carries the count (0 and 1 fine; 4 and "
              "40 flagged as discovery loaded more than once; nil unreadable, never a finding); the sentences say "
              "all sound pauses and anything playing over AirPlay stops; a failed reset is worded as a reset",
          {}};
}

// Builds the rows for several sets of facts and checks their titles, numbers, done flags and the
// wording of step 3. The facts are, in order, whether the tap is in place, whether the microphone
// is allowed, and the number of speakers.
Outcome setupThreeSteps() {
  using SetupSteps::Facts;
  const auto r0 = SetupSteps::rows(Facts{false, false, 0});
  const auto r3 = SetupSteps::rows(Facts{true, true, 3});
  const auto rMid = SetupSteps::rows(Facts{true, false, 1});
  const auto r1 = SetupSteps::rows(Facts{true, true, 1});
  const auto rNone = SetupSteps::rows(Facts{true, true, 0});
  const std::vector<std::string> titles(SetupSteps::titles.begin(), SetupSteps::titles.end());

  std::vector<std::string> labels;
  // Records a label and carries on, so one run reports all the failed checks together.
  const auto check = [&](bool ok, const char* label) {
    if (!ok) labels.push_back(label);
  };
  // Looks for one phrase in step 3's detail and, if lacks is given, bars another. A list without
  // exactly three rows has no detail and fails.
  const auto s3 = [](const std::vector<SetupSteps::Row>& rows, std::string_view has, std::string_view lacks = {}) {
    const auto d = step3(rows);
    return d && contains(*d, has) && (lacks.empty() || !contains(*d, lacks));
  };
  check(titlesOf(r0) == titles && titlesOf(r3) == titles, "titles/order");
  // The size test comes first and keeps the indexing within the list.
  check(r0.size() == 3 && r0[0].n == 1 && r0[1].n == 2 && r0[2].n == 3, "numbering");
  check(doneOf(r0) == std::vector<bool>{false, false, false}, "none done");
  check(doneOf(r3) == std::vector<bool>{true, true, true}, "all done");
  // One speaker is present, yet step 3 is not done, because the microphone step before it is still
  // open.
  check(doneOf(rMid) == std::vector<bool>{true, false, false}, "mid done");
  check(s3(r3, "3 speakers"), "count in step 3");
  // "1 speakers" contains "1 speaker", so finding the singular proves nothing until the plural is
  // barred too.
  check(s3(r1, "1 speaker", "1 speakers"), "singular");
  check(s3(rNone, "No speaker"), "none found wording");
  // Tap and microphone are both open here, and the detail must name the tap, the earlier step. It
  // may not say "press Start" while a step before it is open.
  check(s3(r0, "tap first", "press Start"), "step 3 before step 1");
  check(s3(rMid, "microphone first", "press Start"), "step 3 before step 2");
  // Stands in for a missing detail, so malformed rows show up as a mismatch in the comparison
  // below.
  std::string r2Detail = "x";
  if (r3.size() == 3) r2Detail = step3(SetupSteps::rows(Facts{true, true, 2})).value_or("x");
  check(SetupSteps::startDetail(2) == r2Detail, "startDetail is the row's detail");
  // The credits state where the tap comes from, the libraries and their licences, the crash
  // note and where the tap is removed.
  const std::string_view credits = Maker::aboutCredits;
  check(contains(credits, "The system-audio tap is a PipeWire virtual sink") && contains(credits, "Built with") &&
            contains(credits, "(LGPL") && contains(credits, "crash") && contains(credits, "Setup extras"),
        "credits");
  if (!labels.empty()) return {false, HarnessText::failures(labels), {}};
  std::string joinedTitles;
  // The separator goes before each title except the first.
  for (std::size_t i = 0; i < titles.size(); ++i) joinedTitles += (i ? " / " : "") + titles[i];
  // Quotes the detail for three speakers, so the pass text shows the real wording.
  return {true,
          "rows: " + joinedTitles + "; done flags follow the facts; step 3 names the count (" + step3(r3).value_or("") +
              "); About carries the tap's origin and the crash sentence",
          {}};
}

}  // namespace HarnessChecks
