/*
 * Chooses and assembles the Engineer panel's wording for the mixing law, the B31 expander, film
 * bass, the tap layout and the layout renderer. Each function depends only on its arguments, and
 * the decisions they describe have been made elsewhere: nothing here negotiates a layout or opens
 * a gate. The longer functions test the broadest condition first and return at the first match, so
 * the order of the tests decides which reason the user reads. tapLayoutHelp() joins the two tap
 * texts that its caller has already built.
 */
#include "uilogic/MixLawTexts.hpp"

#include <array>
#include <vector>

#include "platform/ReportText.hpp"
#include "uilogic/JoinedText.hpp"

namespace MixLawTexts {

namespace {

// Begins with its own separator, so it can be appended directly to a finished line.
constexpr std::string_view kRemedy = " \u00b7 remedy: Setup \u203a Update or reinstall the tap";

}  // namespace

std::string_view mixSubline(bool additive) {
  return additive ? "additive \u00b7 every lane full" : "shared \u00b7 1/N per role (reference)";
}

std::string_view b31Subline(bool outsideLoop) {
  return outsideLoop ? "Outside the loop: C hears max(floor, expand(smoothed coherence)); the shipped recursion keeps "
                       "running underneath"
                     : "In the loop: the expander's output is the smoother's state (shipped behaviour)";
}

std::string_view filmBassSubline(bool cinema) {
  return cinema ? "LFE channel at cinema level \u00b7 +10 dB on the sub" : "LFE channel at unity \u00b7 flat";
}

std::string tapLayoutStatus(bool live, const TapLayoutReport& report, std::optional<TapLayout> choice) {
  using Outcome = TapLayoutReport::Outcome;
  // A live array can still have nothing negotiated; it gets the same forecast as a stopped one, so
  // the code below can count on an outcome.
  if (!live || report.outcome == Outcome::notStarted) {
    if (!choice) return "automatic: keeps a usable table, else the widest the tap carries \u00b7 at Start";
    return std::string("will ask for ") + (*choice == TapLayout::atmos714 ? "7.1.4" : "9.1.6") + " at Start";
  }
  // A device that reported no layout shows as "?", which keeps the sentence complete.
  const std::string rb = report.readBack.empty() ? "?" : report.readBack;
  const std::string req =
      !report.requested ? "" : (*report.requested == TapLayout::atmos714 ? "7.1.4" : "9.1.6");
  switch (report.outcome) {
    case Outcome::narrow:
      return std::to_string(report.channels) + "-channel tap \u00b7 stereo only";
    case Outcome::kept:
      // Third-party is tested before ours, so a report with both flags set reads as a third-party
      // tap.
      if (report.thirdParty) return "third-party tap, not written automatically \u00b7 " + rb;
      if (report.ours) return "kept our own earlier table \u00b7 " + rb;
      return "kept the table on the tap \u00b7 " + rb;
    case Outcome::declared:
      return "declared " + req + " \u00b7 device reports " + rb;
    case Outcome::didNotTake:
      return "asked " + req + ", accepted but did not take \u00b7 device reports " + rb + std::string(kRemedy);
    case Outcome::refused:
      return "asked " + req + ", refused \u00b7 device reports " + rb + std::string(kRemedy);
    case Outcome::unreadable:
    // Already answered at the top of the function, so of these two only unreadable gets this far
    // and takes the closing line.
    case Outcome::notStarted:
      break;
  }
  return "device reports " + rb + " \u00b7 names no layout the engine reads, 7.1.4 map in force" + std::string(kRemedy);
}

std::string tapLayoutArriving(bool live, const TapActivity& activity) {
  if (!live) return "arriving: \u2014";
  if (!activity.discrete) return "arriving: no multichannel signal";
  std::vector<std::string> parts;
  if (activity.rears) parts.emplace_back("rears");
  if (activity.wides) parts.emplace_back("wides");
  static constexpr std::array<std::string_view, 3> kRows{"front", "middle", "rear"};
  std::vector<std::string> tops;
  // Entry i of topRows is named by entry i of kRows, so the two must keep the same order; the loop
  // stops at the shorter one.
  for (std::size_t i = 0; i < kRows.size() && i < activity.topRows.size(); ++i) {
    if (activity.topRows[i]) tops.emplace_back(kRows[i]);
  }
  if (!tops.empty()) parts.push_back("tops: " + joined(tops, ", "));
  // A discrete signal with no rears, wides or tops still has its bed, so the list is never left
  // blank.
  std::string text = "arriving: " + (parts.empty() ? std::string("5.1 bed only") : joined(parts, " \u00b7 "));
  const int latched = activity.latchedRows;
  // Adds a note when the latched count differs from the rows active now. With only the front row
  // active and two latched, it reads "(badge holds 2 rows)". Counts are compared, not which rows
  // they are, and a latched count of 0 adds nothing.
  if (latched >= 1 && latched != int(tops.size())) {
    text += " (badge holds " + std::to_string(latched) + " row" + (latched == 1 ? "" : "s") + ")";
  }
  return text;
}

std::string tapLayoutHelp(const std::string& status, const std::string& arriving) {
  return status + "\n" + arriving + "\n" + std::string(kTapHelpTail);
}

std::string layoutRenderLine(bool layoutFree, const std::optional<LayoutRenderStatus>& status,
                             std::optional<LayoutKernelState> kernel) {
  if (!layoutFree) return "Off: the role map renders every room (shipped behaviour)";
  if (!status) return "On: decided per plan at Start \u00b7 engages only off-canonical with coverage";
  // The gate limits are only printed here; whether the gate is open comes from the status. A
  // coverage of 1.85 with gateHeld set gives "coverage 1.850 (opens at 1.90, closes below 1.70),
  // held open": too low to open, but high enough to stay open.
  const std::string cov = ReportText::format("coverage %.3f (opens at %.2f, closes below %.2f)%@", status->coverMin,
                                             kGateOpens, kGateCloses, status->gateHeld ? ", held open" : "");
  using K = LayoutKernelState;
  if (status->engaged) {
    // The plan can be engaged before the kernel plays it, so the kernel's state picks the wording.
    // A missing state counts as warming.
    switch (kernel.value_or(K::warming)) {
      case K::engaged:
        return "On \u00b7 engaged \u00b7 " + cov;
      case K::discreteWait:
        return "On \u00b7 engaged in plan \u00b7 discrete input: the shipped path plays";
      case K::glideIn:
        return "On \u00b7 engaged in plan \u00b7 gliding in: the shipped path crossfades to the engaged one over the "
               "bus's fade";
      case K::discreteWaitGlideOut:
        return "On \u00b7 engaged in plan \u00b7 discrete input: gliding out to the shipped path over the bus's fade";
      case K::warmingGlideOut:
        return "On \u00b7 engaged in plan \u00b7 warming: gliding out to the shipped path until the bus readies its "
               "sector lanes";
      // Also catches glideOut, should the kernel still report it while the plan is engaged.
      default:
        return "On \u00b7 engaged in plan \u00b7 warming: the shipped path plays until the bus readies its sector lanes";
    }
  }
  // The plan has let go but the kernel may still be fading, so this ending goes on each of the
  // three lines below. A missing kernel state compares unequal and adds nothing.
  const std::string tail = kernel == K::glideOut ? " \u00b7 gliding out over the bus's fade" : "";
  // Only the first blocking reason is shown: the mixing law, then a canonical room, then coverage.
  // A canonical room under the shared law therefore mentions only the law.
  if (!status->additive) return "On \u00b7 not engaged: shared mixing law \u00b7 role map plays" + tail;
  if (status->canonical) {
    return std::string("On \u00b7 not engaged: canonical room") + (status->canonicalHeld ? " (held: within 3\u00b0)" : "") +
           " \u00b7 role map plays" + tail;
  }
  return "On \u00b7 not engaged: " + cov + " \u00b7 role map plays" + tail;
}

}  // namespace MixLawTexts
