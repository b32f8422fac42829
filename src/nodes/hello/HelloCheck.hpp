#pragma once
// The return-routability check of a keyed node's move: before the host lists a paired node at a
// new address or port that its hello names, it asks the node there, on the node's audio port,
// and takes the move only when the node answers with its key.
//
// The wire (UDP, 52 bytes each way):
//   "HELC" (host to node): magic, a 16-byte challenge, then the 32-byte HMAC-SHA256 under the
//          pairing key of "quillary hello check 2\n" + uid + "\n" + place + "\n" + challenge in
//          lower-case hex, where place is the "a.b.c.d:port" the host asks at and uid the uid
//          the node's hello named.
//   "HELR" (node to host): magic, the same challenge, then the HMAC-SHA256 of
//          "quillary hello check answer 2\n" + uid + "\n" + place + "\n" + challenge hex, where
//          place is the address and port the node received the check at.
// The node answers only a check its host proved (the tag verifies under the node's key for its
// own uid and for the place it received the check at): a check relayed to it from another
// address names another place and is not answered, so a device that relays a node's hello
// cannot have the move confirmed at its own address. The host takes an answer only for the
// challenge it sent, from the place it asked, for that place.
//
// The host draws a new challenge for every check it sends, and the node answers each challenge
// once, from an allowance of its own: a captured check replayed from anywhere costs the node one
// HMAC and earns nothing.
//
// ask/answer/answered are allocation-free (the node's receive thread answers checks); confirm
// blocks its caller (a worker thread of the host) for at most the seconds given.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/HmacSha256.hpp"
#include "platform/UdpSocket.hpp"

namespace NetNode::HelloCheck {

inline constexpr std::size_t kBytes = 52;
inline constexpr std::size_t kChallengeBytes = 16;
// The longest uid and place a check carries (the node-list limit, and "255.255.255.255:65535").
inline constexpr std::size_t kMaxUidBytes = 128;
inline constexpr std::size_t kMaxPlaceBytes = 21;
// How long the host waits for the node's answer at its new place, sending the check again now and
// then (a node that just started serves its port a moment after its hello).
inline constexpr double kConfirmSeconds = 10.0;

using Challenge = std::array<uint8_t, kChallengeBytes>;
using Datagram = std::array<uint8_t, kBytes>;

// Whether bytes is shaped as a check (magic and length).
bool isAsk(std::span<const uint8_t> bytes);
// The host's check for uid at place; false when uid or place is too long.
bool ask(const HmacSha256Key& key, std::string_view uid, std::string_view place, const Challenge& challenge,
         Datagram& out);
// The node's answer to bytes received at place: true and out written only when bytes is a check
// its key made for uid at place.
bool answer(const HmacSha256Key& key, std::string_view uid, std::string_view place, std::span<const uint8_t> bytes,
            Datagram& out);
// Whether bytes is the node's answer to challenge for uid at place.
bool answered(const HmacSha256Key& key, std::string_view uid, std::string_view place, const Challenge& challenge,
              std::span<const uint8_t> bytes);

// Sends checks to the node at `to` for up to seconds and answers whether it answered with key.
bool confirm(std::span<const uint8_t> key, std::string_view uid, const UdpAddress& to, double seconds);

}  // namespace NetNode::HelloCheck
