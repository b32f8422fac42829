#pragma once
// The bodies of a node's registration (POST /hello) and of a phone's calibration begin (POST
// /cal/begin), read with the remote's coercion rules: a member of another kind than the one
// accepted counts as absent and takes its default. Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nodes/hello/HelloClaim.hpp"

namespace RemoteNodeBodies {

// The port a node listens on when its hello names none (or an unusable one).
inline constexpr uint16_t kDefaultNodePort = 41100;
// The phone's recording rate when its begin names none (or an unusable one).
inline constexpr int kDefaultSampleRate = 48000;
// The longest phone uid, in characters.
inline constexpr std::size_t kMaxUidCharacters = 128;

// An integer member: a JSON integer, a number with its fraction dropped toward zero, or a text
// of an optional sign and digits only; none for anything else and for values beyond 64 bits.
std::optional<int64_t> integer(const nlohmann::json* value);

struct Hello {
  std::string uid;
  std::string name;
  uint16_t port = kDefaultNodePort;
  std::string advert;
  int64_t lanes = 0;
  std::optional<bool> zone;
  std::optional<int64_t> zoneLagMs;
  std::optional<int64_t> jitterMs;
  // A keyed node's proof that it holds the pairing key: "key_tag" and "hello_nonce" (texts) and
  // "hello_time" (an integer), with "hello_v" (an integer), "hello_to", "hello_from" and
  // "hello_challenge" (texts) when given; none unless the first three are there
  // (NetNodeHelloClaim).
  std::optional<NetNode::HelloProof> proof;

  // The fields the host applies, as its proof's tag covers them.
  NetNode::HelloFields fields() const;

  // None when the body is not one JSON object with a text "uid".
  static std::optional<Hello> parse(const uint8_t* data, std::size_t size);
};

struct CalBegin {
  std::string uid;
  bool control = false;
  int sampleRate = kDefaultSampleRate;

  // None when the body is not one JSON object with a text "uid" of 1 to 128 characters.
  static std::optional<CalBegin> parse(const uint8_t* data, std::size_t size);
};

// Whether a phone uid has 1 to 128 characters.
bool usableUid(const std::string& uid);

}  // namespace RemoteNodeBodies
