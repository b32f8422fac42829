// Link tiers, the link budget, ordering, tier assignment, the zone rule and the sent-tier book.
#include <gtest/gtest.h>

#include <cmath>

#include "nodes/LinkRulesFixture.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"

using NetNode::Entry;
using link_tier_Rules = LinkRulesFixture;
using NetNode::Tier;

namespace {

// Rates come out of sums and products of doubles, so they are compared within this tolerance.
// Budgets are handed back as they were set and are compared exactly.
constexpr double kEps = 1e-9;

// Builds the offer callback that assignTiers asks once per uid. The lambda owns its copies of the
// map and the fallback, so it outlives the caller's temporaries. A uid missing from the map gets
// the fallback, two plain lanes unless the test passes another.
NetNode::AdvertisedTier fixed(std::map<std::string, Tier> tiers, Tier fallback = Tier{2, false, false}) {
  return [tiers = std::move(tiers), fallback](const std::string& uid) {
    // The captured map is const inside the lambda, so operator[], which inserts a missing key,
    // would not compile here.
    auto it = tiers.find(uid);
    return it == tiers.end() ? fallback : it->second;
  };
}

}  // namespace

// The expected rates follow one sum: 0.3072 plus 0.768 per lane, or 1.536 per wide lane, doubled
// with duplicates. Six wide lanes with duplicates give (0.3072 + 9.216) × 2 = 19.0464. The light
// tier drops both flags and holds the lanes within 1 to 2, so 9 becomes 2 and -3 becomes 1.
TEST(link_tier_Tier, CostLabelAndLightTier) {
  struct Case {
    Tier tier;
    double mbps;
    const char* label;
    Tier light;
  };
  const Case cases[] = {
      {{2, false, false}, 1.8432, "2 ch · 16-bit · no duplicates", {2, false, false}},
      {{6, true, true}, 19.0464, "6 ch · 24-bit · healing duplicates", {2, false, false}},
      {{1, false, false}, 1.0752, "1 ch · 16-bit · no duplicates", {1, false, false}},
      // Lanes cost as 1…6 but the label shows the count as held.
      {{0, false, false}, 1.0752, "0 ch · 16-bit · no duplicates", {1, false, false}},
      {{9, false, false}, 4.9152, "9 ch · 16-bit · no duplicates", {2, false, false}},
      {{-3, true, false}, 1.8432, "-3 ch · 24-bit · no duplicates", {1, false, false}},
      {{4, false, true}, 2 * 3.3792, "4 ch · 16-bit · healing duplicates", {2, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_NEAR(c.tier.mbps(), c.mbps, kEps);
    // The free function has to clamp lanes just as the member does: for -3 wide lanes both charge
    // for one, 0.3072 + 1.536 = 1.8432.
    EXPECT_NEAR(NetNode::streamMbps(c.tier.lanes, c.tier.wide, c.tier.dup), c.mbps, kEps);
    EXPECT_EQ(c.tier.label(), c.label);
    EXPECT_EQ(c.tier.light(), c.light);
  }
}

// The primary stands second in the list, yet its 19.0464 is charged before net:a is weighed. In
// plain list order net:a would fit under 30 and keep its full offer. With the primary's share
// taken it falls to 1.8432, and the total after net:b is 22.7328.
TEST(link_tier_Assign, PrimaryKeepsItsOfferOthersFallBackInOrder) {
  const Tier full{6, true, true}, two{2, false, false};
  auto tiers = NetNode::assignTiers({"net:a", "net:twk-node", "net:b"}, std::string("net:twk-node"),
                                    fixed({{"net:twk-node", full}, {"net:a", full}, {"net:b", two}}), 30);
  ASSERT_EQ(tiers.size(), 3u);
  EXPECT_EQ(tiers["net:twk-node"], full);
  EXPECT_EQ(tiers["net:a"], full.light());  // would bring the total to 2 × 19.0464
  EXPECT_EQ(tiers["net:b"], two);           // 19.0464 + 2 × 1.8432 fits

  // A budget too small for anyone: the primary keeps its offer, the other gets the light tier.
  tiers = NetNode::assignTiers({"net:twk-node", "net:a"}, std::string("net:twk-node"),
                               fixed({{"net:twk-node", full}, {"net:a", full}}), 1);
  // Neither tier fits a budget of 1. assignTiers may lower a tier but still gives every listed
  // node one, unlike admit, which can refuse.
  EXPECT_EQ(tiers["net:twk-node"], full);
  EXPECT_EQ(tiers["net:a"], full.light());
}

TEST(link_tier_Assign, LightCostCountsForThoseAfterAndExactFitIsAllowed) {
  // Adding 4.9152 three times in binary floating point need not give the same double as 14.7456,
  // so a strict comparison could cost the last node its tier over a rounding error.
  const Tier six{6, false, false};  // 4.9152 each
  // 3 × 4.9152 = 14.7456 exactly: every node fits within the tiny tolerance.
  auto tiers = NetNode::assignTiers({"net:a", "net:b", "net:c"}, std::nullopt, fixed({}, six), 14.7456);
  for (const auto& [uid, t] : tiers) EXPECT_EQ(t, six) << uid;
  // With 6: a fits (4.9152), b does not (light 1.8432, used 6.7584), c does not either.
  tiers = NetNode::assignTiers({"net:a", "net:b", "net:c"}, std::nullopt, fixed({}, six), 6);
  EXPECT_EQ(tiers["net:a"], six);
  EXPECT_EQ(tiers["net:b"], six.light());
  EXPECT_EQ(tiers["net:c"], six.light());
}

TEST(link_tier_Assign, RepeatedUidServedOnceAndAbsentPrimaryChangesNothing) {
  const Tier six{6, false, false};
  int asked = 0;
  auto counting = [&](const std::string&) {
    ++asked;
    return six;
  };
  auto tiers = NetNode::assignTiers({"net:a", "net:a", "net:b"}, std::nullopt, counting, 10);
  // Two questions for three list items: the repeat is dropped before its offer is looked up, not
  // just merged in the result map.
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(tiers.size(), 2u);
  EXPECT_EQ(tiers["net:a"], six);
  EXPECT_EQ(tiers["net:b"], six);  // 9.8304 ≤ 10: the repeat did not count twice

  // The primary named here is not in the list, so nothing may be reserved for it. Charging its
  // 4.9152 first would leave 5.0848, enough for net:a but not for net:b, and the two maps would
  // differ.
  auto withGhost = NetNode::assignTiers({"net:a", "net:b"}, std::string("net:ghost"), fixed({}, six), 10);
  EXPECT_EQ(withGhost, tiers);
  EXPECT_FALSE(withGhost.count("net:ghost"));
}

// The setting counts when it is a number above 0; absent, zero, negative or non-numeric values
// give 30. An override above 0 goes before the setting, so at the end 3.0 is in force although
// 12.5 is still stored.
TEST_F(link_tier_Rules, BudgetFromDefaultsAndOverride) {
  EXPECT_EQ(NetNode::linkBudgetMbps(), 30.0);  // absent
  settings->setDouble(NetNode::kLinkBudgetKey, 0);
  EXPECT_EQ(NetNode::linkBudgetMbps(), 30.0);
  settings->setDouble(NetNode::kLinkBudgetKey, -4);
  EXPECT_EQ(NetNode::linkBudgetMbps(), 30.0);
  settings->setString(NetNode::kLinkBudgetKey, "lots");
  EXPECT_EQ(NetNode::linkBudgetMbps(), 30.0);
  settings->setDouble(NetNode::kLinkBudgetKey, 12.5);
  EXPECT_EQ(NetNode::linkBudgetMbps(), 12.5);
  NetNode::setLinkBudgetOverride(0.0);  // not above 0: ignored
  EXPECT_EQ(NetNode::linkBudgetMbps(), 12.5);
  NetNode::setLinkBudgetOverride(3.0);
  EXPECT_EQ(NetNode::linkBudgetMbps(), 3.0);
}

TEST_F(link_tier_Rules, OrderedNetFollowsTheNodeList) {
  useNodes({Entry("net:a", "10.0.0.1", "A"), Entry("net:b", "10.0.0.2", "B"),
            Entry("net:c", "10.0.0.3", "C")});
  // Uids without the prefix are dropped, the rest take the order of the node list, and those it
  // lacks follow. So usb:x vanishes, net:a moves ahead of net:c, and net:z comes last.
  EXPECT_EQ(NetNode::orderedNet({"net:c", "usb:x", "net:a", "net:z"}),
            (std::vector<std::string>{"net:a", "net:c", "net:z"}));
  // Only the exact lower-case prefix makes a node uid.
  EXPECT_EQ(NetNode::orderedNet({"NET:a", "net:b"}), (std::vector<std::string>{"net:b"}));
  // Unlisted uids keep their given order after the reference; an explicit reference wins.
  EXPECT_EQ(NetNode::orderedNet({"net:y", "net:x", "net:b"}),
            (std::vector<std::string>{"net:b", "net:y", "net:x"}));
  // net:a is in the node list but not in the reference passed here, so it counts as unlisted and
  // goes last.
  EXPECT_EQ(NetNode::orderedNet({"net:a", "net:b", "net:c"}, {"net:c", "net:b"}),
            (std::vector<std::string>{"net:c", "net:b", "net:a"}));
}

TEST(link_tier_Order, SeniorityFirstThenNewcomersInStagedOrder) {
  // The second list ranks but adds nothing: x is senior yet not staged, so it is left out, and b
  // follows as a newcomer.
  EXPECT_EQ(NetNode::tierOrder({"a", "b", "c"}, {"c", "x", "a"}),
            (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(NetNode::tierOrder({"a", "b"}, {}), (std::vector<std::string>{"a", "b"}));
  // A repeated senior is placed once. Case counts in this comparison, so A does not match a, which
  // joins as a newcomer.
  EXPECT_EQ(NetNode::tierOrder({"a", "b"}, {"b", "b", "A"}), (std::vector<std::string>{"b", "a"}));
}

TEST_F(link_tier_Rules, ZoneRuleLightensPartialZonesButNotThePrimary) {
  const Tier offer{6, true, true};
  Entry zone("net:den", "10.0.0.4", "Den", 41100, true);
  // The 400 is the default lag, spelled out to reach the last argument, the flag that lets a zone
  // have the full offer.
  Entry fullZone("net:hall", "10.0.0.5", "Hall", 41100, true, 400, true);
  Entry plain("net:kit", "10.0.0.6", "Kitchen");
  Entry piZone("net:TWK-node", "quill-node", "Pi node", 41100, true);
  useNodes({zone, fullZone, plain});
  // Three things together bring the light tier: the entry is a zone, it lacks the full flag, and
  // it is not the listed primary. fullZone fails the second and plain the first; with no entry at
  // all the offer stands.
  EXPECT_EQ(NetNode::zoneTier(offer, zone), offer.light());
  EXPECT_EQ(NetNode::zoneTier(offer, fullZone), offer);
  EXPECT_EQ(NetNode::zoneTier(offer, plain), offer);
  EXPECT_EQ(NetNode::zoneTier(offer, std::nullopt), offer);
  // Without a primary listed, a zone with the opt-in uid is still a zone.
  EXPECT_EQ(NetNode::zoneTier(offer, piZone), offer.light());
  // Listed, it is the primary (letter case ignored) and keeps its offer.
  useNodes({piZone, zone});
  EXPECT_EQ(NetNode::zoneTier(offer, piZone), offer);
}

TEST_F(link_tier_Rules, BookStreamsWithheldAndSeniority) {
  const Tier two{2, false, false}, six{6, true, false};
  NetNode::setStreamOrder({"net:a", "net:b", "net:c"});
  NetNode::setSentTier("net:a", two);
  NetNode::setSentTier("net:b", six);
  NetNode::setSentTier("net:c", two);
  NetNode::setSentTier("net:c", std::nullopt);  // no tier: out of the book
  EXPECT_FALSE(NetNode::sentTier("net:c"));
  // 1.8432 + 9.5232 = 11.3664; net:c adds nothing once its tier is gone.
  EXPECT_NEAR(NetNode::sentMbps(), two.mbps() + six.mbps(), kEps);

  NetNode::setWithheld("net:b", true);
  EXPECT_EQ(NetNode::streamingTiers(), (std::map<std::string, Tier>{{"net:a", two}}));
  EXPECT_NEAR(NetNode::sentMbps(), two.mbps(), kEps);
  EXPECT_EQ(NetNode::sentTier("net:b"), six);  // withheld keeps its sent tier

  // Stop: seniority first (streams that still have a tier), then the senders clear the book.
  NetNode::snapshotSeniority();
  NetNode::clearSentTiers();
  EXPECT_EQ(NetNode::sentMbps(), 0.0);
  EXPECT_FALSE(NetNode::isWithheld("net:b"));
  EXPECT_TRUE(NetNode::streamOrder().empty());
  EXPECT_EQ(NetNode::lastStreamingOrder(), (std::vector<std::string>{"net:a", "net:b"}));

  // The next start serves the old streams first, in their old order.
  EXPECT_EQ(NetNode::tierOrder({"net:new", "net:b", "net:a"}, NetNode::lastStreamingOrder()),
            (std::vector<std::string>{"net:a", "net:b", "net:new"}));
}

TEST(NodeAdmission, RatesAndVerdicts) {
  struct Rate {
    Tier tier;
    double mbps;
  };
  const Rate rates[] = {
      {{1, false, false}, 1.0752}, {{2, false, false}, 1.8432}, {{6, false, false}, 4.9152},
      {{1, true, false}, 1.8432},  {{2, true, false}, 3.3792},  {{6, true, false}, 9.5232},
      {{1, false, true}, 2.1504},  {{2, false, true}, 3.6864},  {{6, false, true}, 9.8304},
      {{1, true, true}, 3.6864},   {{2, true, true}, 6.7584},   {{6, true, true}, 19.0464},
  };
  for (const auto& r : rates) EXPECT_NEAR(r.tier.mbps(), r.mbps, kEps) << r.tier.label();

  using NetNode::Admission;
  // The load of one node with six wide lanes and duplicates, to which most cases add a second
  // node.
  const double u = 19.0464;
  struct Case {
    const char* name;
    double used;
    Tier tier;
    double budget;
    Admission want;
  };
  // admit tries the offer, then the light tier, then refuses. Against 30, u + 9.8304 = 28.8768
  // fits whole; u + 19.0464 = 38.0928 does not, but u + 1.8432 = 20.8896 does, and a budget of 20
  // stops even that. In the last row 28.5 + 1.8432 = 30.3432 is over while 28.5 + 1.0752 = 29.5752
  // fits.
  const Case cases[] = {
      {"whole offer fits", u, {6, false, true}, 30, Admission::full({6, false, true})},
      {"only the light tier fits", u, {6, true, true}, 30, Admission::lighter({2, false, false})},
      {"not even the light tier", u, {6, true, true}, 20, Admission::refused()},
      {"no lighter tier to try", u, {2, false, false}, 20, Admission::refused()},
      {"exactly at the budget", u, {2, false, false}, u + 1.8432, Admission::full({2, false, false})},
      {"one lane, no flags, over", 29.5, {1, false, false}, 30, Admission::refused()},
      {"one lane wide falls to one lane", 28.5, {1, true, false}, 30, Admission::lighter({1, false, false})},
  };
  for (const auto& c : cases) EXPECT_EQ(NetNode::admit(c.used, c.tier, c.budget), c.want) << c.name;

  // Equality: the case and, except for a refusal, the tier.
  EXPECT_NE(Admission::full({2, false, false}), Admission::lighter({2, false, false}));
  EXPECT_NE(Admission::full({2, false, false}), Admission::full({2, false, true}));
  // The tier inside a refusal carries no meaning, so equality must ignore it.
  EXPECT_EQ((Admission{Admission::Kind::refused, Tier{6, true, true}}), Admission::refused());
}

// The lane count is held to 1 to 6 and both flags pass through. A Tier itself keeps whatever count
// it is given, so without this step its label would read 9 ch.
TEST(NodeAdmission, OfferedTierClampsTheLaneCap) {
  EXPECT_EQ(NetNode::offeredTier({0, true, false}), (Tier{1, true, false}));
  EXPECT_EQ(NetNode::offeredTier({9, false, true}), (Tier{6, false, true}));
  EXPECT_EQ(NetNode::offeredTier({4, false, false}), (Tier{4, false, false}));
}

TEST(link_tier_Book, StreamingCopyAgreesWithTheSeparateReaders) {
  // The book is shared by the whole process and this test has no fixture, so it empties the book
  // before use and again at the end.
  NetNode::clearSentTiers();
  NetNode::setSentTier("net:a", Tier{2, false, false});
  NetNode::setSentTier("net:b", Tier{6, false, true});
  NetNode::setWithheld("net:b", true);
  NetNode::setStreamOrder({"net:b", "net:a"});
  const auto copy = NetNode::streamingCopy();
  EXPECT_EQ(copy.tiers, NetNode::streamingTiers());
  EXPECT_EQ(copy.order, NetNode::streamOrder());
  // The comparisons above would also hold if both readers included net:b, so its absence is
  // checked on its own.
  EXPECT_EQ(copy.tiers.count("net:b"), 0u);
  NetNode::setWithheld("net:b", false);
  NetNode::clearSentTiers();
}
