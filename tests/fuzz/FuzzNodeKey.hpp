#pragma once
// The signing key of the node-traffic fuzz targets (bytes 1, 2, … 32): the signed packets and
// requests in their seed corpora carry tags under it.
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nodes/NetNodeSign.hpp"

namespace FuzzSupport {

inline const NetNodeSign::Key& nodeKey() {
  static const NetNodeSign::Key key = [] {
    std::array<uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i + 1);
    return NetNodeSign::Key(bytes);
  }();
  return key;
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
