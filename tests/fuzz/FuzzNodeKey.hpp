#pragma once
// The signing key of the node-traffic fuzz targets (bytes 1, 2, … 32): the signed packets and
// requests in their seed corpora carry tags under it.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Record.hpp"
#include "nodes/trust/Session.hpp"

namespace FuzzSupport {

inline const NetNodeSign::Key& nodeKey() {
  static const NetNodeSign::Key key = [] {
    std::array<uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i + 1);
    return NetNodeSign::Key(bytes);
  }();
  return key;
}

// The fuzz session: both directions keyed by nodeKey() (its id all zero), as the node-traffic
// targets install it.
inline const NodeSession::Keys& session() {
  static const NodeSession::Keys keys =
      NodeSession::keysFrom(nodeKey().bytes(), nodeKey().bytes(), NodeSession::Id{});
  return keys;
}
// The record key the host seals under in that session; the sealed seeds are sealed under it.
inline const NodeRecord::Key& recordKey() { return session().sealToNode; }

// Seals a plain datagram under recordKey() with the given counter (the record grows by its
// trailer; nothing for a datagram shorter than a kind), so a fuzzer reaches what follows an
// opened record.
inline void seal(std::vector<uint8_t>& datagram, uint64_t counter) {
  static NodeRecord::Cipher cipher;
  const std::size_t len = datagram.size();
  datagram.resize(NodeRecord::sealedBytes(len));
  const std::size_t sealed = cipher.seal(datagram, len, recordKey(), counter);
  datagram.resize(sealed ? sealed : len);
}

// Makes the last 8 bytes of a datagram the tag of the bytes before them under nodeKey()
// (nothing when it is too short to hold a tag), so a fuzzer reaches what follows a valid tag.
inline void retag(std::vector<uint8_t>& datagram) {
  if (datagram.size() <= NetNodeSign::kTagBytes) return;
  const std::size_t body = datagram.size() - NetNodeSign::kTagBytes;
  const auto tag = NetNodeSign::tag(datagram, body, nodeKey());
  std::memcpy(datagram.data() + body, tag.data(), tag.size());
}

}  // namespace FuzzSupport
