/*
 * Turns one node's telemetry, signing state and margin settings into the strings its sections
 * show, and turns chip presses into request values. The functions keep no state, so the same input
 * gives the same text. factRows and trailingRows assemble the smaller text functions; where one of
 * those returns an empty optional, its row is left out. The press functions use an empty optional
 * the same way, to say that there is nothing to send.
 */
#include "uilogic/NodeLinkRules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "uilogic/ClockUncertaintyText.hpp"

namespace NodeLinkRules {

namespace {

// The format must hold exactly one conversion for a double. snprintf cuts the result to 63
// characters plus the terminator, so a longer text is shortened instead of overrunning the buffer.
std::string formatted(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, and a plain char above 127 may be
  // negative, hence the cast to unsigned char first.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// The sign of derrUs is dropped because the text carries its own ±: -120 reads "±120 µs". A mode
// other than 2 shows no error figure.
std::string playoutText(const NetNodeTelemetry& t) {
  if (t.mode != 2) return "fill-steered";
  return "deadline-locked \u00b7 \u00b1" + std::to_string(std::llabs(t.derrUs)) + " \u00b5s";
}

std::string bufferText(const NetNodeTelemetry& t) { return std::to_string(t.fillMs) + " ms"; }

std::string transportText(const NetNodeTelemetry& t) {
  return t.wide ? "24-bit PCM \u00b7 healing duplicates" : "16-bit PCM";
}

std::optional<std::string> deliveryHolesText(const NetNodeTelemetry& t) {
  if (t.deliveryHoles < 1) return std::nullopt;
  return std::to_string(t.deliveryHoles) + " \u00b7 last \u2248 " + std::to_string(t.lastHoleMs) + " ms";
}

std::optional<std::string> healedText(const NetNodeTelemetry& t) {
  if (t.recentHealedFrames < 1) return std::nullopt;
  // At 48 frames to the millisecond, 1200 frames read "25 ms this window". A count as small as 12
  // still gives a row, rounded to "0 ms".
  return formatted("%.0f ms this window", static_cast<double>(t.recentHealedFrames) / 48.0);
}

std::string tierText(const NetNode::Tier& tier) {
  return tier.label() + formatted(" \u00b7 %.1f Mbps", tier.mbps());
}

// Drops the first five characters without checking what they are, so the prefix must keep that
// length: "link 3 of 10" becomes "3 of 10". Five characters or fewer give an empty value, and the
// size test keeps substr from throwing on a shorter text.
std::string linkText(std::string_view linkBudgetText) {
  return std::string(linkBudgetText.size() > 5 ? linkBudgetText.substr(5) : std::string_view{});
}

// A signed stream collects its suffixes in a fixed order: with rejAuth 3 and rejStale 1 it ends in
// "· 3 refused by node (1 stale)". For an unsigned stream, an auth flag that is absent counts the
// same as false and gives no row.
std::optional<std::string> signingText(bool isSigned, const NetNodeTelemetry& t) {
  if (isSigned) {
    std::string s = "Signed \u00b7 HMAC-SHA256";
    if (t.sig && *t.sig == 2) s += " \u00b7 session-bound";
    if (t.rejAuth >= 1) s += " \u00b7 " + std::to_string(t.rejAuth) + " refused by node";
    if (t.rejStale >= 1) s += " (" + std::to_string(t.rejStale) + " stale)";
    return s;
  }
  if (t.auth && *t.auth) return std::string("Required by node \u2014 no key on this computer");
  return std::nullopt;
}

std::optional<std::string> streamText(bool withheld) {
  if (!withheld) return std::nullopt;
  return std::string("Withheld \u2014 see the notice; not on the link");
}

// The order of the push_back calls is the order on screen. Clock and Tier depend on their
// optionals in the facts, Delivery holes and Healed on the counts in the telemetry.
std::vector<FactRow> factRows(const NodeLinkFacts& facts) {
  const NetNodeTelemetry& t = facts.telemetry;
  std::vector<FactRow> rows{{"Playout", playoutText(t), {}}};
  if (facts.clockUs) rows.push_back({"Clock", clockUncertaintyText(*facts.clockUs), std::string(kClockHelp)});
  rows.push_back({"Buffer", bufferText(t), {}});
  rows.push_back({"Transport", transportText(t), {}});
  rows.push_back({"Servo skips (frames)", std::to_string(t.servoSkips), std::string(kServoSkipsHelp)});
  if (auto holes = deliveryHolesText(t)) rows.push_back({"Delivery holes", *holes, std::string(kDeliveryHolesHelp)});
  if (auto healed = healedText(t)) rows.push_back({"Healed", *healed, {}});
  if (facts.tier) rows.push_back({"Tier", tierText(*facts.tier), {}});
  rows.push_back({"Link", linkText(facts.linkBudgetText), {}});
  return rows;
}

std::vector<FactRow> trailingRows(const NodeLinkFacts& facts) {
  std::vector<FactRow> rows;
  if (auto signing = signingText(facts.isSigned, facts.telemetry)) rows.push_back({"Signing", *signing, {}});
  if (auto stream = streamText(facts.withheld)) rows.push_back({"Stream", *stream, {}});
  return rows;
}

// A margin of 75 with the reason "Wi-Fi" reads "+75 ms (Wi-Fi)" while automatic and "+75 ms" once
// set by hand, whatever reason is still stored.
std::string marginText(const Jitter& j) {
  std::string s = "+" + std::to_string(j.marginMs) + " ms";
  if (j.automatic) s += " (" + j.reason + ")";
  return s;
}

// Each step clamps only at the end it moves towards: 10 goes down to 0 and 390 goes up to 400.
int marginDown(int marginMs) { return std::max(marginMs - kJitterStepMs, 0); }
int marginUp(int marginMs) { return std::min(marginMs + kJitterStepMs, kJitterMaxMs); }

// The busy figure is derived from the Wi-Fi one, so a wifiMs of 50 is described as 50 ms and 75
// ms.
std::string autoHelp(int wifiMs) {
  return "By path: " + std::to_string(wifiMs) + " ms when the node or this computer is on Wi-Fi, " +
         std::to_string(wifiMs + 25) +
         " ms while this computer is busy, 0 when both are wired and this computer is quiet";
}

bool isPrimaryUid(std::string_view uid, const std::optional<std::string>& primaryUid) {
  if (!primaryUid) return false;
  // The comparison as typed comes first and spares the two lower-cased copies when the uids
  // already match.
  return uid == *primaryUid || lowered(uid) == lowered(*primaryUid);
}

// Presence decides, not content: a speaker name that is set but empty still wins over the entry's
// name.
std::string displayName(const std::optional<std::string>& speakerName, const std::optional<NetNode::Entry>& entry) {
  if (speakerName) return *speakerName;
  if (entry) return entry->name;
  return {};
}

// Every control other than optOut gets the text about an entry set by hand, including any value
// added to the enum later.
std::string primaryForgetText(NetNode::PiRowControl control) {
  std::string s = "The Pi node cannot be forgotten here \u2014 it anchors the array. ";
  if (control == NetNode::PiRowControl::optOut)
    s += "Engineer \u203a Setup extras \u203a \u201cStop looking\u201d switches it off.";
  else
    s += "Its entry is set by hand; edit the node list to remove it.";
  return s;
}

std::string forgetHelp(std::string_view name) {
  return "Remove " + std::string(name) + " from this computer\u2019s list " +
         "and drop its key; pair it again to bring it back";
}

std::string forgetTitle(std::string_view name) { return "Forget " + std::string(name) + "?"; }

Alert forgetAlert(std::string_view name) {
  return Alert{forgetTitle(name), std::string(kForgetMessage),
               {{std::string(kForgetChip), AlertButton::Role::destructive},
                {std::string(kCancel), AlertButton::Role::cancel}}};
}

ForgetRowKind forgetRowKind(bool primary, bool hasEntry) {
  // Tested before hasEntry, so a primary node that has a list entry still gets the text and not
  // the chip.
  if (primary) return ForgetRowKind::primaryText;
  return hasEntry ? ForgetRowKind::forgetChip : ForgetRowKind::nothing;
}

std::string lagText(int lagMs) { return std::to_string(lagMs) + " ms"; }

std::string wholeHomeStatus(bool wholeHome, bool videoMode, int stepMs) {
  // The switch outranks video mode: with both whole-home off and video mode on, the line reads as
  // plain off.
  if (!wholeHome) return "off \u2014 zones lag the array";
  if (videoMode) return "off in video mode";
  return "whole-home: +" + std::to_string(stepMs) + " ms \u2014 the array waits for the farthest zone";
}

// Leaving the zone sends on = false with lag and tier both unset, so the request names neither.
std::optional<ZoneRequest> pressArrayMember(bool isZone) {
  if (!isZone) return std::nullopt;
  return ZoneRequest{false, std::nullopt, std::nullopt};
}

std::optional<ZoneRequest> pressZone(bool isZone) {
  if (isZone) return std::nullopt;
  return ZoneRequest{true, std::nullopt, std::nullopt};
}

std::optional<ZoneRequest> pressLight(bool zoneFull) {
  if (!zoneFull) return std::nullopt;
  // An engaged false is not the same as an empty optional: it asks for the light tier, where an
  // empty one says nothing about the tier.
  return ZoneRequest{true, std::nullopt, false};
}

std::optional<ZoneRequest> pressFull(bool zoneFull) {
  if (zoneFull) return std::nullopt;
  return ZoneRequest{true, std::nullopt, true};
}

// Unlike the jitter steps, nothing is clamped here: 150 down asks for 100, and 2000 up asks for
// 2050.
ZoneRequest lagDown(int zoneLagMs) { return ZoneRequest{true, zoneLagMs - kLagStepMs, std::nullopt}; }
ZoneRequest lagUp(int zoneLagMs) { return ZoneRequest{true, zoneLagMs + kLagStepMs, std::nullopt}; }

}  // namespace NodeLinkRules
