// Link tiers and the link budget.
#include "nodes/link/Tier.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "nodes/list/Pi.hpp"
#include "platform/Settings.hpp"

namespace NetNode {

namespace {

// What a stream may exceed the budget by and still fit (rounding of the summed rates).
constexpr double kAdmissionSlackMbps = 0.000000001;

// Both statics are built on first use, and the slot is read and written only while this mutex is
// held.
std::mutex& tierOverrideMutex() {
  static std::mutex m;
  return m;
}
std::optional<double>& budgetOverrideSlot() {
  static std::optional<double> value;
  return value;
}

}  // namespace

double streamMbps(int lanes, bool wide, bool dup) {
  const double l = std::clamp(lanes, 1, kMaxTierLanes);
  const double bytesPerSample = wide ? 4.0 : 2.0;
  // Two lanes at 16 bits cost 2 × 2 × 48000 × 8 = 1,536,000 bits, and 307,200 of overhead makes
  // 1.8432 Mbit/s. Duplicates double the overhead too: six wide lanes with them cost 2 ×
  // (9,216,000 + 307,200) bits, which is 19.0464 Mbit/s.
  const double bits = bytesPerSample * l * 48000.0 * 8.0 + kStreamOverheadBitsPerSecond;
  return (dup ? 2.0 : 1.0) * bits / 1'000'000.0;
}

double Tier::mbps() const { return streamMbps(lanes, wide, dup); }

Tier Tier::light() const { return Tier{lanes < 2 ? 1 : 2, false, false}; }

Tier offeredTier(const NetNodeNegotiated& negotiated) {
  return Tier{std::clamp(negotiated.lanes, 1, kMaxTierLanes), negotiated.wide, negotiated.dup};
}

Admission admit(double usedMbps, const Tier& tier, double budgetMbps) {
  const double allowance = budgetMbps + kAdmissionSlackMbps;
  if (usedMbps + tier.mbps() <= allowance) return Admission::full(tier);
  // A narrow tier of at most two lanes without duplicates costs the same as its light tier, so a
  // second try could not fit either. With 12 of 30 Mbit/s used, six wide lanes with duplicates
  // (19.0464) would reach 31.0464, but the light tier reaches 13.8432 and is admitted as lighter.
  if (tier.lanes > 2 || tier.wide || tier.dup) {
    const Tier light = tier.light();
    if (usedMbps + light.mbps() <= allowance) return Admission::lighter(light);
  }
  return Admission::refused();
}

std::string Tier::label() const {
  return std::to_string(lanes) + " ch · " + (wide ? "24" : "16") + "-bit · " +
         (dup ? "healing duplicates" : "no duplicates");
}

void setLinkBudgetOverride(std::optional<double> mbps) {
  std::lock_guard<std::mutex> g(tierOverrideMutex());
  budgetOverrideSlot() = mbps;
}

std::optional<double> linkBudgetOverride() {
  std::lock_guard<std::mutex> g(tierOverrideMutex());
  return budgetOverrideSlot();
}

double linkBudgetMbps() {
  // An override of zero or less is ignored as if it were unset.
  if (auto o = linkBudgetOverride(); o && *o > 0) return *o;
  // Absent or not a number reads as 0 and so falls through to the default.
  const double stored = Settings::standard().doubleForKey(kLinkBudgetKey);
  if (std::isfinite(stored) && stored > 0) return stored;
  return kDefaultLinkBudgetMbps;
}

std::vector<std::string> orderedNet(const std::vector<std::string>& uids,
                                    const std::vector<std::string>& reference) {
  std::vector<std::pair<std::size_t, std::string>> placed;
  std::size_t keptIndex = 0;
  for (const auto& uid : uids) {
    if (uid.rfind("net:", 0) != 0) continue;
    auto it = std::find(reference.begin(), reference.end(), uid);
    // Uids the reference lacks are placed from its size upward, behind the known ones. With the
    // reference net:a, net:b, the list net:c, net:a, net:x gets positions 2, 0 and 4 and comes out
    // as net:a, net:c, net:x; the gap at 3 does no harm because only the order counts.
    const std::size_t pos = it != reference.end() ? std::size_t(it - reference.begin())
                                                  : reference.size() + keptIndex;
    placed.emplace_back(pos, uid);
    ++keptIndex;
  }
  std::stable_sort(placed.begin(), placed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(placed.size());
  for (auto& p : placed) out.push_back(std::move(p.second));
  return out;
}

std::vector<std::string> orderedNet(const std::vector<std::string>& uids) {
  std::vector<std::string> reference;
  for (const auto& e : configuredNodes()) reference.push_back(e.uid);
  return orderedNet(uids, reference);
}

std::vector<std::string> tierOrder(const std::vector<std::string>& staged,
                                   const std::vector<std::string>& seniority) {
  std::vector<std::string> out;
  auto contains = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  // A uid repeated in either list comes out once, and a senior uid that is no longer staged is
  // dropped.
  for (const auto& uid : seniority)
    if (contains(staged, uid) && !contains(out, uid)) out.push_back(uid);
  for (const auto& uid : staged)
    if (!contains(out, uid)) out.push_back(uid);
  return out;
}

std::map<std::string, Tier> assignTiers(const std::vector<std::string>& order,
                                        const std::optional<std::string>& primary,
                                        const AdvertisedTier& advertised, double budgetMbps) {
  std::vector<std::string> sequence;
  sequence.reserve(order.size());
  // The primary moves to the front only when order holds it; a primary missing from order gets no
  // tier here.
  if (primary) {
    for (const auto& uid : order)
      if (uid == *primary) sequence.push_back(uid);
  }
  for (const auto& uid : order)
    if (!primary || uid != *primary) sequence.push_back(uid);

  const double allowance = budgetMbps + kAdmissionSlackMbps;
  double used = 0;
  std::map<std::string, Tier> result;
  for (const auto& uid : sequence) {
    if (result.count(uid)) continue;
    const Tier offer = advertised(uid);
    const bool isPrimary = primary && uid == *primary;
    // Whatever is chosen counts against the rest, so the running sum can pass the budget. At 30
    // Mbit/s, a primary and a second node that both offer 19.0464 leave the second on its light
    // tier and the sum at 20.8896; a third offer of 4.9152 still fits whole.
    const Tier tier = (isPrimary || used + offer.mbps() <= allowance) ? offer : offer.light();
    result.emplace(uid, tier);
    used += tier.mbps();
  }
  return result;
}

Tier zoneTier(const Tier& advertised, const std::optional<Entry>& entry) {
  if (entry && entry->zone && !entry->zoneFull && !isPrimary(entry->uid)) return advertised.light();
  return advertised;
}

}  // namespace NetNode
