#pragma once
// The plan snapshot: one built RenderPlan reduced to a 64-bit fingerprint of every number and
// flag of the plan with the count of values fed to it, a second fingerprint of the plan's text,
// and readable tables. The plan-identity checks compare the fingerprints bit for bit with
// recorded ones, so the feed order, widths and encodings below are part of recorded data.
// Nothing derived from an address is fed: equal plans built from fresh objects give equal
// snapshots.
//
// Our plan types carry fields beyond the recorded format's (RenderPlan::syncTracking;
// DevicePlan::handLP, handHP, excursionFLo, excFixed, audible, netSlot, netLanes;
// ChannelPlan::handSideW, handSideWR, handCtrW). They shape what a device plays, so they are
// fed too: syncTracking as a byte after the audition bytes and before the engaged byte, the
// seven device fields after keepAlive, the three channel weights after the 18 weights. The
// field count is therefore the recorded formula
//   48 + 3 N + E + sum over devices (64 + 5 P + 5 R + S + 28 channels + 14 L)
// plus 1, plus 11 per device (and 5 per present hand-over filter), plus 3 per channel. The
// audit table names these fields (LayoutAuditEntry::beyond, each with the values it feeds) and
// layoutFieldsBeyondDesign counts them for a plan, so our count minus that amount is the
// recorded format's count.
//
// layoutFieldAudit checks, by the names the plan types declare (platform/DeclaredFields), that
// every stored field of the eight types a plan is made of is classified as fed, fed as text or
// never fed: a field added to a plan type without that decision fails the audit.
//
// Pure functions; any control thread; the plan is only read.
#include <string>
#include <string_view>
#include <vector>

#include "evaluation/layout/LayoutTypes.hpp"
#include "render/RenderPlan.hpp"

// prePart2: leave out what only the layout renderer adds (the engaged byte and each channel's
// layout-weight group), giving the fingerprint of the plan as it was before it.
LayoutPlanSnapshot layoutSnapshot(const RenderPlan& plan, bool prePart2);

struct LayoutFieldAudit {
  bool ok = false;
  int fields = 0;  // declared stored fields read
  std::string detail;

  bool operator==(const LayoutFieldAudit&) const = default;
};

// A numeric field of ours beyond the recorded format's, with the values it feeds: `fed` when
// it is plain, or 1 when absent and 6 when present for optional coefficients (`optional`).
struct LayoutBeyondField {
  std::string_view name;
  int fed = 1;
  bool optional = false;
};

// One type of the audit: its printed name, the names it declares, and the classification;
// `beyond` lists the numeric fields that the recorded format does not have.
struct LayoutAuditEntry {
  std::string name;
  std::vector<std::string_view> declared;
  std::vector<std::string_view> numeric, text, never;
  std::vector<LayoutBeyondField> beyond;
};

// The classification of the eight plan types, each with its declared names.
std::vector<LayoutAuditEntry> layoutAuditTable();

// Audits entries: (true, fields, "<n> structs, <fields> stored fields, every one hashed, text or
// excluded by name") or (false, fields, "<name> unlisted [...] absent [...]" lines joined by
// "; "); a `beyond` name that is not among the entry's numeric names fails its entry with
// "<name> beyond not fed [...]".
LayoutFieldAudit layoutAuditEntries(const std::vector<LayoutAuditEntry>& entries);

// The audit of a plan: (false, 0, "no device") when it has no device or its first device has
// no channel; else layoutAuditEntries(layoutAuditTable()).
LayoutFieldAudit layoutFieldAudit(const RenderPlan& plan);

// How many of the plan's fed values (layoutSnapshot's numericFields, either prePart2) come from
// the fields beyond the recorded format: 1 per plan, 11 per device plus 5 per present hand-over
// filter, 3 per channel.
int layoutFieldsBeyondDesign(const RenderPlan& plan);
