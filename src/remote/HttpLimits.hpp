#pragma once
// HttpLimits: every size and time of the web remote's HTTP server, named once. Sizes are in
// bytes, times in seconds. RemoteServer::Options starts from these; tests shorten the times.
#include <cstddef>

namespace HttpLimits {

// Each receive asks for at least 1 and at most this many bytes.
inline constexpr std::size_t kReceiveSize = 65536;
// Bytes buffered without a complete head before the connection is dropped without reply.
inline constexpr std::size_t kHeadLimit = 65536;
// Largest Content-Length of any request but POST /cal/upload and POST /hello/keyed.
inline constexpr long long kBodyLimit = 1048576;
// Largest Content-Length of POST /hello/keyed, the one body read without the token (a keyed
// node's proof and a few fields).
inline constexpr long long kKeyedHelloLimit = 4096;
// Largest Content-Length of POST /cal/upload.
inline constexpr long long kUploadLimit = 5764096;

// From a completed final send to the cancel of the connection.
inline constexpr double kLinger = 3.0;
// The same for the two companion package downloads.
inline constexpr double kPackageLinger = 120.0;
// The stream heartbeat: first tick this long after start, then at this interval.
inline constexpr double kHeartbeat = 15.0;

// Open connections (streams included). At this many, a connection gives way to the next one by
// the rules in RemoteAdmission.hpp; when none may, the next socket is closed at once.
inline constexpr std::size_t kMaxConnections = 256;
// Connections accepted per turn of the server's loop. Between batches the loop serves what it
// has admitted (answers, streams, timers), so however fast newcomers come, and however slow
// the server is, a flood of them delays only other newcomers.
inline constexpr std::size_t kAcceptBatch = 16;
// Sockets that wait, holding no slot, for their first bytes while every slot is held by token
// holders, and how long each may wait; beyond the count the one that waited longest is closed.
inline constexpr std::size_t kLobby = 64;
inline constexpr double kLobbyWait = 2.0;
// Open connections from one peer address; the next socket from it is closed at once.
inline constexpr std::size_t kMaxConnectionsPerAddress = 32;
// Open event streams (both kinds) from one peer address; a new one ends that address's oldest.
inline constexpr std::size_t kMaxStreamsPerAddress = 8;
// Open event streams (both kinds) from all addresses together. Kept below kMaxConnections, so
// that however many addresses hold streams, requests always find a free connection: a new
// stream beyond it ends the oldest stream of the address that holds the most.
inline constexpr std::size_t kMaxStreams = kMaxConnections - kMaxConnectionsPerAddress;
static_assert(kMaxStreams + kMaxConnectionsPerAddress <= kMaxConnections);
// After a wrong token, the next 401 to the same address waits until this long after the last
// one: a guesser gets a few answers a second, a right token is never held up.
inline constexpr double kWrongTokenPause = 0.25;
// Wrong tokens that may wait for their paced 401, from one address and in all; beyond these a
// wrong token is closed at once without a reply.
inline constexpr std::size_t kMaxPacedPerAddress = 2;
inline constexpr std::size_t kMaxPaced = 16;
// Addresses the 401 pacing and the stream keeping remember at most.
inline constexpr std::size_t kMaxRememberedAddresses = 4096;
// How long an address that showed the token on a request keeps its stream when the stream
// slots run out.
inline constexpr double kStreamKeepSeconds = 60.0;
// Time to receive a complete head before the connection is dropped without reply.
inline constexpr double kHeadDeadline = 20.0;
// Time without a byte while a body is read before the connection is dropped without reply.
inline constexpr double kBodyIdle = 20.0;
// Unsent stream bytes beyond which a stream subscriber counts as failed and is dropped.
inline constexpr std::size_t kStreamBacklog = 256 * 1024;
// How long a granted phone-calibration begin waits for the run to be ready.
inline constexpr double kCalBeginWait = 30.0;
// How long an accepted phone recording waits for the analysis result.
inline constexpr double kCalUploadWait = 90.0;
// After a transient accept error (out of descriptors or memory), accepting pauses this long.
inline constexpr double kAcceptPause = 0.1;

}  // namespace HttpLimits
