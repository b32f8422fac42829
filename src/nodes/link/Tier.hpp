#pragma once
// Link tiers: what one node stream carries (lanes, sample width, healing duplicates), what it
// costs on the wire, and how the tiers of all nodes that play together are fitted into one link
// budget in Mbit/s. Pure rules apart from the budget, which reads the user defaults; any normal
// thread (never the render thread).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "nodes/list/NodeList.hpp"
#include "nodes/link/ProbeStatus.hpp"

namespace NetNode {

constexpr char kLinkBudgetKey[] = "link.budget.mbps";
constexpr double kDefaultLinkBudgetMbps = 30.0;
// Bits per second every stream costs whatever it carries (headers, time sync).
constexpr double kStreamOverheadBitsPerSecond = 307200.0;
constexpr int kMaxTierLanes = 6;

// What a node stream carries. Compared field by field.
struct Tier {
  int lanes = 2;
  bool wide = false;  // 32-bit sample words on the wire (shown as 24-bit) instead of 16-bit
  bool dup = false;   // every packet is sent once more later to heal losses

  // Wire rate in Mbit/s; lanes count as 1…6 whatever the field holds.
  double mbps() const;
  // The fallback of a node that does not fit: 1 lane below 2 lanes, else 2; 16-bit, no duplicates.
  Tier light() const;
  // For example "2 ch · 16-bit · no duplicates" (the lane count as held, unclamped).
  std::string label() const;

  bool operator==(const Tier&) const = default;
};

// The wire rate of a stream in Mbit/s, lanes clamped to 1…6.
double streamMbps(int lanes, bool wide, bool dup);

// The tier a node's status line offers: its lane cap clamped to 1…6, its width and duplicates.
Tier offeredTier(const NetNodeNegotiated& negotiated);

// Whether a node stream fits beside the streams already on the link: its whole tier, only its
// light tier (the tier it would carry), or not even that. Equal when the same case with equal
// tiers (a refusal carries no tier).
struct Admission {
  enum class Kind : uint8_t { full, lighter, refused };
  Kind kind = Kind::refused;
  Tier tier;

  static Admission full(Tier t) { return {Kind::full, t}; }
  static Admission lighter(Tier t) { return {Kind::lighter, t}; }
  static Admission refused() { return {Kind::refused, Tier{}}; }

  bool operator==(const Admission& o) const { return kind == o.kind && (kind == Kind::refused || tier == o.tier); }
};

// The admission of a stream of `tier` when the others use usedMbps of budgetMbps: full when its
// rate fits (0.000000001 Mbit/s of slack); otherwise, when a lighter tier exists (more than 2
// lanes, wide or duplicates), lighter with the light tier when that fits; otherwise refused.
Admission admit(double usedMbps, const Tier& tier, double budgetMbps);

// The link budget for all node streams together: the override when set and above 0, else the
// user default "link.budget.mbps" when above 0, else 30.
double linkBudgetMbps();
// The process-wide budget override of the headless self-tests; none in the application.
void setLinkBudgetOverride(std::optional<double> mbps);
std::optional<double> linkBudgetOverride();

// The node uids among `uids` (those beginning with "net:", exactly) sorted stably by their first
// exact position in `reference`; uids the reference lacks follow it in their given order.
std::vector<std::string> orderedNet(const std::vector<std::string>& uids,
                                    const std::vector<std::string>& reference);

// The same with the node list (configuredNodes) as the reference.
std::vector<std::string> orderedNet(const std::vector<std::string>& uids);

// The order in which nodes get their tiers: those of `seniority` that are staged, in seniority
// order, then the other staged uids in staged order. Exact comparisons.
std::vector<std::string> tierOrder(const std::vector<std::string>& staged,
                                   const std::vector<std::string>& seniority);

// The tier a node can take, as each caller sees it.
using AdvertisedTier = std::function<Tier(const std::string& uid)>;

// Fits the tiers into the budget: the primary first with its full offer whatever it costs, then
// the others in order, each with its offer when it fits within what is left and its light tier
// otherwise (also when that does not fit). Every uid gets a tier; a repeated uid is served once.
std::map<std::string, Tier> assignTiers(const std::vector<std::string>& order,
                                        const std::optional<std::string>& primary,
                                        const AdvertisedTier& advertised, double budgetMbps);

// The zone rule: a listed zone that is not a full zone and not the primary node gets the light
// tier of its offer; everything else keeps the offer.
Tier zoneTier(const Tier& advertised, const std::optional<Entry>& entry);

}  // namespace NetNode
