#pragma once
// The sent-tier book of the running array: the tier each node is being sent, the nodes whose
// stream the sender keeps silent, the order in which the streams got their tiers, and the
// seniority kept from the previous run (which the next start serves first). One lock guards it
// all, taken for a few instructions; readers get copies. Any normal thread (the engine, the
// senders' control queues, the store); no other lock is taken while it is held.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nodes/link/Tier.hpp"

namespace NetNode {

// Stores the tier a node is being sent, or removes the node from the book when given none.
void setSentTier(const std::string& uid, std::optional<Tier> tier);
// The tier a node is being sent (withheld or not); none when it has none.
std::optional<Tier> sentTier(const std::string& uid);
// Empties the sent tiers, the withheld set and the stream order; the seniority stays.
void clearSentTiers();
// The seniority becomes the stream order's uids, in order, that still have a sent tier.
void snapshotSeniority();

// Marks a node's stream as held back by its sender (true) or sending again (false).
void setWithheld(const std::string& uid, bool withheld);
bool isWithheld(const std::string& uid);
// The withheld nodes, copied in one hold of the lock.
std::set<std::string> withheldNodes();

// The order the running array's streams got their tiers (stored by the engine at start).
void setStreamOrder(std::vector<std::string> order);
std::vector<std::string> streamOrder();
// The seniority kept from the previous run of the array.
std::vector<std::string> lastStreamingOrder();

// Every sent tier, the withheld nodes' included, copied in one hold of the lock.
std::map<std::string, Tier> sentTiers();
// The sent tiers without the withheld nodes.
std::map<std::string, Tier> streamingTiers();
// The streaming tiers and the stream order, copied in one hold of the lock (so they agree).
struct StreamingCopy {
  std::map<std::string, Tier> tiers;
  std::vector<std::string> order;
};
StreamingCopy streamingCopy();
// The sum of the streaming tiers' rates; 0 when nothing streams.
double sentMbps();

}  // namespace NetNode
