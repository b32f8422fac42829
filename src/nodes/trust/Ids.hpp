#pragma once
// Node ids: every node uid carries the prefix "net:". These are the rules a uid must keep
// wherever it comes from (a hello, a hand-set list, a key-file lookup), because it names the
// node's key file and its per-node records. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace NetNode {

constexpr std::string_view kUIDPrefix = "net:";
constexpr std::size_t kMaxUIDBytes = 128;

// Trimmed of white space and line breaks; a leading "net:" in any letter case becomes
// lower-case "net:", otherwise "net:" is put in front.
std::string normalizedUID(std::string_view text);

// The first id rule a (normalized) uid breaks, as a sentence; none when it keeps them all:
// something after the prefix, at most 128 bytes, no "/", no control characters.
std::optional<std::string> uidProblem(std::string_view uid);

// The uid without its "net:" prefix (unchanged when it has none).
std::string withoutPrefix(std::string_view uid);

// Letter-case-insensitive equality of two ids (ASCII letters).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace NetNode
