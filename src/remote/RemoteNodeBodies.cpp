/*
 * Turns the JSON bodies of a node's hello and a phone's calibration begin into plain structs
 * without throwing on malformed JSON. Both parsers go through object, which insists on a text uid,
 * then pick members one by one; a member of the wrong kind falls back to its default instead of
 * failing the body. Two number readers differ on purpose: wholeNumber takes JSON integers only,
 * integer also takes fractions and digit texts.
 */
#include "remote/RemoteNodeBodies.hpp"

#include <cmath>
#include <limits>

#include "nodes/list/NodeList.hpp"
#include "platform/Text.hpp"
#include "remote/HttpRequest.hpp"

namespace RemoteNodeBodies {
namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  // The pointer looks into object and is good only while that lives. A JSON null gives a non-null
  // pointer, which the callers' kind checks then treat as absent.
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text(const nlohmann::json& object, const char* key) {
  const auto* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Exact JSON integers only (no fractions), for members that accept no other number.
std::optional<int64_t> wholeNumber(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  // Unsigned must be tested first: is_number_integer is true for unsigned values too, and 2^63
  // read as int64_t would come out negative.
  if (value->is_number_unsigned()) {
    const auto u = value->get<uint64_t>();
    if (u > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return std::nullopt;
}

std::optional<nlohmann::json> object(const uint8_t* data, std::size_t size) {
  auto body = nlohmann::json::parse(data, data + size, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto uid = body.find("uid");
  if (uid == body.end() || !uid->is_string()) return std::nullopt;
  return body;
}

}  // namespace

std::optional<int64_t> integer(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  if (auto whole = wholeNumber(value)) return whole;
  if (value->is_number_float()) {
    // Example: 1.9 gives 1 and -1.9 gives -1. The range test has to precede the cast, which is
    // undefined for values that do not fit.
    const double d = std::trunc(value->get<double>());
    // 2^63 itself does not fit; every double below it does.
    if (!std::isfinite(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  if (value->is_string()) return HttpRequest::parseInteger(value->get_ref<const std::string&>());
  return std::nullopt;
}

bool usableUid(const std::string& uid) {
  const std::size_t n = Text::characterCount(uid);
  return n >= 1 && n <= kMaxUidCharacters;
}

std::optional<Hello> Hello::parse(const uint8_t* data, std::size_t size) {
  auto body = object(data, size);
  if (!body) return std::nullopt;
  Hello h;
  h.uid = text(*body, "uid");
  h.name = text(*body, "name");
  h.advert = text(*body, "advert");
  const auto* port = member(*body, "port");
  std::optional<int64_t> p = wholeNumber(port);
  // Example: 8080 and "8080" are both taken; 8080.0, 0 and 70000 leave the default port.
  if (!p && port && port->is_string()) p = HttpRequest::parseInteger(port->get_ref<const std::string&>());
  if (p && *p >= 1 && *p <= 65535) h.port = static_cast<uint16_t>(*p);
  h.lanes = wholeNumber(member(*body, "lanes")).value_or(0);
  h.zone = NetNode::jsonBool(member(*body, "zone"));
  h.zoneLagMs = integer(member(*body, "zone_lag_ms"));
  h.jitterMs = integer(member(*body, "jitter_ms"));
  const auto* tag = member(*body, "key_tag");
  const auto* nonce = member(*body, "hello_nonce");
  const auto time = wholeNumber(member(*body, "hello_time"));
  if (tag && tag->is_string() && nonce && nonce->is_string() && time) {
    h.proof = NetNode::HelloProof{};
    h.proof->tag = tag->get<std::string>();
    h.proof->time = *time;
    h.proof->nonce = nonce->get<std::string>();
    const auto version = wholeNumber(member(*body, "hello_v"));
    // The bound keeps the cast within int; -1, 1001 or a missing version all read as 0, and the
    // proof is still kept.
    h.proof->version = version && *version >= 0 && *version <= 1000 ? int(*version) : 0;
    h.proof->challenge = text(*body, "hello_challenge");
    h.proof->to = text(*body, "hello_to");
    h.proof->from = text(*body, "hello_from");
  }
  return h;
}

NetNode::HelloFields Hello::fields() const {
  // The list is positional, and neighbours such as zoneLagMs and jitterMs share a type, so a
  // swapped pair would still compile.
  return NetNode::HelloFields{uid, name, port, lanes, advert, zone, zoneLagMs, jitterMs};
}

std::optional<CalBegin> CalBegin::parse(const uint8_t* data, std::size_t size) {
  auto body = object(data, size);
  if (!body) return std::nullopt;
  CalBegin b;
  b.uid = text(*body, "uid");
  if (!usableUid(b.uid)) return std::nullopt;
  const auto* rate = member(*body, "sampleRate");
  std::optional<int64_t> r;
  // Example: 44100.7 gives 44100, while the text "44100" leaves the default.
  if (rate && rate->is_number()) r = integer(rate);  // a text is another kind
  // A rate beyond what the store's int can carry counts as absent, as one beyond 64 bits does.
  if (r && *r >= std::numeric_limits<int>::min() && *r <= std::numeric_limits<int>::max())
    b.sampleRate = static_cast<int>(*r);
  b.control = NetNode::jsonBool(member(*body, "control")).value_or(false);
  return b;
}

}  // namespace RemoteNodeBodies
