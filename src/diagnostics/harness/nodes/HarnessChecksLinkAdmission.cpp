/*
 * Checks how node streams share a link budget: the rate of a tier, admission of one stream, tiers
 * for a whole group, and the order in which nodes are served. Most checks are plain calculations
 * that return a bool. The withheld and snapshot checks work on shared books of sent tiers and
 * start order instead, so they run as a pair, in that order, inside a guard. All verdicts are
 * gathered before they are combined, so the detail text names the state of each check.
 */
#include "diagnostics/harness/nodes/HarnessChecksLinkAdmission.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "platform/Text.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::verdict;
using NetNode::Admission;
using NetNode::Tier;

namespace {

const Tier k6tt{6, true, true};
const Tier k6ft{6, false, true};
const Tier k2tt{2, true, true};
const Tier k2ff{2, false, false};
const Tier k1tt{1, true, true};
const Tier k1ff{1, false, false};

using Tiers = std::map<std::string, Tier>;
using Uids = std::vector<std::string>;

// The rates are computed in floating point, so they are compared within 0.01, far less than the
// gaps between the tiers used here.
bool near(double x, double y) { return std::fabs(x - y) < 0.01; }

// The map is captured by copy, so the returned function does not depend on the caller's map. An
// unlisted uid gives a default Tier.
NetNode::AdvertisedTier offers(const Tiers& advertised) {
  return [advertised](const std::string& uid) {
    const auto it = advertised.find(uid);
    return it == advertised.end() ? Tier{} : it->second;
  };
}

// The light form turns both flags off and lowers 6 to 2, but leaves 1 at 1. Taking the light form
// of a light tier changes nothing.
bool rates() {
  return near(k6tt.mbps(), 19.0464) && near(k6ft.mbps(), 9.8304) && near(k2tt.mbps(), 6.7584) &&
         near(k2ff.mbps(), 1.8432) && near(NetNode::streamMbps(6, true, true), k6tt.mbps()) &&
         k6tt.light() == k2ff && k2ff.light() == k2ff && k1tt.light() == k1ff;
}

bool admit() {
  const double used = k6tt.mbps();
  struct Case {
    double used;
    Tier tier;
    double budget;
    Admission want;
  };
  // With 19.05 in use, 9.83 more makes 28.88 and fits into 30. A second 19.05 does not, but its
  // light form makes 20.89 and does. Under 20 even that is too much, so the stream is refused. The
  // fifth case lands exactly on the budget and must be admitted.
  const Case cases[] = {
      {used, k6ft, 30, Admission::full(k6ft)},
      {used, k6tt, 30, Admission::lighter(k2ff)},
      {used, k6tt, 20, Admission::refused()},
      {used, k2ff, 20, Admission::refused()},
      {used, k2ff, used + k2ff.mbps(), Admission::full(k2ff)},
      // A node alone under a roomy budget, and one beside a light stream.
      {0, k6tt, 30, Admission::full(k6tt)},
      {10, k6tt, 40, Admission::full(k6tt)},
  };
  bool ok = true;
  for (const Case& c : cases) ok = ok && NetNode::admit(c.used, c.tier, c.budget) == c.want;
  return ok;
}

// The primary is served first wherever it stands in the list, and keeps its full tier even under a
// budget of 1. The others follow in list order, so net:b is full only when it comes before net:a.
// A node that does not fit gets its light tier and is not dropped: in the second result the total
// is 30.72 against a budget of 30.
bool assign() {
  const Tiers a1 = {{"net:pi", k6tt}, {"net:a", k6tt}, {"net:b", k6ft}, {"net:c", k2ff}};
  const Tiers r1 = NetNode::assignTiers({"net:a", "net:pi", "net:b"}, "net:pi", offers(a1), 30);
  const Tiers r2 = NetNode::assignTiers({"net:pi", "net:b", "net:a"}, "net:pi", offers(a1), 30);
  const Tiers r3 = NetNode::assignTiers({"net:c", "net:pi"}, "net:pi", offers(a1), 1);
  return r1 == Tiers{{"net:pi", k6tt}, {"net:a", k2ff}, {"net:b", k2ff}} &&
         r2 == Tiers{{"net:pi", k6tt}, {"net:b", k6ft}, {"net:a", k2ff}} &&
         r3 == Tiers{{"net:pi", k6tt}, {"net:c", k2ff}};
}

bool budgetHook() {
  LinkBudgetSeam budget;
  budget.set(12.5);
  const double read = NetNode::linkBudgetMbps();
  budget.restore();
  // 12.5 is exact in binary, so plain equality is enough.
  return read == 12.5;
}

std::optional<Tier> tierIn(const Tiers& tiers, const std::string& uid) {
  const auto it = tiers.find(uid);
  return it == tiers.end() ? std::nullopt : std::optional<Tier>(it->second);
}

// Nodes that were already streaming go first in their old order, newcomers follow in staged order,
// and names no longer staged are left out. The order decides who stays full under 31: after net:pi
// and net:b (28.88), net:a must go light; with net:a second (25.80), net:b must.
bool seniority() {
  const Uids staged = {"net:pi", "net:a", "net:b"};
  const Uids o1 = NetNode::tierOrder(staged, {"net:pi", "net:b"});
  const Uids o2 = NetNode::tierOrder(staged, {});
  const Uids o3 = NetNode::tierOrder({"net:a"}, {"net:pi", "net:b", "net:a"});
  const Tiers a2 = {{"net:pi", k6tt}, {"net:a", k2tt}, {"net:b", k6ft}};
  const Tiers t1 = NetNode::assignTiers(o1, "net:pi", offers(a2), 31);
  const Tiers t2 = NetNode::assignTiers({"net:pi", "net:a", "net:b"}, "net:pi", offers(a2), 31);
  return o1 == Uids{"net:pi", "net:b", "net:a"} && o2 == Uids{"net:pi", "net:a", "net:b"} && o3 == Uids{"net:a"} &&
         tierIn(t1, "net:b") == k6ft && tierIn(t1, "net:a") == k2ff && tierIn(t2, "net:a") == k2tt &&
         tierIn(t2, "net:b") == k2ff;
}

// Empties the start order and the seniority kept by the last snapshot.
void emptyOrders() {
  NetNode::setStreamOrder({});
  // Runs after the start order is emptied, so that the seniority it keeps is empty too.
  NetNode::snapshotSeniority();
}

// Fills the shared books with three nodes and leaves them filled, because snapshot() continues
// from that state.
bool withheld() {
  emptyOrders();
  NetNode::clearSentTiers();
  NetNode::setStreamOrder({"net:pi", "net:b", "net:a"});
  NetNode::setSentTier("net:pi", k6tt);
  NetNode::setSentTier("net:b", k6ft);
  NetNode::setSentTier("net:a", k2ff);
  const double sent = NetNode::sentMbps();
  NetNode::setWithheld("net:a", true);
  // A withheld node drops out of the total (30.72 becomes 28.88) and out of the streaming tiers,
  // but its sent tier stays on record, so releasing it restores the old total.
  const bool withhold = near(sent, 1.8432 + 19.0464 + 9.8304) && near(NetNode::sentMbps(), 19.0464 + 9.8304) &&
                        NetNode::isWithheld("net:a") && !NetNode::streamingTiers().count("net:a") &&
                        NetNode::sentTier("net:a") == k2ff;
  NetNode::setWithheld("net:a", false);
  const bool release = near(NetNode::sentMbps(), sent) && !NetNode::isWithheld("net:a");
  return withhold && release;
}

// Needs the books as withheld() leaves them. Taking away net:a's tier first must keep it out of
// the remembered order.
bool snapshot() {
  NetNode::setSentTier("net:a", std::nullopt);
  NetNode::snapshotSeniority();
  // Comes after the snapshot: the seniority must outlive the clearing of the tiers and the start
  // order.
  NetNode::clearSentTiers();
  const Uids seniority = NetNode::lastStreamingOrder();
  return seniority == Uids{"net:pi", "net:b"} && NetNode::sentTiers().empty() && NetNode::streamOrder().empty() &&
         NetNode::tierOrder({"net:c", "net:b", "net:pi"}, seniority) == Uids{"net:pi", "net:b", "net:c"};
}

bool lanesCut() {
  using Lanes = std::vector<int>;
  // A light tier of 2 carries lanes 1 and 2, so 3 and 4 are cut. A full admission cuts nothing,
  // and a refusal reports no cut lanes either.
  return AppStoreRules::lanesCut(Admission::lighter(k2ff), {1, 2, 3, 4}) == Lanes{3, 4} &&
         AppStoreRules::lanesCut(Admission::lighter(k2ff), {1, 2}).empty() &&
         AppStoreRules::lanesCut(Admission::full(k6tt), {1, 2, 3, 4}).empty() &&
         AppStoreRules::lanesCut(Admission::refused(), {3}).empty();
}

}  // namespace

Outcome linkAdmission() {
  const bool ratesOk = rates();
  const bool admitOk = admit();
  const bool assignOk = assign();
  const bool hookOk = budgetHook();
  const bool seniorityOk = seniority();
  bool withheldOk = false;
  bool snapshotOk = false;
  {
    // The sent tiers go back when the guard ends; the start order and the seniority end empty.
    SentTierSeam book;
    // The order matters: withheld() fills the books, snapshot() uses them, and the orders are
    // emptied last because the guard restores only the sent tiers.
    withheldOk = withheld();
    snapshotOk = snapshot();
    emptyOrders();
  }
  const bool cutOk = lanesCut();
  const bool pass = ratesOk && admitOk && assignOk && hookOk && seniorityOk && withheldOk && snapshotOk && cutOk;
  const std::string detail = "rates " + verdict(ratesOk) + " (pi " + Text::format("%.2f", k6tt.mbps()) + ", " +
                             "light " + Text::format("%.2f", k2ff.mbps()) + "), admit " + verdict(admitOk) +
                             ", assign " + verdict(assignOk) + ", " + "budget hook " + verdict(hookOk) +
                             ", seniority " + verdict(seniorityOk) + ", withheld " + verdict(withheldOk) +
                             ", snapshot " + verdict(snapshotOk) + ", lanes cut " + verdict(cutOk);
  // The same detail is returned on success and on failure.
  return {pass, detail, {}};
}

}  // namespace HarnessChecks
