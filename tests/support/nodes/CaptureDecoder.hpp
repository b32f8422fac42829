#pragma once
// CaptureDecoder: what someone who recorded the wire between host and node, and later took every
// file on the node's disk, can try. From the files it gathers every secret they hold (each run of
// 64 hex digits, each file's text as a token, the node's static pair) and derives from them every
// key our forms make from a secret: the pairing key's record and tag keys, the old tagged form's
// session key over every 8 bytes of the captured handshakes, the pre-shared keys of a first
// pairing and of an upgrade, and a session of its own answered to each captured initiation with
// the node's statics. Each key is tried on the captured records (NodeRecord, under the sid each
// names) and on the captured first pairings' sealed answers (Noise transport, nonce 0).
//
// Both the capture tests and the adversary's "nokey" invariant use it. Normal threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace CaptureDecoder {

struct Material {
  // Datagrams as on the wire, either direction (handshakes, records, anything else).
  std::vector<std::vector<uint8_t>> datagrams;
  // The first pairings' HTTP exchanges as on the wire (requests and answers, heads and bodies).
  std::vector<std::string> pairings;
  // The bytes of every file taken from the disk.
  std::vector<std::string> files;
};

// What opened, and under which derivation; none when nothing did.
struct Opened {
  std::string what;  // "record 12 (TWK3) under ..." or "pairing answer 0 under ..."
};

// The 32-byte keys the files and the capture give (every derivation above, before use).
std::vector<std::vector<uint8_t>> derivedKeys(const Material& m);
// The first capture (record or sealed pairing answer) any derived key opens.
std::optional<Opened> firstOpened(const Material& m);

}  // namespace CaptureDecoder
