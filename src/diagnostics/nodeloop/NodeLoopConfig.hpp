#pragma once
// NodeLoopConfig: the closed-loop node instrument's configuration, read once from the
// NODE_LOOP_ environment variables: the node list, the phase times, the clock bound, the
// impaired and end-locked shells, zone, jitter, keys and the move. Reading is pure: it gives
// the lines the instrument prints while reading, and either the configuration or the one
// refusal line (the run then ends with status 2 and no hook set). Any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"

struct NodeLoopConfig {
  using Environment = std::map<std::string, std::string>;

  static constexpr char kDefaultHosts[] = "127.0.0.1:41100,127.0.0.1:41101";
  static constexpr double kDefaultHoldS = 10;
  static constexpr double kDefaultAcquireS = 45;
  static constexpr double kDefaultSettleS = 8;
  static constexpr int64_t kDefaultBoundUs = 300;

  bool multiplex = true;  // one hub thread for every stream; false: a thread per node
  std::vector<NetNode::Entry> entries;
  double holdS = kDefaultHoldS;
  double acquireS = kDefaultAcquireS;
  double settleS = kDefaultSettleS;
  int64_t boundUs = kDefaultBoundUs;
  bool impairedRun = false;      // NODE_LOOP_IMPAIRED present, even empty
  std::set<std::size_t> impaired;   // 0-based node positions
  std::set<std::size_t> endLocked;  // 0-based node positions
  std::optional<std::string> scenario;
  bool zone = false;                     // the last node is a zone
  std::optional<int64_t> jitterPinned;   // 0 … 400 when NODE_LOOP_JITTER_MS reads 0 or more
  std::optional<std::string> expectNotice;
  std::optional<NetNode::KeyBytes> key;
  std::optional<double> lateKeyS;
  std::optional<NetNode::Entry> moveTo;

  // uid → key of every node (empty without a key).
  std::map<std::string, NetNode::KeyBytes> keyTable() const;

  struct Reading;
  static Reading read(const Environment& env);

  // ---- the reading rules (pure; exposed for the tests) ----
  // A decimal number; none when empty, unparsable or not finite.
  static std::optional<double> number(std::string_view text);
  // A whole number with an optional sign within 64 bits; none otherwise.
  static std::optional<int64_t> wholeNumber(std::string_view text);
  // Node numbers counted from 1 (as given, not yet checked against the list); pieces that are
  // not whole numbers are skipped.
  static std::set<int64_t> indexSet(std::string_view text);
  // One host-list piece: host (trimmed of blanks and tabs, empty when none) and port.
  struct HostPort {
    std::string host;
    uint16_t port = NetNode::kDefaultNodePort;
  };
  static HostPort hostPort(std::string_view piece);
};

// What reading the environment gave.
struct NodeLoopConfig::Reading {
  std::vector<std::string> lines;      // printed in order while reading
  std::optional<std::string> refusal;  // the refusal line (status 2)
  NodeLoopConfig config;               // valid only without a refusal
};
