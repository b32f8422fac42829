// Reading the NODE_LOOP_ variables in the instrument's order of checks.
#include "diagnostics/nodeloop/NodeLoopConfig.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "diagnostics/common/HarnessSupport.hpp"
#include "platform/Text.hpp"

namespace {

// Keeps an unset variable apart from one set to an empty text. This matters for
// NODE_LOOP_IMPAIRED, whose mere presence switches the impaired run on.
std::optional<std::string> get(const NodeLoopConfig::Environment& env, const char* key) {
  auto it = env.find(key);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// Empty pieces are dropped, so "a,,b," gives a and b, and an empty text gives nothing. One
// consequence is that ":7000" split at the colon has a single piece, which hostPort then takes as
// the host.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string trimBlanks(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  return std::string(text.substr(b, e - b));
}

// Accepts 0 to 65535 with at most one leading plus. A minus sign fails because the target type is
// unsigned, and blanks or trailing characters fail because the whole text must be consumed.
std::optional<uint16_t> portNumber(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return uint16_t(value);
}

// Turns the stored zero-based indices back into the one-based positions used in the variables, so
// {0, 2} prints as "1,3".
std::string positions(const std::set<std::size_t>& set) {
  if (set.empty()) return "none";
  std::string out;
  for (std::size_t i : set) {
    if (!out.empty()) out += ",";
    out += std::to_string(i + 1);
  }
  return out;
}

std::string refusedHost(const std::string& host) {
  return "NODE_LOOP_TEST: '" + host + "' is not an IPv4 literal — this instrument never looks names up (AWDL law)";
}

}  // namespace

std::optional<double> NodeLoopConfig::number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Plain decimal forms only (no blanks, hex or words); the C library reads the digits.
  for (char c : text) {
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return std::nullopt;
  }
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "1e" is refused. An overflow such as "1e999" comes back as
  // infinity and is refused by the finite test.
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<int64_t> NodeLoopConfig::wholeNumber(std::string_view text) {
  // from_chars reads a minus but not a plus, so the plus is removed by hand. A second sign has to
  // be refused here, or "+-5" would be read as -5. Values outside 64 bits and forms like "5.0"
  // fail below.
  if (!text.empty() && text[0] == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Pieces that are not whole numbers are skipped without a refusal, and duplicates merge: "2, 2,x"
// gives {2}. The range is checked later in read(), once the number of hosts is known.
std::set<int64_t> NodeLoopConfig::indexSet(std::string_view text) {
  std::set<int64_t> out;
  for (const std::string& piece : split(text, ',')) {
    if (auto n = wholeNumber(trimBlanks(piece))) out.insert(*n);
  }
  return out;
}

// The port keeps its default when it is missing or not valid, and parts after the second are
// ignored. An empty text returns an empty host, which both callers refuse.
NodeLoopConfig::HostPort NodeLoopConfig::hostPort(std::string_view piece) {
  HostPort hp;
  auto parts = split(piece, ':');
  if (parts.empty()) return hp;
  hp.host = trimBlanks(parts[0]);
  if (parts.size() >= 2) {
    if (auto p = portNumber(parts[1])) hp.port = *p;
  }
  return hp;
}

// Gives every entry the same key under its uid. Without a key the table is empty.
std::map<std::string, NetNode::KeyBytes> NodeLoopConfig::keyTable() const {
  std::map<std::string, NetNode::KeyBytes> table;
  if (key) {
    for (const auto& e : entries) table[e.uid] = *key;
  }
  return table;
}

// The first failed check ends the reading. The result then holds the refusal together with the
// settings and lines gathered up to that point, so the order of the blocks decides which refusal
// is reported.
NodeLoopConfig::Reading NodeLoopConfig::read(const Environment& env) {
  Reading r;
  NodeLoopConfig& c = r.config;
  auto refuse = [&r](std::string line) {
    r.refusal = std::move(line);
    return r;
  };

  c.multiplex = get(env, "NODE_LOOP_MULTIPLEX").value_or("1") != "0";
  // Falls back to the default both when the variable is unset and when its text is not a number,
  // so a typing error does not refuse the run.
  auto numberOr = [&](const char* key, double fallback) {
    auto v = get(env, key);
    return v ? number(*v).value_or(fallback) : fallback;
  };
  c.holdS = numberOr("NODE_LOOP_HOLD_S", kDefaultHoldS);
  c.acquireS = numberOr("NODE_LOOP_ACQUIRE_S", kDefaultAcquireS);
  c.settleS = numberOr("NODE_LOOP_SETTLE_S", kDefaultSettleS);
  if (auto v = get(env, "NODE_LOOP_BOUND_US")) c.boundUs = wholeNumber(*v).value_or(kDefaultBoundUs);

  const auto impairedText = get(env, "NODE_LOOP_IMPAIRED");
  c.impairedRun = impairedText.has_value();
  const std::set<int64_t> impaired = indexSet(impairedText.value_or(""));
  const std::set<int64_t> endLocked = indexSet(get(env, "NODE_LOOP_END_LOCKED").value_or(""));
  c.scenario = get(env, "NODE_LOOP_SCENARIO");

  // The host list.
  const std::string hosts = get(env, "NODE_LOOP_HOSTS").value_or(kDefaultHosts);
  // A list with no pieces skips this loop and is refused as "no hosts" below, while a piece of
  // blanks is refused here for its empty host.
  for (const std::string& piece : split(hosts, ',')) {
    HostPort hp = hostPort(piece);
    if (hp.host.empty() || !NetNode::isIPv4Literal(hp.host)) return refuse(refusedHost(hp.host));
    const std::size_t i = c.entries.size();
    NetNode::Entry e;
    e.uid = "net:loop" + std::to_string(i);
    e.hostOrIP = hp.host;
    e.name = "loop " + std::to_string(i) + " (" + hp.host + ":" + std::to_string(hp.port) + ")";
    e.port = hp.port;
    e.zone = false;
    e.zoneLagMs = NetNode::kDefaultZoneLagMs;
    e.zoneFull = false;
    e.jitterMs = std::nullopt;
    c.entries.push_back(std::move(e));
  }
  if (c.entries.empty()) return refuse("no hosts");
  const int64_t count = int64_t(c.entries.size());
  for (const auto* set : {&impaired, &endLocked}) {
    // Must come before the conversion to zero-based indices: a 0 would wrap to a huge unsigned
    // index. With three hosts, 1 to 3 pass and 0 or 4 is refused.
    for (int64_t n : *set) {
      if (n < 1 || n > count)
        return refuse("NODE_LOOP_IMPAIRED / NODE_LOOP_END_LOCKED index " + std::to_string(n) + " is not a listed host");
    }
  }
  for (int64_t n : impaired) c.impaired.insert(std::size_t(n - 1));
  for (int64_t n : endLocked) c.endLocked.insert(std::size_t(n - 1));

  if (c.impairedRun) {
    std::string line = "NodeLoopTest: Phase 6 — impaired (observed) shells: " + positions(c.impaired) +
                       "; must end locked: " + positions(c.endLocked) +
                       "; the store's sleep law and lock hysteresis run here";
    if (c.scenario) line += "; scenario " + *c.scenario;
    r.lines.push_back(line);
  }

  // Zone.
  if (auto v = get(env, "NODE_LOOP_ZONE_MS")) {
    // A lag that is unreadable or below 1 leaves zones off without a refusal. Otherwise the last
    // host becomes the zone, which is why two hosts are needed.
    if (auto lag = wholeNumber(*v); lag && *lag >= 1) {
      if (c.entries.size() < 2) return refuse("NODE_LOOP_ZONE_MS needs at least two hosts (the primary is never a zone)");
      auto& last = c.entries.back();
      last.zone = true;
      // The entry keeps the setting as given, limited only to what an int holds. The clamp to the
      // permitted lag range applies to the reported line alone.
      last.zoneLagMs = int(std::min<int64_t>(*lag, INT32_MAX));
      c.zone = true;
      const int64_t inForce = std::clamp<int64_t>(*lag, NetNode::kMinZoneLagMs, NetNode::kMaxZoneLagMs);
      r.lines.push_back("NodeLoopTest: " + last.uid + " is a ZONE, lag setting " + std::to_string(inForce) + " ms");
    }
  }

  // Jitter.
  if (auto v = get(env, "NODE_LOOP_JITTER_MS")) {
    if (auto ms = wholeNumber(*v)) {
      // Zero pins every node, whereas a positive margin, capped at kMaxJitterMs, goes to the last
      // node only. Negative or unreadable values change nothing.
      if (*ms == 0) {
        for (auto& e : c.entries) e.jitterMs = 0;
        c.jitterPinned = 0;
        r.lines.push_back("NodeLoopTest: every node pinned to an explicit jitter margin of 0 ms");
      } else if (*ms >= 1) {
        const int64_t m = std::min<int64_t>(*ms, NetNode::kMaxJitterMs);
        c.entries.back().jitterMs = int(m);
        c.jitterPinned = m;
        r.lines.push_back("NodeLoopTest: " + c.entries.back().uid + " has an explicit JITTER MARGIN of " +
                          std::to_string(m) + " ms");
      }
    }
  }

  // Keys.
  c.expectNotice = get(env, "NODE_LOOP_EXPECT_NOTICE");
  // Read before the key, because the key block needs it to tell a late key from an immediate one.
  // An unreadable number counts as unset.
  if (auto v = get(env, "NODE_LOOP_LATE_KEY_S")) c.lateKeyS = number(*v);
  if (auto v = get(env, "NODE_LOOP_KEY")) {
    c.key = NetNode::parseKeyHex(*v);
    if (!c.key || c.key->size() < 16) return refuse("NODE_LOOP_KEY is not a hex key of at least 16 bytes");
    if (c.lateKeyS) {
      r.lines.push_back("NodeLoopTest: starts UNSIGNED; the key is installed after " + HarnessText::decimal(*c.lateKeyS) +
                        " s (the late-hello case)");
    } else {
      r.lines.push_back("NodeLoopTest: keyed — every stream signed, TIMS time sync");
    }
  } else if (c.lateKeyS) {
    return refuse("NODE_LOOP_LATE_KEY_S needs NODE_LOOP_KEY");
  }

  // Move.
  if (auto v = get(env, "NODE_LOOP_MOVE_TO")) {
    HostPort hp = hostPort(*v);
    if (hp.host.empty() || !NetNode::isIPv4Literal(hp.host)) return refuse("NODE_LOOP_MOVE_TO must be an IPv4 literal");
    const auto& first = c.entries.front();
    NetNode::Entry moved;
    // The uid of the first host is kept while its address and port change, so the key stored under
    // that uid in keyTable() still applies after the move. The entry list itself is left as it
    // was.
    moved.uid = first.uid;
    moved.hostOrIP = hp.host;
    moved.name = first.name + " (moved)";
    moved.port = hp.port;
    c.moveTo = moved;
  }
  return r;
}
