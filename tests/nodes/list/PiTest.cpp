// The opt-in small-computer node: opting in and out, the primary node and the Setup row.
#include <gtest/gtest.h>

#include "nodes/NodeListFixture.hpp"
#include "nodes/hello/Hello.hpp"
#include "nodes/list/Pi.hpp"

using NetNode::Entry;
using NetNode::PiRowControl;

namespace {
// The inherited helpers reach the stored list as raw text: store() writes it, stored() reads it
// back and damaged() returns text that was set aside as unreadable.
class pi_node : public NodeListFixture {};

// Compared as a whole with what remove(), forget() and optInPiForgetRefusal() give, so a change of
// wording there has to be made here too.
const std::string kRefusal =
    "net:twk-node is the opt-in Pi node (the primary, the array's anchor, when it is listed) \u2014 it cannot be "
    "forgotten here (its entry and key stay); \"Stop looking\" there takes it off when Setup added it or it is "
    "alone on the list, otherwise edit the list by hand";
}  // namespace

// Two other nodes are listed before the Pi, so finding it at index 0 shows that opting in puts it
// in front. The second call must change nothing: 2 + 1 = 3 entries.
TEST_F(pi_node, OptingInTwiceLeavesOneEntryFirstInTheList) {
  EXPECT_EQ(NetNode::piRowControl(), PiRowControl::optIn);
  NetNode::upsert(Entry("net:a", "10.0.0.1", "A"), false, false);
  NetNode::upsert(Entry("net:b", "10.0.0.2", "B"), false, false);
  // A filled list alone gives no primary; it takes the Pi's own entry.
  EXPECT_FALSE(NetNode::primaryUID());
  NetNode::optInPiNode();
  NetNode::optInPiNode();
  auto nodes = NetNode::configuredNodes();
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0], NetNode::optInPiEntry());
  EXPECT_EQ(nodes[0], Entry("net:twk-node", "quill-node", "Pi node", 41100, false, 400, false, std::nullopt));
  // The bare host name gains ".local" only here; the entry itself keeps "quill-node".
  EXPECT_EQ(NetNode::hostString(nodes[0].hostOrIP), "quill-node.local");
  EXPECT_EQ(NetNode::primaryUID(), "net:twk-node");
  EXPECT_TRUE(NetNode::isPrimary("net:TWK-NODE"));
  EXPECT_FALSE(NetNode::isPrimary("net:a"));
  EXPECT_TRUE(NetNode::isSetupMadePi(nodes[0]));
}

TEST_F(pi_node, AHandListedPiInAnyCaseIsNotAddedAgain) {
  // The stored uid has spaces around it and capitals in it. Reading trims the spaces but keeps the
  // case, and opting in compares without regard to case, so the hand-made entry counts as the Pi
  // and the list stays at one.
  store(R"([{"uid":" net:TWK-node ","host_or_ip":"10.0.0.50","name":"Mine"}])");
  NetNode::optInPiNode();
  auto nodes = NetNode::configuredNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].uid, "net:TWK-node");
  EXPECT_EQ(NetNode::primaryUID(), "net:TWK-node");
}

TEST_F(pi_node, WithoutThePiThereIsNoPrimary) {
  NetNode::upsert(Entry("net:a", "10.0.0.1", "A"), false, false);
  EXPECT_FALSE(NetNode::primaryUID());
  EXPECT_FALSE(NetNode::isPrimary("net:a"));
  // Even the Pi's own uid is not primary while it is not on the list.
  EXPECT_FALSE(NetNode::isPrimary("net:twk-node"));
}

TEST_F(pi_node, StopLookingWhenAlone) {
  NetNode::optInPiNode();
  EXPECT_TRUE(NetNode::isOnlyOptInPi());
  EXPECT_EQ(NetNode::piRowControl(), PiRowControl::optOut);
  NetNode::optOutPiNode();
  EXPECT_FALSE(settings->contains(NetNode::kHostsKey));  // the stored list is removed
  EXPECT_EQ(NetNode::piRowControl(), PiRowControl::optIn);
}

// The Pi's entry is first in the list by the time it is taken off; the other two must stay, in
// their order.
TEST_F(pi_node, StopLookingAmongOtherNodes) {
  NetNode::upsert(Entry("net:a", "10.0.0.1", "A"), false, false);
  NetNode::optInPiNode();
  NetNode::upsert(Entry("net:b", "10.0.0.2", "B"), false, false);
  EXPECT_EQ(NetNode::piRowControl(), PiRowControl::optOut);
  NetNode::optOutPiNode();
  auto nodes = NetNode::configuredNodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].uid, "net:a");
  EXPECT_EQ(nodes[1].uid, "net:b");
}

TEST_F(pi_node, AHandEditedPiAmongOthersShowsNoButton) {
  // This entry has the Pi's uid, but its name is not the "Pi node" of optInPiEntry(), and two
  // others are listed. It is neither made by Setup nor alone, so no button is offered and opting
  // out leaves the stored text as it was.
  store(R"([{"uid":"net:twk-node","host_or_ip":"quill-node","name":"Living room Pi"},
            {"uid":"net:a","host_or_ip":"10.0.0.1"},{"uid":"net:b","host_or_ip":"10.0.0.2"}])");
  EXPECT_EQ(NetNode::piRowControl(), PiRowControl::none);
  const auto before = stored();
  NetNode::optOutPiNode();
  EXPECT_EQ(stored(), before);
  // Alone on the list even a hand-edited entry can be taken off.
  EXPECT_EQ(NetNode::piRowControl({Entry("net:twk-node", "10.9.9.9", "Other")}), PiRowControl::optOut);
  EXPECT_EQ(NetNode::piRowControl({Entry("net:a", "h", "A")}), PiRowControl::optIn);
}

TEST_F(pi_node, RowShowsNothingWhileTheOverrideIsSet) {
  NetNode::optInPiNode();
  // The override takes the place of the stored list for the row. Opting out must then leave the
  // stored list alone, which the last check reads from the settings.
  NetNode::setHostsOverride(std::vector<Entry>{Entry("net:x", "10.0.0.1", "X")});
  EXPECT_EQ(NetNode::piRowControl(), PiRowControl::none);
  EXPECT_FALSE(NetNode::isOnlyOptInPi());
  NetNode::optOutPiNode();
  EXPECT_TRUE(settings->contains(NetNode::kHostsKey));
}

TEST_F(pi_node, RemovingOrForgettingThePiIsRefused) {
  NetNode::optInPiNode();
  EXPECT_EQ(NetNode::remove("net:twk-node"), NetNode::ListChange::refused(kRefusal));
  auto f = NetNode::forget("net:twk-node");
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.message, kRefusal);
  EXPECT_EQ(NetNode::configuredNodes().size(), 1u);
  EXPECT_EQ(NetNode::optInPiForgetRefusal("net:twk-node"), kRefusal);
}

TEST_F(pi_node, OptingInOverAnUnreadableListKeepsItsText) {
  // Text that cannot be parsed counts as an empty list for opting in, but it is set aside before
  // the new list takes its place.
  store("{broken");
  NetNode::optInPiNode();
  auto nodes = NetNode::configuredNodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0], NetNode::optInPiEntry());
  EXPECT_EQ(damaged(), "{broken");
}
