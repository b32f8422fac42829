#include "support/nodes/CaptureDecoder.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "nodes/trust/Pairing.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Record.hpp"
#include "nodes/trust/Session.hpp"
#include "nodes/trust/NoiseCrypto.hpp"
#include "platform/Hkdf.hpp"

namespace CaptureDecoder {

namespace {

using Bytes = std::vector<uint8_t>;
constexpr std::size_t kMostInitiations = 8;  // the newest distinct initiations answered
constexpr std::size_t kMostRecords = 24;     // records tried, spread over the capture

std::string kindOf(const Bytes& b) { return b.size() >= 4 ? std::string(b.begin(), b.begin() + 4) : std::string(); }

// Every run of exactly 64 hex digits in text, as 32 bytes.
void hexRuns(const std::string& text, std::set<Bytes>& out) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (!std::isxdigit(static_cast<unsigned char>(text[at]))) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
    for (std::size_t from = at; from + 64 <= end; from += 64)
      if (auto b = NetNode::Pairing::unhex(std::string_view(text).substr(from, 64), 32)) out.insert(*b);
    at = end;
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t a = 0;
  while (a < s.size() && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  return s.substr(a);
}

Bytes bytesOf(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// The secrets the files hold: every 64-hex run, a 32-byte file as it is, each file's text taken
// as a token (its first pairing's pre-shared key), and each secret's upgrade pre-shared key.
std::set<Bytes> secretsOf(const Material& m) {
  std::set<Bytes> secrets;
  for (const auto& f : m.files) {
    hexRuns(f, secrets);
    if (f.size() == 32) secrets.insert(Bytes(f.begin(), f.end()));
    const std::string text = trimmed(f);
    if (!text.empty()) secrets.insert(bytesOf(NetNode::Pairing::tokenPsk(text)));
  }
  std::set<Bytes> upgrades;
  std::vector<std::string> tokens;
  for (const auto& f : m.files)
    if (const std::string text = trimmed(f); !text.empty()) tokens.push_back(text);
  for (const auto& s : secrets)
    for (const auto& token : tokens) upgrades.insert(bytesOf(NetNode::Pairing::upgradePsk(s, token)));
  secrets.insert(upgrades.begin(), upgrades.end());
  return secrets;
}

}  // namespace

std::vector<std::vector<uint8_t>> derivedKeys(const Material& m) {
  const std::set<Bytes> secrets = secretsOf(m);
  std::set<Bytes> keys(secrets.begin(), secrets.end());
  std::vector<const Bytes*> initiations, handshakes;
  std::set<Bytes> seenInit;
  for (auto it = m.datagrams.rbegin(); it != m.datagrams.rend(); ++it) {
    const auto kind = NodeSession::kindOf(*it);
    if (kind == NodeSession::Kind::init && initiations.size() < kMostInitiations && seenInit.insert(*it).second)
      initiations.push_back(&*it);
    if (kind != NodeSession::Kind::none && handshakes.size() < 2 * kMostInitiations) handshakes.push_back(&*it);
  }
  // The statics a node could hold: every secret as a private key beside every secret as the
  // peer's public key, and those a pairing that kept none derives from a secret.
  std::vector<NodeSession::Statics> statics;
  for (const auto& own : secrets) {
    NoiseProto::Key priv{};
    std::memcpy(priv.data(), own.data(), 32);
    const auto pair = NoiseCrypto::fromPrivate(priv);
    if (!pair) continue;
    for (const auto& peer : secrets) {
      NoiseProto::Key pub{};
      std::memcpy(pub.data(), peer.data(), 32);
      statics.push_back({*pair, pub});
    }
  }
  for (const auto& s : secrets)
    for (bool host : {false, true})
      if (auto d = NodeSession::derivedStatics(s, host)) statics.push_back(*d);
  auto addSession = [&](const NodeSession::Keys& k) {
    for (const auto* r : {&k.sealToNode, &k.sealToHost}) keys.insert(Bytes(r->bytes.begin(), r->bytes.end()));
    keys.insert(bytesOf(k.toNode.bytes()));
    keys.insert(bytesOf(k.toHost.bytes()));
  };
  for (const auto& lt : secrets) {
    // A session of the decoder's own answered to each captured initiation (under its own
    // ephemeral: it must not be the recorded one).
    for (const auto* init : initiations)
      for (const auto& st : statics)
        if (NodeSession::mac1Holds(*init, st.own.publicKey))
          if (auto a = NodeSession::accept(*init, lt, st)) addSession(a->keys);
    // The old tagged form's session key over every 8 bytes of the handshakes as a nonce.
    for (const auto* h : handshakes)
      for (std::size_t at = 0; at + 8 <= h->size(); at += 4)
        keys.insert(bytesOf(NetNodeSign::sessionKey(NetNodeSign::Key(lt), std::span<const uint8_t>(*h).subspan(at, 8)).bytes()));
  }
  // Each as a transport key: the record and tag keys our forms make of it.
  std::set<Bytes> made;
  for (const auto& k : keys) {
    const auto s = NodeSession::keysFrom(k, k, NodeSession::Id{});
    made.insert(Bytes(s.sealToNode.bytes.begin(), s.sealToNode.bytes.end()));
  }
  keys.insert(made.begin(), made.end());
  return {keys.begin(), keys.end()};
}

std::optional<Opened> firstOpened(const Material& m) {
  const auto keys = derivedKeys(m);
  // The records: every datagram that names a session and is long enough to be one, spread over
  // the capture (first, last and between).
  std::vector<std::size_t> records;
  for (std::size_t i = 0; i < m.datagrams.size(); ++i)
    if (NodeSession::kindOf(m.datagrams[i]) == NodeSession::Kind::none &&
        m.datagrams[i].size() >= NodeRecord::sealedBytes(4) && NodeRecord::namesOf(m.datagrams[i]))
      records.push_back(i);
  if (records.size() > kMostRecords) {
    std::vector<std::size_t> spread;
    for (std::size_t k = 0; k < kMostRecords; ++k) spread.push_back(records[k * (records.size() - 1) / (kMostRecords - 1)]);
    records = spread;
  }
  NodeRecord::Cipher cipher;
  for (std::size_t i : records) {
    const auto names = *NodeRecord::namesOf(m.datagrams[i]);
    for (const auto& k : keys) {
      NodeRecord::Key key;
      std::copy_n(k.begin(), 32, key.bytes.begin());
      key.sid = names.sid;
      Bytes copy = m.datagrams[i];
      if (cipher.open(copy, key))
        return Opened{"record " + std::to_string(i) + " (" + kindOf(m.datagrams[i]) + ") under a key derived from the files"};
    }
  }
  // The first pairings' sealed answers.
  for (std::size_t i = 0; i < m.pairings.size(); ++i) {
    const auto& text = m.pairings[i];
    const auto at = text.find("\r\n\r\n");
    const auto body = nlohmann::json::parse(at == std::string::npos ? text : text.substr(at + 4), nullptr, false);
    if (!body.is_object() || !body.contains("sealed") || !body["sealed"].is_string()) continue;
    const auto sealed = NetNode::Pairing::unhex(body["sealed"].get<std::string>(), 1 << 16);
    if (!sealed) continue;
    for (const auto& k : keys) {
      NoiseProto::CipherState c;
      std::copy_n(k.begin(), 32, c.key.begin());
      c.hasKey = true;
      Bytes plain;
      if (c.decrypt({}, *sealed, plain))
        return Opened{"the sealed answer of pairing exchange " + std::to_string(i) + " under a key derived from the files"};
    }
  }
  return std::nullopt;
}

}  // namespace CaptureDecoder
