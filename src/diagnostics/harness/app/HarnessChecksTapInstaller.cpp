/*
 * Feeds fixed facts, names, versions and paths to the tap installer's functions and compares the
 * plans, identities and script texts they return with literal expectations. tapInstall owns one
 * vector of failure labels and passes it by reference through the helpers; a helper adds to it
 * only on a mismatch, so an empty vector at the end is the pass. The install and removal scripts
 * are built once there, examined line by line, and then reused for the wrapper round trip. Scripts
 * are handled purely as text, and the fragment step is the only one here that writes to disk.
 */
#include "diagnostics/harness/app/HarnessChecksTapInstaller.hpp"
#include "diagnostics/common/TextMatch.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/TapInstaller.hpp"
#include "model/TapPreference.hpp"
#include "platform/system/PrivilegedRunner.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using TapInstaller::Action;
using TapInstaller::Facts;
using TapInstaller::Failure;
using TapInstaller::Phase;
using TapInstaller::Plan;

namespace {

// Fixed text returned only when no label was collected. It is not derived from the checks, so a
// changed expectation below needs its phrase changed here by hand.
constexpr char kTapInstallerPassDetail[] =
    "no tap \u2192 Install (Re-check, the password/restart sentence); none bundled \u2192 Re-check, says why; "
    "BlackHole \u2192 done, named, ours offered; ours 1 < 2 \u2192 Update (withheld live); current/newer/unread "
    "\u2192 done; v3 \u201cTarnwick\u201d with 50-quillary-tap.conf absent \u2192 Update (by UID and by name; withheld "
    "live; none bundled \u2192 done); a foreign UID is not ours; busy; failures lead; late device wins; dotted "
    "compare; own tap by UID then exact name; fragment version read; an earlier build's tap folder \u2192 Update; "
    "root script quoted, the earlier tap folders removed after the staged copy and before the swap; Remove takes "
    "the fragment and the earlier folders";

// The installed locations and the script lines this system's installer writes.
constexpr char kFolder[] = "/etc/pipewire/pipewire.conf.d";
// Parent of the tap folders an earlier build left behind; the scripts must delete them from here.
constexpr char kLegacyFolder[] = "/usr/local/lib/quillary";
// The script runs as root, so a plain user-level restart would address root's own services.
// PKEXEC_UID, which pkexec sets to the calling user's id, directs systemctl to that user's service
// manager instead, and after || pkill runs only if systemctl fails, matching the exact process
// name.
constexpr char kAudioRestartLine[] =
    "/usr/bin/systemctl --user --machine=\"$(/usr/bin/id -nu \"$PKEXEC_UID\")@.host\" restart pipewire.service "
    "pipewire-pulse.service || /usr/bin/pkill -U \"$PKEXEC_UID\" -x pipewire";
// Long enough to tell the audio restart from the AirPlay line, which starts the same way.
constexpr char kAudioRestartPrefix[] =
    "/usr/bin/systemctl --user --machine=\"$(/usr/bin/id -nu \"$PKEXEC_UID\")@.host\" restart pipewire.service "
    "pipewire-pulse.service";
// Paired below with our own tap name to show that a UID, when there is one, outweighs the name.
constexpr char kForeignUID[] = "com.example.othertap";

std::string folderPath(const std::string& name) { return std::string(kFolder) + "/" + name; }
std::string legacyPath(const std::string& name) { return std::string(kLegacyFolder) + "/" + name; }
// Compared with a whole script line, so spacing and quotes count. Plain single quotes suffice
// because the names passed in contain no apostrophe. The -rf is for folders; removeLine uses -f
// for the single fragment file.
std::string legacyRemoveLine(const std::string& name) { return "/bin/rm -rf '" + legacyPath(name) + "'"; }
std::string removeLine(const std::string& name) { return "/bin/rm -f '" + folderPath(name) + "'"; }


std::string actionName(Action a) {
  switch (a) {
    case Action::install: return "install";
    case Action::update: return "update";
    case Action::recheck: return "recheck";
  }
  return "?";
}

// Only failed leaves the first switch by break, so the code below it deals with failures alone.
// The failure is optional and is tested before it is read.
std::string phaseDump(const Phase& p) {
  switch (p.kind) {
    case Phase::Kind::idle: return "idle";
    case Phase::Kind::installing: return "installing";
    case Phase::Kind::waiting: return "waiting";
    case Phase::Kind::dryRun: return "dryRun";
    case Phase::Kind::failed: break;
  }
  if (!p.failure) return "failed";
  switch (p.failure->kind) {
    case Failure::Kind::cancelled: return "failed(cancelled)";
    case Failure::Kind::timedOut: return "failed(timedOut)";
    case Failure::Kind::script: return "failed(script(" + HarnessText::quoted(p.failure->message) + "))";
  }
  return "failed";
}

// Puts the whole plan into the failure label, so one failed rule also shows the other fields. The
// secondary actions are joined by hand; install and recheck become "[install, recheck]", and none
// gives "[]".
std::string planDump(const Plan& p) {
  std::vector<std::string> secondary;
  for (Action a : p.secondary) secondary.push_back(actionName(a));
  std::string secondaryText = "[";
  for (std::size_t i = 0; i < secondary.size(); ++i) secondaryText += (i ? ", " : "") + secondary[i];
  secondaryText += "]";
  return HarnessText::value("Plan", {{"done", HarnessText::boolean(p.done)},
                                     {"primary", p.primary ? actionName(*p.primary) : HarnessText::nil()},
                                     {"secondary", secondaryText},
                                     {"busy", HarnessText::boolean(p.busy)},
                                     {"detail", HarnessText::quoted(p.detail)}});
}

// Takes the facts by value and hands them back, so calls can be nested: bundled("2",
// tap("Quillary")) describes a bundled version 2 and a listed tap at once. The flag and the
// version are separate facts and have to be set together.
Facts bundled(std::string version, Facts f = {}) {
  f.bundledVersion = std::move(version);
  f.hasBundled = true;
  return f;
}

// Leaving out the UID keeps it empty, which makes the installer fall back on the name.
Facts tap(std::optional<std::string> name, std::optional<std::string> uid = std::nullopt, Facts f = {}) {
  f.tapName = std::move(name);
  f.tapUID = std::move(uid);
  return f;
}

using Rule = std::function<bool(const Plan&)>;

// Judges the plan for facts by rules in order; the first that fails appends label + the dump once.
void situation(std::vector<std::string>& labels, const std::string& label, const Facts& facts,
               const std::vector<Rule>& rules) {
  // The plan is computed once, so the dump in the label is the very plan the rule rejected.
  const Plan p = TapInstaller::plan(facts);
  for (const auto& rule : rules) {
    if (!rule(p)) {
      labels.push_back(label + planDump(p));
      return;
    }
  }
}

// These factories capture their argument by value because the returned rule outlives the call that
// made it.
Rule done(bool want) { return [want](const Plan& p) { return p.done == want; }; }
// Passing std::nullopt demands that no primary action is offered; it does not mean "don't care".
// To leave the primary open, omit the rule.
Rule primary(std::optional<Action> want) { return [want](const Plan& p) { return p.primary == want; }; }
// Compares the entire list including its order, so an additional action fails too.
Rule secondary(std::vector<Action> want) { return [want](const Plan& p) { return p.secondary == want; }; }
Rule busy(bool want) { return [want](const Plan& p) { return p.busy == want; }; }
Rule has(std::string part) { return [part](const Plan& p) { return contains(p.detail, part); }; }
Rule lacks(std::string part) { return [part](const Plan& p) { return !contains(p.detail, part); }; }
// Pins the position as well as the words, which is how the failure cases below prove that the
// failure sentence comes first in the detail.
Rule startsWith(std::string part) { return [part](const Plan& p) { return p.detail.starts_with(part); }; }

void plans(std::vector<std::string>& labels) {
  const std::string restart = TapInstaller::restartSentence;
  const std::string live = TapInstaller::liveSentence;
  // Version 2 is bundled and no tap is listed: Install leads, Re-check stays as the second choice,
  // and the text must announce the restart without mentioning BlackHole.
  situation(labels, "no tap ", bundled("2"),
            {done(false), primary(Action::install), secondary({Action::recheck}), has(restart), busy(false),
             lacks("BlackHole")});
}

void namesAndPaths(std::vector<std::string>& labels) {
  // Generic because the lists compared need not share one container type. The four-iterator form
  // of std::equal compares lengths as well, so a name added on one side fails instead of being
  // ignored.
  const auto eq = [](const auto& got, const std::vector<std::string>& want) {
    return std::equal(got.begin(), got.end(), want.begin(), want.end());
  };
  std::vector<std::string> legacyPaths;
  for (const auto& p : TapInstaller::legacyInstalledURLs()) legacyPaths.push_back(p.string());
  // Order matters in these lists: the current identity comes first and the earlier one second. One
  // label covers the whole group, so a failure does not tell which list differs.
  const bool ok = eq(TapPreference::names, {"Quillary", "Tarnwick"}) &&
                  eq(TapPreference::uids, {"QuillaryTap_UID", "TarnwickTap_UID"}) &&
                  eq(TapPreference::mirrorUIDs, {"QuillaryTap_2_UID", "TarnwickTap_2_UID"}) &&
                  eq(TapInstaller::legacyBundleNames, {"QuillaryTap.driver", "TarnwickTap.driver"}) &&
                  TapInstaller::installedURL().string() == folderPath("50-quillary-tap.conf") &&
                  legacyPaths ==
                      std::vector<std::string>{legacyPath("QuillaryTap.driver"), legacyPath("TarnwickTap.driver")};
  if (!ok) labels.push_back("labels / names");
}

void morePlans(std::vector<std::string>& labels) {
  const std::string restart = TapInstaller::restartSentence;
  const std::string live = TapInstaller::liveSentence;
  const std::string blackHole = "BlackHole 16ch";

  // With nothing bundled there is nothing to install, so only Re-check remains and the text has to
  // say why.
  situation(labels, "no bundle ", Facts{},
            {done(false), primary(std::nullopt), secondary({Action::recheck}), has("carries no system-audio tap driver")});
  // Another loopback device already does the job, hence done, yet our own tap is still offered as
  // the primary action.
  situation(labels, "blackhole ", bundled("2", tap(blackHole)),
            {done(true), primary(Action::install), secondary({}), has(blackHole), has(restart)});
  situation(labels, "blackhole no bundle ", tap(blackHole),
            {done(true), primary(std::nullopt), has(blackHole), lacks("Quillary")});
  // Same facts with the array live: the offer is withheld, since installing would restart the
  // audio, and the live sentence explains it.
  Facts blackHoleLive = bundled("2", tap(blackHole));
  blackHoleLive.arrayLive = true;
  situation(labels, "blackhole live ", blackHoleLive, {done(true), primary(std::nullopt), has(live)});
  // Our fragment is already on disk although the listed tap is BlackHole, so Install must not be
  // offered again.
  Facts blackHoleOurs = bundled("2", tap(blackHole));
  blackHoleOurs.installed = true;
  situation(labels, "blackhole ours on disk ", blackHoleOurs, {done(true), primary(std::nullopt)});

  // Installed 1 against bundled 2 is the basic update case. The live, nothing-to-offer and
  // failed-update cases below start from copies of it, so changing these facts changes them too.
  Facts older = bundled("2", tap("Quillary"));
  older.installed = true;
  older.installedVersion = "1";
  situation(labels, "older ", older, {done(true), primary(Action::update), has("Quillary"), has(restart)});
  Facts olderLive = older;
  olderLive.arrayLive = true;
  situation(labels, "older live ", olderLive, {done(true), primary(std::nullopt), has(live)});
  // An earlier build's tap folder beside a fragment without a version: replaced once.
  Facts earlierFolder = bundled("2", tap("Quillary", "QuillaryTap_UID"));
  // No installed version is set, and the "unread" row below shows that this alone offers nothing.
  // The legacy flag is therefore what has to bring up Update here.
  earlierFolder.installed = true;
  earlierFolder.legacyInstalled = true;
  situation(labels, "earlier folder ", earlierFolder,
            {done(true), primary(Action::update), has("A newer version came with this app."), has(restart)});

  // The installed-tap sentence for "Quillary": its fixed parts, whatever the system is called.
  const std::vector<Rule> installedSentence = {
      done(true), primary(std::nullopt), secondary({}), startsWith("Installed. "),
      has(" lists it as \u201cQuillary\u201d in Sound settings; the array can hear what your "),
      [](const Plan& p) { return p.detail.ends_with(" plays."); }};
  // Against bundled version 2 these are an equal version, a higher one and one that could not be
  // read. None is provably older, so Update must not appear.
  const std::pair<const char*, std::optional<std::string>> nothingToOffer[] = {
      {"current", "2"}, {"installed newer", "3"}, {"unread", std::nullopt}};
  for (const auto& [name, version] : nothingToOffer) {
    Facts f = older;
    f.installedVersion = version;
    situation(labels, std::string(name) + " ", f, installedSentence);
  }

  // These facts leave installed and installedVersion unset, so Update has to follow from the
  // listed tap being the earlier one, known by UID or by name, and not from a version comparison.
  const std::vector<Rule> v3 = {done(true), primary(Action::update), secondary({}), has("\u201cTarnwick\u201d"),
                                has("A newer version came with this app."), has(restart)};
  situation(labels, "v3 by uid ", bundled("4", tap("Tarnwick", "TarnwickTap_UID")), v3);
  situation(labels, "v3 by name ", bundled("4", tap("Tarnwick")), v3);
  Facts v3Live = bundled("4", tap("Tarnwick", "TarnwickTap_UID"));
  v3Live.arrayLive = true;
  situation(labels, "v3 live ", v3Live, {done(true), primary(std::nullopt), has(live)});
  // The earlier tap still works, so the plan is done, but without a bundled tap there is nothing
  // to update it with.
  situation(labels, "v3 no bundle ", tap("Tarnwick", "TarnwickTap_UID"),
            {done(true), primary(std::nullopt), secondary({})});
  // The name is ours but the UID is not, so the device must not count as ours. Only Update is
  // ruled out; the rule leaves other primary actions open.
  situation(labels, "foreign uid ", bundled("4", tap("Quillary", kForeignUID)),
            {[](const Plan& p) { return p.primary != Action::update; }, lacks("A newer version")});

  // While an install runs or waits, the plan must offer no button at all, which prevents a second
  // start. Checked without situation() so that the label can name the phase.
  for (const Phase& phase : {Phase::installing(), Phase::waiting()}) {
    Facts f = bundled("2");
    f.phase = phase;
    const Plan p = TapInstaller::plan(f);
    if (p.done || p.primary || !p.secondary.empty() || !p.busy) labels.push_back("busy " + phaseDump(phase));
  }

  // After a failure the same action stays available for another try, and the detail opens with the
  // reason.
  Facts cancelled = bundled("2");
  cancelled.phase = Phase::failed(Failure::cancelled());
  situation(labels, "cancelled ", cancelled,
            {primary(Action::install), startsWith(TapInstaller::failureSentence(Failure::cancelled()))});
  // The current version is on disk but no tap is listed. That still counts as not working: Install
  // remains primary and the text adds that the system is not showing it.
  Facts timedOut = bundled("2");
  timedOut.installed = true;
  timedOut.installedVersion = "2";
  timedOut.phase = Phase::failed(Failure::timedOut());
  situation(labels, "timed out ", timedOut,
            {primary(Action::install), startsWith(TapInstaller::failureSentence(Failure::timedOut())),
             has("not showing it")});
  // The message the script reported has to reach the user inside the detail, and the action stays
  // Update instead of turning into Install.
  Facts updateFailed = older;
  updateFailed.phase = Phase::failed(Failure::script("disk full"));
  situation(labels, "update failed ", updateFailed, {primary(Action::update), has("disk full")});
  // The tap turned up after the wait had already been declared failed. The listed device outweighs
  // the stale phase, so the plan is done and the timeout text is gone.
  Facts late = bundled("2", tap("Quillary"));
  late.installed = true;
  late.installedVersion = "2";
  late.phase = Phase::failed(Failure::timedOut());
  situation(labels, "late device ", late, {done(true), primary(std::nullopt), lacks("seconds")});
  Facts dry = bundled("2");
  dry.phase = Phase::dryRun();
  situation(labels, "dry ", dry, {primary(Action::install), startsWith("Dry run: nothing was installed")});
}

void versions(std::vector<std::string>& labels) {
  using TapInstaller::Order;
  // Parts compare as numbers: 1.10 is above 1.9 because 10 > 9, where a text comparison would say
  // the opposite. Missing parts count as zero, so 1 equals 1.0 but is below 1.0.1, and surrounding
  // spaces are ignored.
  const struct {
    const char* a;
    const char* b;
    Order want;
  } rows[] = {{"2", "1", Order::descending},
              {"1.10", "1.9", Order::descending},
              {"1", "1.0", Order::same},
              {"1", "1.0.1", Order::ascending},
              {" 3 ", "3", Order::same}};
  for (const auto& r : rows)
    if (TapInstaller::compareVersions(r.a, r.b) != r.want)
      labels.push_back(std::string("cmp ") + r.a + " " + r.b);
}

void ownTap(std::vector<std::string>& labels) {
  using Opt = std::optional<std::string>;
  // When a UID is present it decides alone: "Quillary Mirror" is ours through its UID, while
  // "Quillary" with the array's UID is not. Without a UID the name must match exactly, so
  // "Tarnwick 2" fails. The earlier tap is our own but never the current one.
  const struct {
    bool current;  // isCurrentTap, else isOwnTap
    Opt name;
    Opt uid;
    bool want;
  } probes[] = {
      {false, "Quillary", {}, true},
      {false, "Tarnwick", {}, true},
      {false, "Quillary Array", {}, false},
      {false, "Tarnwick 2", {}, false},
      {false, "BlackHole 2ch", {}, false},
      {false, {}, {}, false},
      {false, {}, "QuillaryTap_UID", true},
      {false, {}, "TarnwickTap_UID", true},
      {false, "Quillary Mirror", "QuillaryTap_2_UID", true},
      {false, "Quillary", "com.quillary.array", false},
      {true, "Quillary", "QuillaryTap_UID", true},
      {true, "Quillary", {}, true},
      {true, "Tarnwick", "TarnwickTap_UID", false},
      {true, "Tarnwick", {}, false},
      {true, "Quillary Array", {}, false},
  };
  for (const auto& p : probes) {
    const bool got = p.current ? TapInstaller::isCurrentTap(p.name, p.uid) : TapInstaller::isOwnTap(p.name, p.uid);
    // Stops at the first wrong row with a label that does not name it; later rows are then not
    // tried.
    if (got != p.want) {
      labels.push_back("own tap");
      return;
    }
  }
}

// Errors from creating the folder are ignored on purpose of no extra label: the fragment would
// then be missing and the read below would report it.
void fragmentVersion(std::vector<std::string>& labels, const std::filesystem::path& work) {
  const auto fragment = work / "quillary-tap.conf";
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back.
  std::ofstream(fragment) << "context.objects = [ { factory = adapter args = {\n"
                               "    quillary.tap.version = \"7\"\n"
                               "} } ]\n";
  const auto read = TapInstaller::fragmentVersion(fragment);
  if (read != std::optional<std::string>("7")) labels.push_back("fragment read " + (read ? *read : HarnessText::nil()));
  // A file that does not exist has to give no version.
  if (TapInstaller::fragmentVersion(work / "none.conf")) labels.push_back("missing fragment");
}

// Expects the script for the path under "Bob's Quillary". Inside single quotes the apostrophe has
// to become '\'' (close the quote, an escaped apostrophe, reopen), or the shell would end the path
// early.
void installScript(std::vector<std::string>& labels, const std::string& s) {
  // The fragment is staged under a hidden name in its target folder, so this move is a rename
  // within one folder and a half-written fragment never stands under the real name.
  const std::string move = "/bin/mv -f '" + folderPath(".50-quillary-tap.conf.installing") + "' '" +
                           folderPath("50-quillary-tap.conf") + "'";
  const auto lines = scriptLines(s);
  const bool ok =
      contains(s, "/bin/cp '/home/bob/Bob'\\''s Quillary/share/quillary/tap/quillary-tap.conf' ") &&
      contains(s, "/bin/chown root:root ") && contains(s, kAudioRestartLine) && s.starts_with("set -e\n") &&
      std::find(lines.begin(), lines.end(), move) != lines.end();
  if (!ok) labels.push_back("shell " + s);

  // Finds a complete line and gives its index, which lets the code below test presence first and
  // order afterwards.
  const auto exact = [&](const std::string& line) -> std::optional<std::size_t> {
    auto it = std::find(lines.begin(), lines.end(), line);
    if (it == lines.end()) return std::nullopt;
    return std::size_t(it - lines.begin());
  };
  // Found by prefix because its arguments contain the quoted source path. The copy must precede
  // the deletions: under set -e a failed copy ends the script with the earlier folders still in
  // place. The restart must follow the swap, or the audio service would load the old state.
  const auto copy = lineStartingWith("/bin/cp ", lines);
  const auto legacy = exact(legacyRemoveLine("QuillaryTap.driver"));
  const auto legacyStaging = exact(legacyRemoveLine(".TarnwickTap.driver.installing"));
  const auto swap = exact(move);
  const auto restart = lineStartingWith(kAudioRestartPrefix, lines);
  // Missing lines are reported here, so the order test in the next branch can read the indexes.
  if (!copy || !legacy || !legacyStaging || !swap || !restart) {
    labels.push_back("legacy removal missing from the install " + s);
  } else if (!(*copy < *legacy && *copy < *legacyStaging && *legacy < *swap && *legacyStaging < *swap &&
               *swap < *restart)) {
    // The numbers are line indexes in the order copy, staging folder, finished folder, swap,
    // restart. The two folder removals may come in either order between copy and swap.
    labels.push_back("legacy order " + std::to_string(*copy) + " " + std::to_string(*legacyStaging) + " " +
                     std::to_string(*legacy) + " " + std::to_string(*swap) + " " + std::to_string(*restart));
  }
}

// The deletions may stand in any order; only the opening set -e and the place of the restart are
// fixed.
void removeScript(std::vector<std::string>& labels, const std::string& r) {
  const auto lines = scriptLines(r);
  bool ok = r.starts_with("set -e\n");
  for (const std::string& line : {removeLine("50-quillary-tap.conf"),
                                  "/bin/rm -rf '" + folderPath(".50-quillary-tap.conf.installing") + "'"})
    ok = ok && std::find(lines.begin(), lines.end(), line) != lines.end();
  // Both the finished folders and the hidden staging ones must go, including leftovers of an
  // interrupted install.
  for (const char* name :
       {".QuillaryTap.driver.installing", "QuillaryTap.driver", ".TarnwickTap.driver.installing", "TarnwickTap.driver"})
    ok = ok && std::find(lines.begin(), lines.end(), legacyRemoveLine(name)) != lines.end();
  const auto restart = lineStartingWith(kAudioRestartPrefix, lines);
  // The restart has to be the third entry from the end. Testing the size first keeps the unsigned
  // subtraction from wrapping on a short script. A closing line feed would count, since
  // scriptLines then yields a final empty entry.
  ok = ok && restart && lines.size() >= 3 && *restart == lines.size() - 3;
  if (!ok) labels.push_back("remove " + r);
}

// The sample holds both characters that need escaping in the wrapper's quoted text: each quote
// gains a backslash and the backslash is doubled.
void wrappers(std::vector<std::string>& labels, const std::string& s, const std::string& r) {
  const std::string shell = "echo \"a\\b\"";
  const std::string want = std::string("do shell script \"echo \\\"a\\\\b\\\"\" with prompt \"") +
                           "Quillary wants to install its system-audio tap.\" with administrator privileges";
  const std::string got = TapInstaller::installRequest(shell);
  if (got != want) labels.push_back("applescript " + got);

  // The wrappers are taken apart as the runner would take them, and nothing is run.
  const auto install = PrivilegedRunner::parse(TapInstaller::installRequest(s));
  // Parsing must give back the real multi-line script unchanged, so escaping and unescaping have
  // to be exact opposites, and the prompt must survive separately from the shell text.
  if (!install || install->shell != s || install->prompt != "Quillary wants to install its system-audio tap.")
    labels.push_back("script init");
  const auto remove = PrivilegedRunner::parse(TapInstaller::removeRequest(r));
  if (!remove || remove->shell != r || remove->prompt != "Quillary wants to remove its system-audio tap.")
    labels.push_back("remove script init");
}

}  // namespace

std::optional<std::size_t> lineStartingWith(const std::string& prefix, const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].starts_with(prefix)) return i;
  return std::nullopt;
}

// The result is never empty: an empty script gives one empty line, and "a\nb\n" gives "a", "b" and
// "". removeScript counts from the end and so depends on that last entry.
std::vector<std::string> scriptLines(const std::string& script) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const auto nl = script.find('\n', start);
    // Without a further line feed the rest of the text is the last line; otherwise the length nl -
    // start leaves the line feed out.
    lines.push_back(script.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

// The steps are independent except that the two script texts made here serve both their own check
// and wrappers(). A failing step does not stop the later ones, so one run reports them together.
Outcome tapInstall() {
  std::vector<std::string> labels;
  plans(labels);
  namesAndPaths(labels);
  morePlans(labels);
  versions(labels);
  ownTap(labels);
  // Held in this scope because the folder lasts only as long as this object.
  const auto work = HarnessTempFolder::uuidNamed("qy-h55-");
  fragmentVersion(labels, work.path());
  // The apostrophe in the path is deliberate: installScript looks for its escaped form.
  const std::string s = TapInstaller::shellScript("/home/bob/Bob's Quillary/share/quillary/tap/quillary-tap.conf");
  installScript(labels, s);
  const std::string r = TapInstaller::removeShellScript();
  removeScript(labels, r);
  wrappers(labels, s, r);
  if (labels.empty()) return {true, kTapInstallerPassDetail, {}};
  return {false, HarnessText::failures(labels), {}};
}

}  // namespace HarnessChecks
