#pragma once
// The node link and zone sections' rules, without a toolkit: the fact rows of one network
// speaker node (from a copied telemetry, the tier in force, signing and withheld flags), the
// jitter margin text and its steps, the forget row's texts and the zone section's texts and
// steps. Numbers are formatted in the C locale. Any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "appservices/AlertPresenter.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/link/ProbeStatus.hpp"
#include "nodes/link/Tier.hpp"

namespace NodeLinkRules {

inline constexpr std::string_view kNodeLinkTitle = "Node link";
inline constexpr std::string_view kZoneTitle = "Zone";
inline constexpr std::string_view kServoSkipsHelp = "frames the playout servo skipped to re-align; not network loss";
inline constexpr std::string_view kDeliveryHolesHelp =
    "the audio arrived late and the receiver ran dry, then discarded the backlog; the path paused, the node's lock held";
inline constexpr std::string_view kClockHelp =
    "how far this computer's reading of the speaker's clock may be off (one standard deviation): the wider, the "
    "looser the speaker sits against the others; a link whose every packet waits reads to hundreds of \u00b5s, a "
    "relock widens it for a few seconds";
inline constexpr std::string_view kJitterLabel = "Jitter margin";
inline constexpr std::string_view kJitterDown = "\u221225";
inline constexpr std::string_view kJitterUp = "+25";
inline constexpr std::string_view kJitterAuto = "auto";
inline constexpr std::string_view kJitterDownHelp = "25 ms less margin (0 floor)";
inline constexpr std::string_view kJitterUpHelp =
    "25 ms more margin (400 ceiling; the receiver's ring bounds what is stamped)";
inline constexpr int kJitterStepMs = 25;
inline constexpr int kJitterMaxMs = 400;

inline constexpr std::string_view kForgetChip = "Forget this speaker";
inline constexpr std::string_view kForgetMessage =
    "It leaves the array now and this computer forgets its key. To bring it back, pair it again.";
inline constexpr std::string_view kCancel = "Cancel";

// One fact row: label, value and an optional help tooltip (empty for none).
struct FactRow {
  std::string label;
  std::string value;
  std::string help;
  bool operator==(const FactRow&) const = default;
};

// What the node link section reads for one node, copied once per redraw.
struct NodeLinkFacts {
  NetNodeTelemetry telemetry;            // the defaults for a node that has not answered
  std::optional<NetNode::Tier> tier;     // the sent tier, else the planned one
  std::string linkBudgetText;            // the store's "link …" text
  bool isSigned = false;                 // the sender signs this node's stream
  bool withheld = false;                 // the stream is withheld from the link
  std::optional<double> clockUs;         // the stream's clock line uncertainty, µs (none: untimed)
};

std::string playoutText(const NetNodeTelemetry& t);
std::string bufferText(const NetNodeTelemetry& t);
std::string transportText(const NetNodeTelemetry& t);
// None below 1 hole.
std::optional<std::string> deliveryHolesText(const NetNodeTelemetry& t);
// None below 1 healed frame; frames / 48 as whole ms.
std::optional<std::string> healedText(const NetNodeTelemetry& t);
// label() + " · %.1f Mbps", the rate with the lanes pinned to 1…6.
std::string tierText(const NetNode::Tier& tier);
// The budget text without its leading "link ".
std::string linkText(std::string_view linkBudgetText);
// None unless the stream is signed or the node asks for signing.
std::optional<std::string> signingText(bool isSigned, const NetNodeTelemetry& t);
std::optional<std::string> streamText(bool withheld);

// The fact rows in order: Playout, Clock when the stream is timed by a locked fit, Buffer, Transport, Servo skips, then Delivery holes, Healed
// and Tier when present, then Link. The signing and stream rows follow the jitter rows.
std::vector<FactRow> factRows(const NodeLinkFacts& facts);
// The signing and stream rows that follow the jitter sentence (zero, one or two).
std::vector<FactRow> trailingRows(const NodeLinkFacts& facts);

// The jitter margin in force and where it comes from.
struct Jitter {
  int marginMs = 0;
  bool automatic = true;
  std::string reason;  // shown only while automatic
};
// "+" M " ms", with " (" reason ")" while automatic.
std::string marginText(const Jitter& j);
// The values the chips send: −25 with a 0 floor, +25 with a 400 ceiling.
int marginDown(int marginMs);
int marginUp(int marginMs);
// Whether "auto" sends none (back to automatic): only when the margin is set by hand.
inline bool autoSends(const Jitter& j) { return !j.automatic; }
// The "auto" chip's help for a Wi-Fi default of wifiMs.
std::string autoHelp(int wifiMs);

// Primary: uid equals the primary uid as typed or both lower-cased; never without one.
bool isPrimaryUid(std::string_view uid, const std::optional<std::string>& primaryUid);
// The speaker's name when it is a speaker, else the entry's, else empty.
std::string displayName(const std::optional<std::string>& speakerName, const std::optional<NetNode::Entry>& entry);
std::string primaryForgetText(NetNode::PiRowControl control);
std::string forgetHelp(std::string_view name);
std::string forgetTitle(std::string_view name);
// The confirmation before a node is forgotten: "Forget this speaker" is destructive and
// "Cancel" cancels, so Return and Escape both keep the node.
Alert forgetAlert(std::string_view name);

// What the forget row shows.
enum class ForgetRowKind { primaryText, forgetChip, nothing };
ForgetRowKind forgetRowKind(bool primary, bool hasEntry);

// Zone section.
inline constexpr std::string_view kPrimaryZoneText = "The primary node is never a zone \u2014 it anchors the array.";
inline constexpr std::string_view kArrayMemberChip = "Array member";
inline constexpr std::string_view kZoneChip = "Zone";
inline constexpr std::string_view kArrayMemberHelp = "Timed with the array: sample sync, video-safe when locked";
inline constexpr std::string_view kZoneHelp =
    "Another room: plays the same programme behind the array by a fixed lag; music only";
inline constexpr std::string_view kLagLabel = "Lag";
inline constexpr std::string_view kLagDown = "\u221250";
inline constexpr std::string_view kLagUp = "+50";
inline constexpr std::string_view kLagDownHelp = "50 ms less lag (150 ms floor)";
inline constexpr std::string_view kLagUpHelp =
    "50 ms more lag (2000 ms ceiling; the receiver's ring bounds what is stamped)";
inline constexpr int kLagStepMs = 50;
inline constexpr std::string_view kTierLabel = "Tier";
inline constexpr std::string_view kLightChip = "Light";
inline constexpr std::string_view kFullChip = "24-bit";
inline constexpr std::string_view kLightHelp = "2 ch \u00b7 16-bit \u00b7 no duplicates \u2248 1.8 Mbps \u2014 the zone default";
inline constexpr std::string_view kFullHelp =
    "The node's full advertised tier (it still counts against the link budget)";
inline constexpr std::string_view kWholeHomeTitle = "Whole-home step";
inline constexpr std::string_view kWholeHomeHelp =
    "Delay the array by the largest zone lag so every room is in phase (a restart, like the lip-sync trim); "
    "video mode forces it off";

// The lag text: ms + " ms".
std::string lagText(int lagMs);
// The whole-home status line.
std::string wholeHomeStatus(bool wholeHome, bool videoMode, int stepMs);

// A two-chip choice: what pressing a chip sends. None when the chip is already lit.
struct ZoneRequest {
  bool on = false;
  std::optional<int> lagMs;
  std::optional<bool> full;
  bool operator==(const ZoneRequest&) const = default;
};
std::optional<ZoneRequest> pressArrayMember(bool isZone);
std::optional<ZoneRequest> pressZone(bool isZone);
std::optional<ZoneRequest> pressLight(bool zoneFull);
std::optional<ZoneRequest> pressFull(bool zoneFull);
// The lag chips ask for the step unpinned; the node list pins it.
ZoneRequest lagDown(int zoneLagMs);
ZoneRequest lagUp(int zoneLagMs);

}  // namespace NodeLinkRules
