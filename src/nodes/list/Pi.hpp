#pragma once
// The opt-in small-computer node: the fixed entry "net:twk-node" that Setup's row adds to the
// node list ("Look for a Pi node") and takes off again ("Stop looking"). When listed it is the
// primary node, the array's anchor. Main thread for the edits; the reads may come from any
// normal thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/list/NodeList.hpp"

namespace NetNode {

constexpr char kPiUID[] = "net:twk-node";
constexpr char kPiHost[] = "quill-node";
constexpr char kPiName[] = "Pi node";

// What Setup's row offers.
enum class PiRowControl { optIn, optOut, none };

// The entry Setup adds.
Entry optInPiEntry();
// Whether a uid names the opt-in node (normalized, exactly or ignoring letter case).
bool matchesPiUID(std::string_view uid);

// The uid of the primary node as listed; none when the opt-in node is not listed.
std::optional<std::string> primaryUID();
bool isPrimary(std::string_view uid);

void optInPiNode();
void optOutPiNode();

PiRowControl piRowControl();
PiRowControl piRowControl(const std::vector<Entry>& entries);
bool isSetupMadePi(const Entry& entry);
bool isOnlyOptInPi();

// The sentence with which remove and forget refuse the opt-in node.
std::string optInPiForgetRefusal(std::string_view name);

}  // namespace NetNode
