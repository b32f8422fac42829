/*
 * Looks up, creates, replaces and deletes the nodes' pairing keys, and keeps beside each key a
 * signed record of the newest hello time. A lookup asks the in-memory table first and, when none
 * is installed, the key file, whose path exists only for a uid that keeps the id rules. New keys
 * are written, read back through the same parser that lookups use, and reported as kept only if
 * they match. The hello record is signed with the node's key, so it stops verifying once that key
 * changes. The table, the folder override and the held records share one lock, which is not held
 * during file reads and writes.
 */
#include "nodes/trust/Keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "nodes/trust/Ids.hpp"
#include "platform/HmacSha256.hpp"
#include "platform/Paths.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/Text.hpp"

namespace fs = std::filesystem;

namespace NetNode {
namespace {

// 64 hex digits in the file. parseKeyHex() also takes other lengths, so a key already on disk may
// be shorter or longer, but mintKey() and replaceKey() write only this one.
constexpr std::size_t kMintedKeyBytes = 32;

// The overrides and the lock below are never destroyed: probes and senders may still read keys
// on their own threads while the process ends.
std::optional<std::string>& folderOverride() {
  static auto* value = new std::optional<std::string>();
  return *value;
}
// None means the key files are in use; an installed but empty table means that every node is
// without a key.
std::optional<std::map<std::string, KeyBytes>>& keyTable() {
  static auto* value = new std::optional<std::map<std::string, KeyBytes>>();
  return *value;
}

// Hello records the file could not hold (or of the key table), by the file's path.
std::map<std::string, std::string>& heldHelloTimes() {
  // Use it under overrideLock(). helloRecordTime() asks it before the file, so an entry left here
  // hides the record on disk.
  static auto* value = new std::map<std::string, std::string>();
  return *value;
}

// The file beside a node's key that holds its newest hello time; none for a uid without a key path.
std::optional<std::string> helloTimePath(std::string_view uid) {
  auto path = keyFilePath(uid);
  if (!path) return std::nullopt;
  // Drops the 4 characters of ".key": "net:a.key" becomes "net:a.hello".
  return path->substr(0, path->size() - 4) + ".hello";
}

// The caller must have checked that the digits are all hex and even in number; a bad digit would
// give a wrong byte here, not an error. "a5" gives 10 << 4 | 5 = 165.
KeyBytes pairsToBytes(std::string_view digits) {
  KeyBytes out(digits.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = uint8_t(Text::hexDigitValue(digits[2 * i]) << 4 | Text::hexDigitValue(digits[2 * i + 1]));
  }
  return out;
}

bool isWhitespaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Whether text is well-formed UTF-8 (no overlongs, surrogates or values beyond U+10FFFF).
bool isValidUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    std::size_t n;
    uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    // i + n is the index of the sequence's last byte, so it must lie inside the text: a lone C3 at
    // the end of the text has n = 1 and fails.
    if (i + n >= s.size()) return false;  // the sequence is cut short
    for (std::size_t k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // A value that fits a shorter form is refused: C0 AF decodes to 0x2F, which is below 0x80.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Makes every missing folder of path with mode 0700.
bool makeFolders(const fs::path& path, std::string& error) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return true;
  // Parents come first, since mkdir makes one level only. The recursion ends at an existing
  // folder, at the root (its own parent) or at the first part of a relative path.
  if (path.has_parent_path() && path.parent_path() != path) {
    if (!makeFolders(path.parent_path(), error)) return false;
  }
  // Another thread or process may make the folder after the test above, so EEXIST is no error yet;
  // the test below still refuses a plain file of that name.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    error = std::strerror(errno);
    return false;
  }
  if (!fs::is_directory(path, ec)) {
    error = std::strerror(ENOTDIR);
    return false;
  }
  return true;
}

// Writes text to a new file (never replacing one) with mode 0600. False on any failure; a
// file this call created is removed again.
bool writeNewFile(const std::string& path, const std::string& text) {
  // O_EXCL fails on an existing name, even a symbolic link, so the unlink further down can only
  // meet a file made by this call.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  // The umask may have taken bits from the mode given to open; this sets exactly 0600.
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t done = 0;
  while (ok && done < text.size()) {
    // write may take only part of the text, so the loop goes on from what was accepted.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += std::size_t(n);
  }
  if (ok) ok = Paths::flushToDisk(fd);
  // A write error can surface as late as the close, so its result counts too.
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

// The functions here let go of it before they call one that takes it: keyFilePath(), for one,
// takes it by way of keysDirOverride(), so paths are worked out before locking.
UnfairLock& overrideLock() {
  static auto* lock = new UnfairLock();
  return *lock;
}

std::string keysDir() { return (Paths::supportDir() / "nodes").string(); }

void setKeysDirOverride(std::optional<std::string> path) {
  std::lock_guard g(overrideLock());
  folderOverride() = std::move(path);
}

std::optional<std::string> keysDirOverride() {
  std::lock_guard g(overrideLock());
  return folderOverride();
}

std::string effectiveKeysDir() {
  if (auto o = keysDirOverride()) {
    // With the home folder "/home/u", "~/keys" becomes "/home/u/keys"; the slash comes from the
    // override's own text.
    if (!o->empty() && (*o)[0] == '~') return Paths::homeDir().string() + o->substr(1);
    return *o;
  }
  return keysDir();
}

std::optional<std::string> keyFilePath(std::string_view uid) {
  // Checked before the uid is joined to the folder: without a "/" in it, the file stays directly
  // in that folder.
  if (uidProblem(uid)) return std::nullopt;
  return effectiveKeysDir() + "/" + std::string(uid) + ".key";
}

void setKeyOverride(std::optional<std::map<std::string, KeyBytes>> table) {
  std::lock_guard g(overrideLock());
  keyTable() = std::move(table);
}

std::optional<std::map<std::string, KeyBytes>> keyOverride() {
  std::lock_guard g(overrideLock());
  return keyTable();
}

bool keyOverrideInstalled() {
  std::lock_guard g(overrideLock());
  return keyTable().has_value();
}

KeyState key(std::string_view uid) {
  {
    std::lock_guard g(overrideLock());
    if (auto& table = keyTable()) {
      auto it = table->find(std::string(uid));
      // An installed table is the whole truth: a uid it lacks is absent, even if a key file
      // exists.
      if (it == table->end()) return KeyState::absent();
      return KeyState::present(it->second);
    }
  }
  auto path = keyFilePath(uid);
  if (!path) return KeyState::absent();
  std::error_code ec;
  // Looks at the link itself, not its target, so a link whose target is gone still counts as an
  // entry and goes on to the read.
  auto status = fs::symlink_status(*path, ec);
  if (ec || status.type() == fs::file_type::not_found) return KeyState::absent();
  std::string text;
  if (!Paths::readFile(*path, text) || !isValidUTF8(text)) return KeyState::unusable();
  auto parsed = parseKeyHex(text);
  if (!parsed) return KeyState::unusable();
  return KeyState::present(std::move(*parsed));
}

KeyIssue mintKey(std::string_view uid, const std::optional<KeyBytes>& given) {
  if (auto problem = uidProblem(uid)) return {KeyIssue::Kind::failed, {}, *problem};
  KeyState current = key(uid);
  // Has a value, because the id rules were checked above.
  auto path = *keyFilePath(uid);
  if (current.kind == KeyState::Kind::unusable) return {KeyIssue::Kind::malformed, {}, path};
  // The key already held is neither changed nor handed back.
  if (current.kind == KeyState::Kind::present) return {KeyIssue::Kind::existing, {}, {}};

  KeyBytes fresh(kMintedKeyBytes);
  // A given key of another length is a failure, not a cue to make a random one.
  if (given && given->size() == kMintedKeyBytes) {
    fresh = *given;
  } else if (given || !SecureRandom::fill(fresh.data(), fresh.size())) {
    return {KeyIssue::Kind::failed, {}, given ? "the pairing made no usable key" : "the random generator failed"};
  }
  const std::string folder = effectiveKeysDir();
  std::string error;
  if (!makeFolders(folder, error)) {
    return {KeyIssue::Kind::failed, {}, "cannot create " + folder + ": " + error};
  }
  // Never overwrites: if two callers both found no key, the later one fails here and the first
  // one's key stays.
  if (writeNewFile(path, hexLower(fresh) + "\n")) {
    std::string back;
    if (Paths::readFile(path, back)) {
      auto parsed = parseKeyHex(back);
      if (parsed && *parsed == fresh) return {KeyIssue::Kind::minted, fresh, {}};
    }
    // The file we made does not read back as the key: take it away again.
    ::unlink(path.c_str());
  }
  return {KeyIssue::Kind::failed, {}, "cannot write " + path};
}

bool replaceKey(std::string_view uid, const KeyBytes& fresh) {
  if (uidProblem(uid) || fresh.size() != kMintedKeyBytes || key(uid).kind != KeyState::Kind::present) return false;
  {
    std::lock_guard g(overrideLock());
    if (auto& table = keyTable()) {
      (*table)[std::string(uid)] = fresh;
      return true;
    }
  }
  const std::string path = *keyFilePath(uid);
  if (!Paths::writeFileAtomically(path, hexLower(fresh) + "\n", 0600)) return false;
  std::string back;
  // An unparsable file gives none, which never equals the fresh key.
  const bool written = Paths::readFile(path, back) && parseKeyHex(back) == fresh;
  // The old record would not verify under the new key. This one does and reads as time 0, not as
  // none.
  if (written) keepHelloRecord(uid, fresh, 0);
  return written;
}

bool deleteKey(std::string_view uid) {
  {
    std::lock_guard g(overrideLock());
    if (auto& table = keyTable()) table->erase(std::string(uid));
  }
  auto path = keyFilePath(uid);
  if (!path) return false;
  // The record goes with the key, from disk and from memory; a held entry would otherwise still be
  // consulted for a later key of the same uid.
  if (auto times = helloTimePath(uid)) {
    ::unlink(times->c_str());
    std::lock_guard g(overrideLock());
    heldHelloTimes().erase(*times);
  }
  return ::unlink(path->c_str()) == 0;
}

std::string helloRecordText(std::string_view uid, std::span<const uint8_t> key, int64_t unixSeconds) {
  const std::string time = std::to_string(unixSeconds);
  // The uid is part of the signed text, so a record copied to another node's name does not verify
  // there. The id rules bar line breaks in a uid, which keeps the three parts distinct.
  const std::string message = "quillary hello record\n" + std::string(uid) + "\n" + time;
  const auto mac =
      HmacSha256Key(key).mac(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(message.data()), message.size()));
  return "2 " + time + " " + hexLower(mac) + "\n";
}

std::optional<int64_t> parseHelloRecord(std::string_view text, std::string_view uid, std::span<const uint8_t> key) {
  // The longest genuine record has 88 bytes: 2 for "2 ", up to 20 for the time, a space, 64 hex
  // digits and a newline.
  if (text.size() > 128 || text.substr(0, 2) != "2 ") return std::nullopt;
  const std::string_view rest = text.substr(2);
  const auto space = rest.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 20) return std::nullopt;
  int64_t time = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + space, time);
  // The number must fill the whole field, so "12x" is refused.
  if (ec != std::errc() || end != rest.data() + space) return std::nullopt;
  // The whole text must be the one this key writes for this time: compared in constant time.
  const std::string expected = helloRecordText(uid, key, time);
  // Also catches other spellings of a number: "007" parses as 7, but the expected text holds "7"
  // and is shorter.
  if (expected.size() != text.size()) return std::nullopt;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < text.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ text[i]);
  if (diff != 0) return std::nullopt;
  return time;
}

std::optional<int64_t> helloRecordTime(std::string_view uid, std::span<const uint8_t> key) {
  const auto path = helloTimePath(uid);
  if (!path) return std::nullopt;
  {
    std::lock_guard g(overrideLock());
    // A held record stands for a write that did not reach the file, so it goes before whatever the
    // file still says.
    if (auto it = heldHelloTimes().find(*path); it != heldHelloTimes().end())
      return parseHelloRecord(it->second, uid, key);
    if (keyTable()) return std::nullopt;
  }
  std::string text;
  if (!Paths::readFile(*path, text)) return std::nullopt;
  return parseHelloRecord(text, uid, key);
}

void keepHelloRecord(std::string_view uid, std::span<const uint8_t> key, int64_t unixSeconds) {
  const auto path = helloTimePath(uid);
  if (!path) return;
  const std::string text = helloRecordText(uid, key, unixSeconds);
  bool inTable;
  {
    std::lock_guard g(overrideLock());
    inTable = keyTable().has_value();
  }
  if (!inTable && Paths::writeFileAtomically(*path, text, 0600)) {
    std::lock_guard g(overrideLock());
    // The file now holds the newest record; an older held one would hide it.
    heldHelloTimes().erase(*path);
    return;
  }
  std::lock_guard g(overrideLock());
  heldHelloTimes()[*path] = text;
}

std::optional<KeyBytes> parseKeyHex(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    // Lower case lets the test below find "0X" as well as "0x".
    if (!isWhitespaceByte(static_cast<unsigned char>(c))) digits.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  std::string_view d = digits;
  if (d.substr(0, 2) == "0x") d.remove_prefix(2);
  // 32 to 128 digits make 16 to 64 bytes; the prefix is already gone and does not count.
  if (d.size() % 2 != 0 || d.size() < 32 || d.size() > 128) return std::nullopt;
  for (char c : d) {
    if (Text::hexDigitValue(c) < 0) return std::nullopt;
  }
  return pairsToBytes(d);
}

std::optional<KeyBytes> parseKeyHexLoose(std::string_view text, std::size_t bytes) {
  // White space, a line end or "0x" makes the length wrong: for 16 bytes the text must be exactly
  // 32 characters.
  if (text.size() != 2 * bytes) return std::nullopt;
  for (char c : text) {
    if (Text::hexDigitValue(c) < 0) return std::nullopt;
  }
  return pairsToBytes(text);
}

std::string hexLower(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first, the order pairsToBytes() reads: 0xA5 gives "a5".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace NetNode
