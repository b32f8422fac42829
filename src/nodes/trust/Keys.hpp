#pragma once
// Node key files: one long-term pairing key per node, kept as lower-case hex in an owner-only
// file "<support folder>/nodes/<uid>.key" (folder 0700, file 0600). Keys fail closed: a file
// that exists but cannot be read or parsed is `unusable`, never `absent`, so a stream for that
// node is withheld rather than sent unsigned. A uid reaching a path must keep the id rules
// (NetNode::uidProblem); one that does not has no key file.
//
// Any normal thread (the hello handler, stream start, the sender control queues, the sender's
// era check). The in-memory key table and the folder override are guarded by overrideLock().
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/UnfairLock.hpp"

namespace NetNode {

using KeyBytes = std::vector<uint8_t>;

// The result of looking a node's key up.
struct KeyState {
  enum class Kind { present, absent, unusable };
  Kind kind = Kind::absent;
  KeyBytes key;  // present only

  static KeyState present(KeyBytes k) { return {Kind::present, std::move(k)}; }
  static KeyState absent() { return {Kind::absent, {}}; }
  static KeyState unusable() { return {Kind::unusable, {}}; }
  bool operator==(const KeyState&) const = default;
};

// The result of minting a key.
struct KeyIssue {
  enum class Kind { minted, malformed, failed, existing };
  Kind kind = Kind::failed;
  KeyBytes key;      // minted: the new key
  std::string text;  // malformed: the path of the file that does not parse; failed: the reason

  bool operator==(const KeyIssue&) const = default;
};

// The lock of the process-wide test overrides (key table, key folder, node list).
UnfairLock& overrideLock();

// The key folder: the support folder, then "nodes" (without the override).
std::string keysDir();
// The folder override for tests; none restores the standard folder.
void setKeysDirOverride(std::optional<std::string> path);
std::optional<std::string> keysDirOverride();
// The key folder in force (the override when set).
std::string effectiveKeysDir();

// The key file of a node: folder + "/" + uid + ".key"; none when the uid breaks the id rules.
std::optional<std::string> keyFilePath(std::string_view uid);

KeyState key(std::string_view uid);
// Keeps a key for a node without one: given (a pairing handshake's key), or a fresh random one.
KeyIssue mintKey(std::string_view uid, const std::optional<KeyBytes>& given = std::nullopt);
// Puts the key of a pairing handshake in place of the key a node holds (the one-time upgrade of
// a key of an older version): written whole and owner-only, read back, and the hello record
// starts afresh under it. False when the node holds no key or the file cannot be written (the
// old key then stays).
bool replaceKey(std::string_view uid, const KeyBytes& fresh);
// Removes the node's key (table entry and file) and the hello record kept beside it; true
// only when a key file was removed.
bool deleteKey(std::string_view uid);

// The hello record of a paired node: the newest hello time (Unix seconds) the computer took from
// it, kept beside its key as "<uid>.hello" (owner-only, replaced whole), so that a hello taken
// before a restart is not taken again after it. Its text is "2 " + time + " " + mac + "\n", where
// mac is the lower-case hex HMAC-SHA256, under the node's key, of "quillary hello record\n" +
// uid + "\n" + time: a record that is missing, cut, edited, from an older version or made under
// another key reads as none, and none means "prove afresh" to the hello check, never "accept".
// With the key table installed, or when the file cannot be written, it is kept in memory for the
// process's life.
std::optional<int64_t> helloRecordTime(std::string_view uid, std::span<const uint8_t> key);
void keepHelloRecord(std::string_view uid, std::span<const uint8_t> key, int64_t unixSeconds);
// The record's text for uid under key, and the time a text holds (none unless it verifies).
std::string helloRecordText(std::string_view uid, std::span<const uint8_t> key, int64_t unixSeconds);
std::optional<int64_t> parseHelloRecord(std::string_view text, std::string_view uid, std::span<const uint8_t> key);

// The in-memory key table of the built-in self-tests: when installed it answers every lookup.
void setKeyOverride(std::optional<std::map<std::string, KeyBytes>> table);
// A copy of the installed key table (none when none is installed), taken under overrideLock().
std::optional<std::map<std::string, KeyBytes>> keyOverride();
// Whether the key table is installed (no allocation).
bool keyOverrideInstalled();

// Key-file text: white space anywhere is dropped, then one "0x" (any case), then 32 to 128
// hex digits of either case. None for anything else.
std::optional<KeyBytes> parseKeyHex(std::string_view text);
// Exactly 2 × bytes hex digits of either case, nothing else (the node nonce).
std::optional<KeyBytes> parseKeyHexLoose(std::string_view text, std::size_t bytes);
// Lower-case hex, two digits per byte.
std::string hexLower(std::span<const uint8_t> bytes);

}  // namespace NetNode
