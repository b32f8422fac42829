#pragma once
// A node's pairing handshake as a test runs it over the web remote's route: post(path, body)
// sends one request and gives the raw HTTP reply. The token is the psk's source; nothing of it
// is sent.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "nodes/trust/Pairing.hpp"
#include "remote/RemoteServerHarness.hpp"

struct PairedOver {
  std::string reply;                  // the second request's raw reply
  std::string wire;                   // both requests' bodies and both replies
  std::optional<std::string> answer;  // the sealed answer, opened
  NoiseProto::Key key{};                   // the key the node made
};

// The pairing under psk (a token's, or an upgrade's).
template <typename Post>
PairedOver pairOverPsk(Post&& post, const NoiseProto::Key& psk, const std::string& hello) {
  namespace Pairing = NetNode::Pairing;
  PairedOver out;
  Pairing::Initiator node(std::nullopt, psk);
  const std::string first = nlohmann::json{{"noise", *node.first()}}.dump();
  const std::string opened = post("/hello/pair", first);
  out.wire = first + opened;
  if (statusOf(opened) != 200) return out;
  const auto answer1 = nlohmann::json::parse(bodyOf(opened));
  const auto third = node.third(answer1["noise"].get<std::string>(), hello);
  if (!third) return out;
  const std::string second = nlohmann::json{{"pairing", answer1["pairing"]}, {"noise", *third}}.dump();
  out.reply = post("/hello/pair", second);
  out.wire += second + out.reply;
  const auto sealed = nlohmann::json::parse(bodyOf(out.reply), nullptr, false);
  if (sealed.is_object() && sealed.contains("sealed"))
    out.answer = Pairing::openAnswer(*node.handshake(), sealed["sealed"].get<std::string>());
  out.key = Pairing::pairingKey(*node.handshake());
  return out;
}

template <typename Post>
PairedOver pairOver(Post&& post, const std::string& token, const std::string& hello) {
  return pairOverPsk(post, NetNode::Pairing::tokenPsk(token), hello);
}
