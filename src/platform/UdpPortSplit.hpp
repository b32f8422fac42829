#pragma once
// UdpPortSplit: one UDP port served by two sockets, with the datagrams that begin with one of a
// few four-byte words steered to the second and every other one to the first. The kernel
// chooses, per datagram, by a classic BPF program on the port's reuse group
// (SO_REUSEPORT + SO_ATTACH_REUSEPORT_CBPF), so a thread can wait on the second socket alone and
// answer its datagrams the moment they land while the first fills unread.
// The steering is a matter of speed, never of meaning: a datagram that reaches the first socket
// (a short one, one that came before the program was attached, or every one on a system that
// refused the split) must be handled as it would be on the second.
// The port is checked free before the pair joins it (a busy port is refused as a plain bind
// refuses it); while the pair is open a socket of another process can join the group only when
// it runs as the same user, and the program never gives it a datagram. A split that fails at any
// step leaves one plain socket (no SO_REUSEPORT), which no other socket can join. A socket of the
// same user bound to one specific address of a port the pair serves on every address takes that
// address's datagrams from it: UdpPortWatch finds such a socket.
// Normal threads, at set-up.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "platform/UdpSocket.hpp"

namespace UdpPortSplit {

using Word = std::array<char, 4>;
// The most words a split steers.
constexpr std::size_t kMaxWords = 64;

struct Pair {
  UdpSocket main;  // every datagram but those the words name
  UdpSocket side;  // not open when the system could not split the port (main, a plain socket, takes all)
};

// Binds the pair to address (port 0 picks a free port; both sockets share it). None, with a
// sentence in error, when the port is busy or a socket cannot be made; a system that refuses
// the split leaves side closed and says why in splitError (when given).
std::optional<Pair> bind(const UdpAddress& address, std::span<const Word> sideWords, std::string* error,
                         std::string* splitError = nullptr);

// Tests: while set, the kernel's steering is refused as a system without it refuses it (the
// program is never attached), so the pair falls back to its one plain socket.
void failSteeringForTesting(bool fail);

}  // namespace UdpPortSplit
