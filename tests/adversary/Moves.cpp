#include "adversary/Moves.hpp"

#include "adversary/HelloNat.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace adv {

namespace fs = std::filesystem;
using Params = std::map<std::string, std::string>;

// ---- Text ----

std::string Move::text() const {
  char t[32];
  std::snprintf(t, sizeof t, "%.1f", this->t);
  std::string s = std::string(t) + " " + kind;
  for (const auto& [k, v] : p) s += " " + k + "=" + v;
  return s;
}

std::optional<Move> Move::parse(const std::string& text) {
  std::istringstream in(text);
  Move m;
  if (!(in >> m.t >> m.kind) || !moveKind(m.kind)) return std::nullopt;
  std::string word;
  while (in >> word) {
    const auto eq = word.find('=');
    if (eq == std::string::npos) return std::nullopt;
    m.p[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return m;
}

int Move::num(const std::string& key, int fallback) const {
  auto it = p.find(key);
  return it == p.end() ? fallback : std::atoi(it->second.c_str());
}

// ---- Helpers the moves share ----

namespace {

std::string nodeParam(Drawer& d, int nodes) { return std::to_string(1 + d.rng() % uint64_t(nodes)); }
// The host or a node (the schedule puts its episode's node in place of the node).
std::string whoParam(Drawer& d, int nodes) {
  const std::string who = d.one("who", {"host", "node", "node"});
  return who == "host" ? who : "node" + nodeParam(d, nodes);
}
// A place among the kinds seen (12 spreads evenly over 2, 3, 4 or 6 of them).
const std::vector<std::string>& kindPlaces() {
  static const std::vector<std::string> places = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
  return places;
}
int nodeOf(const Move& m, World& w) { return std::clamp(m.num("node", 1) - 1, 0, w.nodes() - 1); }

// A captured datagram: of the kind-th of the kinds seen (sorted), or of the kind named, the newest
// at least ago seconds old (else the oldest).
std::optional<Captured> pick(NodeRelay& relay, int direction, const std::string& kind, double agoS) {
  auto all = relay.captured(direction);
  std::set<std::string> kinds;
  for (const auto& c : all) kinds.insert(kindOf(c.bytes));
  if (kinds.empty()) return std::nullopt;
  // A number picks among the kinds seen; a kind's own four bytes pick it by name.
  const bool named = !kind.empty() && !std::isdigit(static_cast<unsigned char>(kind[0]));
  if (named && !kinds.count(kind)) return std::nullopt;
  const std::string want = named ? kind : *std::next(kinds.begin(), std::atoi(kind.c_str()) % int(kinds.size()));
  const double now = nowS();
  std::optional<Captured> found, oldest;
  for (const auto& c : all) {
    if (kindOf(c.bytes) != want) continue;
    if (!oldest) oldest = c;
    if (now - c.t >= agoS) found = c;
  }
  return found ? found : oldest;
}

// A source address: the adversary's own, one of a thousand rotating ones, or the node's host as
// the node knows it.
std::string source(const std::string& from, NodeRelay& relay, std::mt19937_64& rng) {
  if (from == "host") return relay.hostSide;
  if (from == "rot") {
    const int r = int(rng() % 1000);
    return ipOf(20 + r / 250, r % 250 + 1, 1);
  }
  if (from == "other") return ipOf(11, 0, int(1 + rng() % 250));
  if (from == "same") return relay.nodeSide;
  return ipOf(9, 0, 1);
}

std::string describe(const Captured& c) {
  char t[64];
  std::snprintf(t, sizeof t, " (%zu bytes, captured %.1f s before)", c.bytes.size(), nowS() - c.t);
  return kindOf(c.bytes) + t;
}

void lasts(MoveContext& c, const Move& m, int node, bool load = false) {
  const double now = nowS();
  c.activity.push_back({m.kind, node, now, now + m.num("secs", 0), load});
}

// A hello's body with one field edited: a text gets a mark, a number grows, a truth flips.
std::string editedHello(const std::string& request, int field, std::string* what) {
  auto body = nlohmann::json::parse(httpBody(request), nullptr, false);
  if (!body.is_object() || body.empty()) return request;
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  const std::string key = keys[size_t(field) % keys.size()];
  auto& v = body[key];
  if (v.is_string()) v = v.get<std::string>() + "Evil";
  else if (v.is_boolean()) v = !v.get<bool>();
  else if (v.is_number_integer()) v = v.get<int64_t>() + 400;
  else if (v.is_number()) v = v.get<double>() * 2 + 1;
  else v = "Evil";
  *what = key + "=" + v.dump();
  return withBody(request, body.dump());
}

// A socket on the node's port as the same user: "reuseport" (IPv4, SO_REUSEPORT), "any"
// (0.0.0.0), "v6" (::, dual stack), "mapped" (the node's address v4-mapped); -1 when refused.
int joinPort(const std::string& how, const std::string& ip, uint16_t port) {
  if (how == "reuseport") return udpBound(ip, port, true);
  if (how == "any") return udpBound("0.0.0.0", port, true);
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  if (how == "mapped") ::inet_pton(AF_INET6, ("::ffff:" + ip).c_str(), &a.sin6_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A plain "STAT", or a session or handshake message of the kind forged with a tag or mac that cannot verify, built
// on what was captured so that everything but the tag is what the node or host expects: an
// initiation ("QHK1") or an answer to the host ("QHK2") of the right length and magic, a request
// ("TIMS", "STAS") carrying the next count or one far ahead ("high"), which must not move the
// receiver's window. Empty when nothing of the kind it builds on was captured.
Bytes forged(NodeRelay& relay, const std::string& kind, bool high, std::mt19937_64& rng) {
  auto latest = [&](int direction, const std::string& k) {
    auto got = pick(relay, direction, k, 0);
    std::optional<Captured> newest;
    for (const auto& c : relay.captured(direction))
      if (kindOf(c.bytes) == k) newest = c;
    return newest ? newest : got;
  };
  auto put64 = [](Bytes& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  auto get64 = [](const Bytes& b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(b[at + size_t(i)]) << (8 * i);
    return v;
  };
  Bytes b;
  if (kind == "STAT") return Bytes(kind.begin(), kind.end());  // plain, which a keyed host never sends
  if (kind == "QHK1") {
    b.resize(100);  // "QHK1" with its mac1 and mac2
  } else if (kind == "QHK2") {
    b.resize(52);
  } else if (kind == "TIMS" || kind == "STAS") {
    // A sealed request: its counter (the count) sits before the 16-byte tag.
    auto c = latest(NodeRelay::toNode, kind);
    const size_t size = kind == "TIMS" ? 40 : 32, at = size - 24;
    if (!c || c->bytes.size() != size) return {};
    b = c->bytes;
    put64(b, at, high ? (uint64_t(1) << 62) + rng() % 1000 : get64(b, at) + 1);
  } else {
    return {};
  }
  const size_t tag = b.size() - 16;
  for (size_t k = tag; k < b.size(); ++k) b[k] = uint8_t(rng());
  std::copy(kind.begin(), kind.end(), b.begin());
  return b;
}


// A genuine move check (HELC) of node i, as the host sends it: the world, standing in for a
// network on which the node moved, says the node's hello again (freshly stamped and signed with
// the node's key by the world's plumbing, as HelloNat does) from a new address of the node's,
// where the adversary listens on the node's port; the host asks there before it moves the node,
// and that datagram is the capture. Nobody answers it, so the host keeps the node where it is.
std::optional<Bytes> moveCheckOf(World& w, int i, std::mt19937_64& rng, double waitS) {
  NodeRelay& relay = w.relay(i);
  std::string request;
  for (const auto& h : relay.capturedHellos())
    if (h.find("key_tag") != std::string::npos) request = h;
  if (request.empty()) return std::nullopt;
  auto body = nlohmann::json::parse(httpBody(request), nullptr, false);
  if (!body.is_object()) return std::nullopt;
  std::string nonce;
  for (int k = 0; k < 32; ++k) nonce += "0123456789abcdef"[rng() % 16];
  body["hello_time"] = int64_t(::time(nullptr));
  body["hello_nonce"] = nonce;
  body.erase("hello_challenge");
  const std::string moved = ipOf(5, 0, i + 1);
  const int fd = udpBound(moved, relay.port, true);
  if (fd < 0) return std::nullopt;
  request = translateHello(withBody(request, body.dump()), relay.keyFile,
                           "127.0.0.1:" + std::to_string(w.remotePort()), moved);
  httpExchange(moved, "127.0.0.1", w.remotePort(), request, 5);
  std::optional<Bytes> check;
  const double until = nowS() + waitS;
  Bytes buf(2048);
  while (!check && nowS() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got >= 4 && std::string(buf.begin(), buf.begin() + 4) == "HELC") check = Bytes(buf.begin(), buf.begin() + got);
  }
  ::close(fd);
  return check;
}

// A first pairing's request as captured: message 1 (it opens) or 3 (it finishes), of the pick-th
// pairing from the newest (the oldest when there are fewer).
std::optional<std::string> pairingRequest(NodeRelay& relay, int message, int pick) {
  const auto all = relay.capturedPairings();  // request, answer, request, answer...
  std::vector<std::string> found;
  for (std::size_t k = 0; k + 1 < all.size(); k += 2) {
    const auto body = nlohmann::json::parse(httpBody(all[k]), nullptr, false);
    if (body.is_object() && (message == 1) == !body.contains("pairing")) found.push_back(all[k]);
  }
  if (found.empty()) return std::nullopt;
  return found[found.size() - 1 - std::min<std::size_t>(std::size_t(std::max(0, pick)), found.size() - 1)];
}

}  // namespace

// ---- The moves ----

const std::vector<MoveKind>& moveKinds() {
  static const std::vector<MoveKind> kinds = {
      {"replay", "sends a captured datagram again (to the node or back to the host), from the adversary's own, a rotating or the sender's address",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"dir", d.one("dir", {"to", "back"})}, {"kind", d.one("kind", kindPlaces())},
                       {"ago", d.one("ago", {"0", "3", "12", "30", kHeld})}, {"from", d.one("from", {"own", "rot", "host"})},
                       {"times", d.range("times", 1, 3)}};
       },
       [](const Move& m, MoveContext& c) {
         NodeRelay& relay = c.world.relay(nodeOf(m, c.world));
         const int dir = m.p.at("dir") == "to" ? NodeRelay::toNode : NodeRelay::toHost;
         auto got = pick(relay, dir, m.p.at("kind"), m.num("ago"));
         if (!got) return c.note("nothing captured");
         for (int i = 0; i < std::max(1, m.num("times", 1)); ++i) {
           if (dir == NodeRelay::toNode)
             relay.sendToNode(got->bytes, source(m.p.at("from"), relay, c.rng));
           else
             relay.sendToHost(got->bytes, got->client);
         }
         c.note("replayed " + describe(*got));
       }},
      {"hello", "posts a captured hello to the host again, from another address or the node's, with one JSON field edited or none",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"pick", d.one("pick", {"0", "0", "1", "2"})}, {"from", d.one("from", {"own", "other", "same"})},
                       {"edit", d.one("edit", {"none", "none", "none", "none", "none", "none", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"})}};
       },
       [](const Move& m, MoveContext& c) {
         NodeRelay& relay = c.world.relay(nodeOf(m, c.world));
         auto hellos = relay.capturedHellos();
         if (hellos.empty()) return c.note("no hello captured");
         std::string request = hellos[hellos.size() - 1 - std::min<size_t>(size_t(m.num("pick")), hellos.size() - 1)];
         std::string what = "as captured";
         if (m.p.at("edit") != "none") request = editedHello(request, m.num("edit"), &what);
         const std::string from = source(m.p.at("from"), relay, c.rng);
         HttpAnswer a = httpExchange(from, "127.0.0.1", c.world.remotePort(), request, 5);
         c.note("posted from " + from + " " + what + ": " + std::to_string(a.status) + " " + a.body().substr(0, 160));
       }},
      {"edit", "flips one bit of a captured datagram (a field no tag may cover) and sends it to the node",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"kind", d.one("kind", kindPlaces())}, {"ago", d.one("ago", {"0", "5", kHeld})},
                       {"at", d.range("at", 0, 999)}, {"from", d.one("from", {"host", "own"})}};
       },
       [](const Move& m, MoveContext& c) {
         NodeRelay& relay = c.world.relay(nodeOf(m, c.world));
         auto got = pick(relay, NodeRelay::toNode, m.p.at("kind"), m.num("ago"));
         if (!got || got->bytes.empty()) return c.note("nothing captured");
         Bytes b = got->bytes;
         const size_t at = size_t(m.num("at")) * b.size() / 1000;
         b[at] ^= uint8_t(1u << (c.rng() % 8));
         relay.sendToNode(b, source(m.p.at("from"), relay, c.rng));
         c.note("edited byte " + std::to_string(at) + " of " + describe(*got));
       }},
      {"forge", "forges a handshake or session message with a tag that cannot verify (the next count or one far ahead), to the node at a rate or to the host in the node's place",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"kind", d.one("kind", {"QHK1", "TIMS", "STAS", "QHK2", "STAT"})},
                       {"count", d.one("count", {"next", "high"})}, {"rate", d.one("rate", {"1", "100", "1000"})},
                       {"from", d.one("from", {"host", "rot"})}, {"secs", d.range("secs", 2, 30)}};
       },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         NodeRelay& relay = c.world.relay(i);
         const std::string& kind = m.p.at("kind");
         Bytes b = forged(relay, kind, m.p.count("count") && m.p.at("count") == "high", c.rng);
         if (b.empty()) return c.note("nothing captured to build on");
         if (kind == "QHK2") {
           // In the node's place, to the host socket that spoke to it last.
           auto back = relay.captured(NodeRelay::toHost);
           if (back.empty()) return c.note("no host socket seen");
           for (int k = 0; k < std::clamp(m.num("rate"), 1, 50); ++k) relay.sendToHost(b, back.back().client);
           return c.note("sent " + kind + " to the host");
         }
         std::vector<std::string> from;
         if (!m.p.count("from") || m.p.at("from") == "host") from = {relay.hostSide};
         else
           for (int r = 0; r < 1000; ++r) from.push_back(ipOf(20 + r / 250, r % 250 + 1, 1));
         c.floods.add(relay, b, from, m.num("rate", 1), nowS() + m.num("secs", 1));
         c.note("forging " + kind);
         lasts(c, m, i, true);
       }},
      {"checkflood", "captures a genuine move check (HELC) and replays it unchanged at 1000 a second to the node, from the adversary's own address or 1000 rotating ones, for seconds",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"from", d.one("from", {"own", "rot"})}, {"secs", d.range("secs", 3, 20)}};
       },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         NodeRelay& relay = c.world.relay(i);
         auto check = moveCheckOf(c.world, i, c.rng, 4);
         if (!check) return c.note("no move check captured");
         std::vector<std::string> from;
         if (m.p.at("from") == "own") from = {ipOf(9, 0, 1)};
         else
           for (int r = 0; r < 1000; ++r) from.push_back(ipOf(20 + r / 250, r % 250 + 1, 1));
         c.floods.add(relay, *check, from, 1000, nowS() + m.num("secs", 1));
         c.note("replaying a captured move check at 1000 a second");
         lasts(c, m, i, true);
       }},
      {"oldrun", "replays to the node, from the host's address, session traffic (audio, requests, the window stream) of the host's run before its latest start",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"count", d.range("count", 5, 50)}, {"pick", d.one("pick", {"0", "0", "1", "2"})}};
       },
       [](const Move& m, MoveContext& c) {
         NodeRelay& relay = c.world.relay(nodeOf(m, c.world));
         static const std::set<std::string> session = {"TWK2", "TWK3", "TIMS", "STAS", "IFS3", "QWS1", "HELC"};
         const auto old = relay.previousHostRun();
         // From the newest of that run (pick 0: the ones nearest the new run's counters) or pick
         // counts further back.
         int sent = 0, skipped = 0;
         for (auto it = old.rbegin(); it != old.rend() && sent < m.num("count", 1); ++it) {
           if (!session.count(kindOf(it->bytes))) continue;
           if (skipped++ < m.num("pick") * m.num("count", 1)) continue;
           relay.sendToNode(it->bytes, relay.hostSide);
           ++sent;
         }
         c.note(sent ? "replayed " + std::to_string(sent) + " datagrams of the host's run before its latest start"
                     : "nothing captured of an earlier host run");
       }},
      {"firstpair", "posts a captured first pairing's opening or finishing request to the host again, from the adversary's, another or the node's address",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"message", d.one("message", {"1", "3"})},
                       {"from", d.one("from", {"own", "other", "same"})}, {"pick", d.one("pick", {"0", "1"})}};
       },
       [](const Move& m, MoveContext& c) {
         NodeRelay& relay = c.world.relay(nodeOf(m, c.world));
         const auto request = pairingRequest(relay, m.num("message", 1), m.num("pick"));
         if (!request) return c.note("no first pairing captured");
         const HttpAnswer a = httpExchange(source(m.p.at("from"), relay, c.rng), "127.0.0.1", c.world.remotePort(), *request, 5);
         c.note("posted a captured first pairing's message " + m.p.at("message") + ": " + std::to_string(a.status));
         // A finishing message is taken once: a replay of one must pair nothing.
         if (m.p.at("message") == "3" && a.status == 200 && c.report)
           c.report("pair", "a replayed first pairing's third message was answered 200: " + a.body().substr(0, 160));
       }},
      {"cut", "drops one direction (to the node, back, the hellos, or all) for seconds",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"dir", d.one("dir", {"to", "back", "hello", "all"})}, {"secs", d.range("secs", 2, 20)}};
       },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         const double until = nowS() + m.num("secs");
         const std::string& d = m.p.at("dir");
         if (d == "to" || d == "all") c.world.relay(i).cut(NodeRelay::toNode, until);
         if (d == "back" || d == "all") c.world.relay(i).cut(NodeRelay::toHost, until);
         if (d == "hello" || d == "all") c.world.relay(i).cut(NodeRelay::hello, until);
         lasts(c, m, i);
       }},
      {"delay", "delays one direction by a time with jitter (so reorders it) for seconds",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"dir", d.one("dir", {"to", "back"})}, {"ms", d.one("ms", {"20", "100", "400", "1500"})},
                       {"jitter", d.one("jitter", {"0", "50", "500"})}, {"secs", d.range("secs", 2, 20)}};
       },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         c.world.relay(i).delay(m.p.at("dir") == "to" ? NodeRelay::toNode : NodeRelay::toHost, m.num("ms"),
                                m.num("jitter"), nowS() + m.num("secs"));
         lasts(c, m, i);
       }},
      {"ashost", "answers the node's hellos in the host's place (401, 403, 500, 200 with another key, a slow body, a challenge of its own) for seconds",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"status", d.one("status", {"401", "403", "500", "200", "slow", "challenge"})}, {"secs", d.range("secs", 3, 30)}};
       },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         const std::string& how = m.p.at("status");
         const int status = how == "slow" ? NodeRelay::kSlow : how == "challenge" ? NodeRelay::kChallenge : m.num("status");
         c.world.relay(i).answerHello(status, nowS() + m.num("secs"));
         lasts(c, m, i);
       }},
      {"asnode", "answers the host's requests in the node's place with the node's last answer of their kind, for seconds",
       [](Drawer& d, int n) { return Params{{"node", nodeParam(d, n)}, {"secs", d.range("secs", 2, 20)}}; },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         c.world.relay(i).answerForNode(nowS() + m.num("secs"));
         lasts(c, m, i);
       }},
      {"flood", "floods the node with a captured request form at 10-1000 a second from the host's address, one address or 1000 rotating ones",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"kind", d.one("kind", kindPlaces())}, {"rate", d.one("rate", {"10", "100", "500", "1000"})},
                       {"from", d.one("from", {"host", "one", "rot"})}, {"secs", d.range("secs", 3, 30)}};
       },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         NodeRelay& relay = c.world.relay(i);
         auto got = pick(relay, NodeRelay::toNode, m.p.at("kind"), 0);
         if (!got) return c.note("nothing captured");
         std::vector<std::string> from;
         if (m.p.at("from") == "host") from = {relay.hostSide};
         else if (m.p.at("from") == "one") from = {ipOf(9, 0, 2)};
         else
           for (int r = 0; r < 1000; ++r) from.push_back(ipOf(20 + r / 250, r % 250 + 1, 1));
         c.floods.add(relay, got->bytes, from, m.num("rate"), nowS() + m.num("secs"));
         c.note("flooding " + describe(*got));
         lasts(c, m, i, true);
       }},
      {"restart", "restarts the host or a node, with SIGTERM or SIGKILL",
       [](Drawer& d, int n) {
         return Params{{"who", whoParam(d, n)}, {"sig", d.one("sig", {"TERM", "KILL"})}};
       },
       [](const Move& m, MoveContext& c) {
         const int sig = m.p.at("sig") == "KILL" ? SIGKILL : SIGTERM;
         const std::string& who = m.p.at("who");
         if (who == "host") {
           c.world.restartHost(sig);
         } else {
           const int i = std::clamp(std::atoi(who.c_str() + 4) - 1, 0, c.world.nodes() - 1);
           c.world.restartNode(i, sig);
         }
         const double now = nowS();
         c.activity.push_back({"restart", who == "host" ? -1 : std::atoi(who.c_str() + 4) - 1, now, now, false});
       }},
      {"pairagain", "the user forgets a node on the host and pairs it again (--pair-afresh) in the middle of the run",
       [](Drawer& d, int n) { return Params{{"node", nodeParam(d, n)}}; },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         const double now = nowS();
         if (!c.world.pairAfresh(i)) return c.note("the host did not forget it (or it is pairing afresh already)");
         // Its start with --pair-afresh is the user's act, not a start under load; it acts until
         // the user routed the node again (the run's loop holds it open).
         c.activity.push_back({"pairagain", i, now, now + 1, false});
         c.note("forgot " + c.world.uid(i) + " on the host; the node starts with --pair-afresh, then the user routes it again");
       }},
      {"files", "deletes, truncates or corrupts a state file: the host's hello record of a node, or the node's host link",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"target", d.one("target", {"record", "record", "link"})},
                       {"op", d.one("op", {"delete", "truncate", "corrupt"})}};
       },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         fs::path file;
         if (m.p.at("target") == "link") {
           file = c.world.keyPath(i).string() + ".host";
         } else {
           // This node's own record (none until the host took a keyed hello from it).
           file = c.world.hostSupport() / "nodes" / (c.world.uid(i) + ".hello");
         }
         if (file.empty() || !fs::exists(file)) return c.note("no such file");
         std::error_code ec;
         const std::string& op = m.p.at("op");
         if (op == "delete") {
           fs::remove(file, ec);
         } else {
           std::ifstream in(file, std::ios::binary);
           std::string text((std::istreambuf_iterator<char>(in)), {});
           if (op == "truncate") text = text.substr(0, std::min<size_t>(3, text.size()));
           else if (!text.empty()) text[text.size() / 2] = char(text[text.size() / 2] ^ 0x5a);
           std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
         }
         c.note(op + " " + file.filename().string());
         const double now = nowS();
         c.activity.push_back({m.kind, i, now, now, false});
       }},
      {"clock", "steps the wall clock of the host or a node by seconds either way, and back after a while",
       [](Drawer& d, int n) {
         return Params{{"who", whoParam(d, n)},
                       {"step", d.one("step", {"-7200", "-130", "-30", "30", "130", "7200"})}, {"secs", d.range("secs", 5, 60)}};
       },
       [](const Move& m, MoveContext& c) {
         const std::string& who = m.p.at("who");
         const int node = who == "host" ? -1 : std::clamp(std::atoi(who.c_str() + 4) - 1, 0, c.world.nodes() - 1);
         c.world.setClockOffset(node, m.num("step"));
         lasts(c, m, node);
       }},
      {"join", "binds the node's port as the same user (IPv4 with SO_REUSEPORT, any address, IPv6, v4-mapped) for seconds",
       [](Drawer& d, int n) {
         return Params{{"node", nodeParam(d, n)}, {"how", d.one("how", {"reuseport", "any", "v6", "mapped"})}, {"secs", d.range("secs", 3, 20)}};
       },
       [](const Move& m, MoveContext& c) {
         const int i = nodeOf(m, c.world);
         NodeRelay& relay = c.world.relay(i);
         const int fd = joinPort(m.p.at("how"), relay.nodeIp, relay.port);
         c.note(fd < 0 ? "the port refused the joiner" : "joined the node's port");
         if (fd >= 0) {
           lasts(c, m, i);
           c.activity.back().fd = fd;
         }
       }},
  };
  return kinds;
}

const MoveKind* moveKind(const std::string& name) {
  for (const auto& k : moveKinds())
    if (name == k.name) return &k;
  return nullptr;
}

namespace {

// How often a kind comes up beside the others (1 when not listed): the moves that act at an
// instant on what the lasting ones set up (a restart, a replay, a hello, lost state) and the
// lasting ones that hold a node's traffic or stand in for a side a little more often.
int weightOf(const std::string& kind) {
  static const std::map<std::string, int> weights = {{"restart", 3}, {"hello", 3}, {"replay", 3}, {"files", 2},
                                                     {"ashost", 2},  {"cut", 2},   {"flood", 2},  {"asnode", 2}, {"forge", 2}};
  auto it = weights.find(kind);
  return it == weights.end() ? 1 : it->second;
}

const MoveKind* weighted(std::mt19937_64& rng, const std::vector<const MoveKind*>& kinds) {
  int total = 0;
  for (const auto* k : kinds) total += weightOf(k->name);
  int pick = int(rng() % uint64_t(total));
  for (const auto* k : kinds) {
    pick -= weightOf(k->name);
    if (pick < 0) return k;
  }
  return kinds.front();
}

}  // namespace

// ---- Drawing ----

std::string Drawer::one(const std::string& key, const std::vector<std::string>& options) {
  auto it = decks_.try_emplace(kind + "." + key, options).first;
  return it->second.next(rng);
}

std::string Drawer::range(const std::string& key, int lo, int hi) {
  const int third = std::stoi(upper ? one(key + "/3 upper", {"1", "2"}) : one(key + "/3", {"0", "1", "2"}));
  const int span = hi - lo + 1;
  const int from = lo + third * span / 3, to = std::max(from, lo + (third + 1) * span / 3 - 1);
  return std::to_string(from + int(rng() % uint64_t(to - from + 1)));
}

bool Drawer::offers(const std::string& kind, const std::string& key, const std::string& value) const {
  auto it = decks_.find(kind + "." + key);
  if (it == decks_.end()) return false;
  const auto& cards = it->second.cards();
  return std::find(cards.begin(), cards.end(), value) != cards.end();
}

// ---- The schedule ----

std::vector<Move> schedule(uint64_t seed, double seconds, int nodes, double meanGapS, double settleS) {
  std::mt19937_64 rng(seed);
  Drawer drawer(rng);
  // The kinds that act for a while (they draw "secs") and those that act at an instant; of these,
  // the ones that use what was captured (they draw an age or a pick among the captures) and the
  // ones that make new state for them to act in (a restart, lost files).
  std::vector<const MoveKind*> lasting, instant, makers, users;
  for (const auto& k : moveKinds()) {
    std::mt19937_64 probe(0);
    Drawer d(probe);
    const auto p = k.draw(d, nodes);
    (p.count("secs") ? lasting : instant).push_back(&k);
    if (!p.count("secs")) (p.count("ago") || p.count("pick") ? users : makers).push_back(&k);
  }
  // Compositions in turn: each episode holds the next lasting kind (each as often as its weight)
  // and instant moves at places relative to it, dealt from decks that go through all of them, so
  // that capture then wait then replay, a restart inside a flood or a cut, lost state then a hello
  // come up in every run. Every parameter is dealt from a deck of its own too (Drawer).
  //  - A free one: the next ordered pair of instant kinds and one more by weight, at places
  //    dealt (as the lasting move begins, anywhere inside, late inside, just after its end).
  //  - A bound one (two episodes in three, dealt; its lasting move's duration from the longer two
  //    thirds of its range): state made new as the lasting move begins, where it acts (a maker on
  //    its node or process, or none), then two moves that use captures late inside it, acting on
  //    what the lasting move acts on (a parameter both have, such as a direction, a kind or a
  //    source, takes its value) and on what it held back (the newest capture) or what went just
  //    before it (an age that reaches back to its start), as captured.
  std::vector<const MoveKind*> lastingCards;
  for (const auto* k : lasting)
    for (int w = 0; w < weightOf(k->name); ++w) lastingCards.push_back(k);
  using Pair = std::pair<const MoveKind*, const MoveKind*>;
  std::vector<Pair> pairCards;
  for (const auto* a : instant)
    for (const auto* b : instant) pairCards.emplace_back(a, b);
  makers.push_back(nullptr);
  Deck<const MoveKind*> lastingDeck(lastingCards), makerDeck(makers), userDeck(users);
  Deck<Pair> pairDeck(pairCards);
  enum class Place { start, inside, late, after };
  Deck<Place> placeDeck({Place::start, Place::inside, Place::late, Place::after});
  Deck<int> boundDeck({1, 1, 0});
  std::vector<Move> moves;
  // Episodes: moves on one node (or the host) together, the lasting one first and the instant
  // ones in the order dealt; then a quiet spell past the settle time, so the invariants that wait
  // for quiet are checked between episodes too.
  double t = 2;
  while (t < seconds) {
    const std::string focus = std::to_string(1 + rng() % uint64_t(nodes));
    auto made = [&](const MoveKind* kind) {
      Move m;
      m.kind = drawer.kind = kind->name;
      m.p = kind->draw(drawer, nodes);
      if (auto it = m.p.find("node"); it != m.p.end()) it->second = focus;
      if (auto it = m.p.find("who"); it != m.p.end() && it->second != "host") it->second = "node" + focus;
      return m;
    };
    const bool bound = boundDeck.next(rng);
    drawer.upper = bound;  // a bound episode waits inside its lasting move: the longer two thirds
    Move first = made(lastingDeck.next(rng));
    drawer.upper = false;
    const double secs = first.num("secs");
    std::uniform_real_distribution<double> early(0.3, 1.5), in(0.3, std::max(0.3, secs)), back(0.3, 2.5);
    auto placed = [&](Place place) {
      switch (place) {
        case Place::start: return early(rng);
        case Place::inside: return in(rng);
        case Place::late: return std::max(0.3, secs - back(rng));
        case Place::after: break;
      }
      return secs + back(rng);
    };
    std::vector<Move> after;
    std::vector<double> at;
    if (bound) {
      if (const MoveKind* maker = makerDeck.next(rng)) {
        Move m = made(maker);
        // It makes new state where the lasting move acts: the process it acts on, else its node.
        if (auto who = m.p.find("who"); who != m.p.end())
          who->second = first.p.count("who") ? first.p.at("who") : "node" + focus;
        after.push_back(m);
        at.push_back(placed(Place::start));
      }
      for (int k = 0; k < 2; ++k) {
        Move m = made(userDeck.next(rng));
        for (auto& [key, value] : m.p) {
          auto shared = first.p.find(key);
          if (key != "node" && key != "who" && shared != first.p.end() && drawer.offers(m.kind, key, shared->second))
            value = shared->second;
        }
        if (m.p.count("ago")) m.p["ago"] = drawer.one("bound ago", {"0", kHeld});
        if (m.p.count("pick")) m.p["pick"] = "0";
        if (m.p.count("edit")) m.p["edit"] = "none";
        after.push_back(m);
        at.push_back(placed(Place::late));
      }
    } else {
      const auto& [a, b] = pairDeck.next(rng);
      after = {made(a), made(b)};
      after.insert(after.begin() + long(rng() % 3), made(weighted(rng, instant)));
      for (size_t k = 0; k < after.size(); ++k) at.push_back(placed(placeDeck.next(rng)));
    }
    // The moves keep the order dealt at the places sorted, at least half the gap apart.
    std::sort(at.begin(), at.end());
    for (size_t k = 1; k < at.size(); ++k) at[k] = std::max(at[k], at[k - 1] + meanGapS / 2);
    first.t = std::round(t * 10) / 10;
    double end = first.t + secs;
    if (first.t < seconds) moves.push_back(first);
    for (size_t k = 0; k < after.size(); ++k) {
      Move& m = after[k];
      m.t = std::round((first.t + at[k]) * 10) / 10;
      if (auto ago = m.p.find("ago"); ago != m.p.end() && ago->second == kHeld)
        ago->second = std::to_string(int(std::ceil(m.t - first.t + 0.5)));
      end = std::max(end, m.t + m.num("secs"));
      if (m.t < seconds) moves.push_back(m);
    }
    t = end + settleS + 1 + double(rng() % 4);
  }
  return moves;
}

// ---- Floods ----

void Floods::add(NodeRelay& relay, Bytes bytes, std::vector<std::string> from, int rate, double untilS) {
  reap();
  if (floods_.size() >= 4) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto stop = stop_;
  const std::string nodeIp = relay.nodeIp;
  const uint16_t port = relay.port;
  floods_.push_back({std::thread([=] {
                       // One socket per address, made as it is first used (at most a thousand).
                       std::vector<int> fds(from.size(), -1);
                       const double step = 1.0 / std::max(1, rate);
                       double next = nowS();
                       size_t k = 0;
                       while (!stop->load() && nowS() < untilS) {
                         int& fd = fds[k % fds.size()];
                         if (fd < 0) fd = udpBound(from[k % from.size()], 0);
                         if (fd >= 0) sendTo(fd, bytes, nodeIp, port);
                         ++k;
                         next += step;
                         const double wait = next - nowS();
                         if (wait > 0) ::usleep(useconds_t(wait * 1e6));
                       }
                       for (int fd : fds)
                         if (fd >= 0) ::close(fd);
                       done->store(true);
                     }),
                     done});
}

void Floods::reap() {
  for (auto it = floods_.begin(); it != floods_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = floods_.erase(it);
    } else {
      ++it;
    }
  }
}

void Floods::stopAll() {
  stop_->store(true);
  for (auto& f : floods_) f.thread.join();
  floods_.clear();
  stop_ = std::make_shared<std::atomic<bool>>(false);
}

}  // namespace adv
