// The interface-map query "IFS2" and the state of its key file "netinfo.key". A key file that
// exists but cannot be used switches the query off for the process (fail closed); it never
// falls back to unauthenticated replies.
#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "model/AppIdentity.hpp"
#include "model/LifecycleNote.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/HmacSha256.hpp"
#include "platform/Paths.hpp"
#include "platform/SecureRandom.hpp"

namespace {

// Must stay 16: netinfo passes its challenge array to readers whose parameter type is
// std::array<uint8_t, 16>, so another size would not compile.
constexpr std::size_t kChallengeBytes = 16;
// 32 digits decode to a 16-byte key; longer keys are accepted as long as the digit count is even.
constexpr std::size_t kMinKeyHexDigits = 32;

std::mutex& keyStateMutex() {
  static std::mutex m;
  return m;
}

// None means "not read yet", which differs from a cached absent() state. Touch it only with
// keyStateMutex held.
std::optional<NetNodeProbe::NetinfoKeyState>& keyStateCache() {
  static std::optional<NetNodeProbe::NetinfoKeyState> s;
  return s;
}

std::mutex& portMutex() {
  static std::mutex m;
  return m;
}

std::optional<uint16_t>& portOverride() {
  static std::optional<uint16_t> p;
  return p;
}

// Compares plain characters, so the locale has no say and the non-ASCII bytes of a UTF-8 text,
// negative where char is signed, are simply not spaces.
bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

// Equal texts, compared without stopping at the first difference.
bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR leaves a nonzero byte wherever the texts differ and OR keeps those bits, so diff is zero
  // at the end only if every pair matched.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Knows lower-case digits only, so callers lower the text first; -1 marks anything else.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::filesystem::path NetNodeProbe::netinfoKeyFile() { return AppIdentity::supportDir() / "netinfo.key"; }

NetNodeProbe::NetinfoKeyState NetNodeProbe::readNetinfoKeyState(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return NetinfoKeyState::absent();
  std::string text;
  const bool regular = std::filesystem::is_regular_file(file, ec);
  // The checks run left to right, so a directory or other non-regular file is turned away before a
  // read is tried.
  if (!regular || !Paths::readFile(file, text) || !NetNodeStatus::isValidUTF8(text)) {
    LifecycleNote::write("netinfo: key file unreadable \u2014 interface-map queries DISABLED (fail closed)");
    return NetinfoKeyState::disabled();
  }
  std::string digits;
  for (char c : text) {
    // Whitespace is dropped everywhere, not just at the ends, so a key may be grouped or wrapped
    // over lines: "0xAB CD\n" becomes "0xabcd".
    if (!isAsciiSpace(c)) digits.push_back(lower(c));
  }
  // Runs after the lowering, so "0X" is caught too, and before the length check, so the prefix
  // does not count towards the 32 digits.
  if (digits.starts_with("0x")) digits.erase(0, 2);
  bool wellFormed = digits.size() >= kMinKeyHexDigits && digits.size() % 2 == 0;
  for (char c : digits) wellFormed = wellFormed && hexValue(c) >= 0;
  if (!wellFormed) {
    LifecycleNote::write("netinfo: key file malformed \u2014 interface-map queries DISABLED (fail closed)");
    return NetinfoKeyState::disabled();
  }
  std::vector<uint8_t> key(digits.size() / 2);
  // Two digits make one byte, high half first: "a7" gives 10 << 4 | 7 = 167. The even length
  // checked above keeps 2 * i + 1 in range.
  for (std::size_t i = 0; i < key.size(); ++i)
    key[i] = uint8_t(hexValue(digits[2 * i]) << 4 | hexValue(digits[2 * i + 1]));
  return NetinfoKeyState::loaded(std::move(key));
}

NetNodeProbe::NetinfoKeyState NetNodeProbe::netinfoKeyState() {
  std::lock_guard<std::mutex> l(keyStateMutex());
  auto& cache = keyStateCache();
  // Read with the lock held, so callers racing on the first use cause one read and at most one
  // lifecycle note. Absent and disabled are cached as well: a key file added or mended later goes
  // unnoticed until the cache is emptied.
  if (!cache) cache = readNetinfoKeyState(netinfoKeyFile());
  return *cache;
}

void NetNodeProbe::setNetinfoKeyStateForTesting(std::optional<NetinfoKeyState> state) {
  std::lock_guard<std::mutex> l(keyStateMutex());
  keyStateCache() = std::move(state);
}

uint16_t NetNodeProbe::netinfoPort() {
  std::lock_guard<std::mutex> l(portMutex());
  return portOverride().value_or(kNetinfoPort);
}

void NetNodeProbe::setNetinfoPortForTesting(std::optional<uint16_t> port) {
  std::lock_guard<std::mutex> l(portMutex());
  portOverride() = port;
}

std::optional<NetNodeProbe::InterfaceMap> NetNodeProbe::netinfo(const std::string& ip,
                                                                const NodeSession::Keys* session) {
  // One copy serves the whole exchange, so the reply is judged by the state the query started with
  // even if the cache is replaced meanwhile.
  const NetinfoKeyState keyState = netinfoKeyState();
  if (keyState.kind == NetinfoKeyState::Kind::disabled) return std::nullopt;

  auto address = UdpAddress::parse(ip, netinfoPort());
  if (!address) return std::nullopt;
  auto socket = UdpSocket::open();
  // The timeout is scaled by 1000 for the socket: 400 becomes 400000.
  if (!socket || !socket->setReceiveTimeout(int64_t(kNetinfoTimeoutMs) * 1000)) return std::nullopt;
  std::array<uint8_t, kChallengeBytes> challenge{};
  if (!SecureRandom::fill(challenge.data(), challenge.size())) return std::nullopt;
  // Connecting a UDP socket makes the system deliver only datagrams from that address and port.
  if (!socket->connect(*address)) return std::nullopt;

  std::array<uint8_t, 4 + kChallengeBytes> request{'I', 'F', 'S', '2'};
  std::copy(challenge.begin(), challenge.end(), request.begin() + 4);
  // The answer is opened with the same count the request carried, so it is kept in a variable
  // rather than drawn twice.
  const uint64_t count = NodeSession::nextCount();
  const bool sent = session ? socket->send(NodeSession::ifs3(challenge, count, *session)) : socket->send(request);
  if (!sent) return std::nullopt;
  std::array<uint8_t, NetNodeStatus::kMaxReplyBytes> buffer{};
  auto n = socket->receive(buffer);
  // There is a single receive: an empty, late or wrong datagram ends the query, and trying again
  // is up to the caller.
  if (!n || *n == 0) return std::nullopt;
  // A session's map is taken only as the session's sealed answer: it moves where the node's audio
  // goes.
  if (session) return readSessionMap({buffer.data(), *n}, challenge, count, *session, keyState);
  return readNetinfoReply({buffer.data(), *n}, challenge, keyState);
}

std::optional<NetNodeProbe::InterfaceMap> NetNodeProbe::readSessionMap(std::span<const uint8_t> reply,
                                                                       const std::array<uint8_t, 16>& challenge,
                                                                       uint64_t count, const NodeSession::Keys& session,
                                                                       const NetinfoKeyState& keyState) {
  const auto json = NodeSession::openMapAnswer(reply, count, session);
  if (!json) return std::nullopt;
  // The span points into json, which lives until this return has finished. The opened text still
  // has to pass the challenge and key checks.
  return readNetinfoReply({reinterpret_cast<const uint8_t*>(json->data()), json->size()}, challenge, keyState);
}

std::optional<NetNodeProbe::InterfaceMap> NetNodeProbe::readNetinfoReply(std::span<const uint8_t> reply,
                                                                        const std::array<uint8_t, 16>& challenge,
                                                                        const NetinfoKeyState& keyState) {
  if (keyState.kind == NetinfoKeyState::Kind::disabled || reply.empty()) return std::nullopt;
  // With the last argument false, malformed JSON yields a discarded value instead of an exception.
  auto doc = nlohmann::json::parse(reply.begin(), reply.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  auto nIt = doc.find("n");
  if (nIt == doc.end() || !nIt->is_string()) return std::nullopt;
  // Ties the reply to this query: an answer recorded for an earlier challenge fails here.
  // Upper-case hex is accepted.
  if (lowered(nIt->get<std::string>()) != NetNode::hexLower(challenge)) return std::nullopt;

  InterfaceMap map;
  // Either address may be missing, and one that is not a string counts as missing; a map with
  // neither is still returned as a map.
  if (auto e = doc.find("eth"); e != doc.end() && e->is_string()) map.eth = e->get<std::string>();
  if (auto w = doc.find("wlan"); w != doc.end() && w->is_string()) map.wlan = w->get<std::string>();
  if (keyState.kind == NetinfoKeyState::Kind::absent) return map;

  auto macIt = doc.find("mac");
  if (macIt == doc.end() || !macIt->is_string()) return std::nullopt;
  // The MAC covers challenge, eth, '|' and wlan, built from the parsed values, so spacing and
  // member order in the JSON do not matter. An 8-character eth without wlan gives 16 + 8 + 1 = 25
  // bytes. The separator is added even when an address is missing, so an address given as eth does
  // not produce the same message as when given as wlan.
  std::vector<uint8_t> message(challenge.begin(), challenge.end());
  if (map.eth) message.insert(message.end(), map.eth->begin(), map.eth->end());
  message.push_back('|');
  if (map.wlan) message.insert(message.end(), map.wlan->begin(), map.wlan->end());
  auto mac = hmacSha256(keyState.key, message);
  if (!sameText(lowered(macIt->get<std::string>()), NetNode::hexLower(mac))) return std::nullopt;
  return map;
}
