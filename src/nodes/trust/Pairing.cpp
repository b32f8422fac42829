/*
 * Carries a first pairing from message 1 to a shared key on both sides. On the host, Desk::open
 * answers message 1 and parks the handshake in pending_, and Desk::finish takes it out and reads
 * message 3 with each candidate psk. On the node, Initiator::first must come before
 * Initiator::third, which reads message 2 and writes message 3. From the finished handshake,
 * pairingKey gives either side the same key, and sealAnswer and openAnswer carry the host's reply.
 * Static keys are kept as hex text files.
 */
#include "nodes/trust/Pairing.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "nodes/trust/Keys.hpp"
#include "platform/Hkdf.hpp"
#include "platform/Paths.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/Text.hpp"

namespace NetNode::Pairing {
namespace {

std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The info text keeps keys made for different uses apart, so both sides must use the same one for
// the same key.
NoiseProto::Key derive(std::span<const uint8_t> ikm, std::span<const uint8_t> salt, std::string_view info) {
  NoiseProto::Key out{};
  if (!hkdfSha256(ikm, salt, bytesOf(info), out)) out.fill(0);
  return out;
}

// The key files written below end in a newline, which is trimmed first. unhex only caps the
// length, so the size check is what refuses a shorter key.
std::optional<NoiseProto::Key> keyOfHex(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  auto bytes = unhex(text, NoiseProto::kKeyBytes);
  if (!bytes || bytes->size() != NoiseProto::kKeyBytes) return std::nullopt;
  NoiseProto::Key k{};
  std::memcpy(k.data(), bytes->data(), k.size());
  return k;
}

// The responder's configuration (the host's): the psk is set when message 3 comes.
NoiseProto::Config responderConfig(const NoiseProto::KeyPair& own) {
  NoiseProto::Config c;
  c.pattern = NoiseProto::Pattern::XXpsk3;
  c.initiator = false;
  c.prologue = bytesOf(kPrologue);
  c.localStatic = own;
  return c;
}

}  // namespace

NoiseProto::Key tokenPsk(std::string_view token) { return derive(bytesOf(token), {}, "quillary first pairing psk 1"); }

NoiseProto::Key upgradePsk(std::span<const uint8_t> oldKey, std::string_view token) {
  // The old key crossed the network at its pairing: it proves nothing alone. The token's key is
  // the salt, so only a holder of both upgrades.
  const auto salt = tokenPsk(token);
  return derive(oldKey, salt, "quillary pairing upgrade psk 2");
}

// split puts the initiator-to-responder key first on either side, so both join the halves in the
// same order. The handshake hash as salt ties the result to this one exchange.
NoiseProto::Key pairingKey(const NoiseProto::Handshake& handshake) {
  if (!handshake.finished()) return NoiseProto::Key{};
  const auto [a, b] = handshake.split();
  std::array<uint8_t, 64> both{};
  std::memcpy(both.data(), a.key.data(), 32);
  std::memcpy(both.data() + 32, b.key.data(), 32);
  return derive(both, handshake.hash(), "quillary node key 1");
}

std::string hex(std::span<const uint8_t> bytes) { return hexLower(bytes); }

std::optional<std::vector<uint8_t>> unhex(std::string_view text, std::size_t maxBytes) {
  // The length is judged before anything is allocated; an odd count such as "abc" is refused.
  if (text.size() % 2 != 0 || text.size() / 2 > maxBytes) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = Text::hexDigitValue(text[2 * i]), lo = Text::hexDigitValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "3f" gives hi 3 and lo 15, so 0x30 | 0x0f = 0x3f.
    out[i] = uint8_t(hi << 4 | lo);
  }
  return out;
}

std::optional<NoiseProto::KeyPair> hostStatic() {
  const std::string path = effectiveKeysDir() + "/host.x25519";
  std::string text;
  if (Paths::readFile(path, text)) {
    // A file that is there but does not hold a key fails closed: it is never replaced silently.
    const auto key = keyOfHex(text);
    if (!key) return std::nullopt;
    // Only the private half is stored; the public half is computed again on each load.
    return NoiseCrypto::fromPrivate(*key);
  }
  auto fresh = NoiseCrypto::generate();
  if (!fresh) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(effectiveKeysDir(), ec);
  std::filesystem::permissions(effectiveKeysDir(), std::filesystem::perms::owner_all, ec);
  // The new pair is handed out only once it is on disk. Otherwise the next call would make another
  // one, and nodes would meet a host with a different static key.
  if (!Paths::writeFileAtomically(path, hex(fresh->privateKey) + "\n", 0600)) return std::nullopt;
  return fresh;
}

std::optional<NoiseProto::Key> nodeStatic(std::string_view uid) {
  auto path = keyFilePath(uid);
  if (!path) return std::nullopt;
  std::string text;
  // The last four characters of the key file's path are swapped for ".pub", so this relies on
  // keyFilePath ending in an extension of that length. keepNodeStatic must build the same path.
  if (!Paths::readFile(path->substr(0, path->size() - 4) + ".pub", text)) return std::nullopt;
  return keyOfHex(text);
}

bool keepNodeStatic(std::string_view uid, const NoiseProto::Key& key) {
  auto path = keyFilePath(uid);
  if (!path) return false;
  return Paths::writeFileAtomically(path->substr(0, path->size() - 4) + ".pub", hex(key) + "\n", 0600);
}

std::optional<Desk::Opened> Desk::open(std::string_view address, std::span<const uint8_t> message1,
                                       Clock::time_point now, bool* busy) {
  if (busy) *busy = false;
  if (message1.size() != kMessage1Bytes) return std::nullopt;
  if (!makeRoom(address, now)) {
    if (busy) *busy = true;
    return std::nullopt;
  }
  const auto own = hostStatic();
  if (!own) return std::nullopt;
  auto handshake = std::make_shared<NoiseProto::Handshake>(responderConfig(*own));
  std::vector<uint8_t> payload, message2;
  if (!handshake->read(message1, payload) || !handshake->write({}, message2)) return std::nullopt;
  std::array<uint8_t, 16> id{};
  if (!SecureRandom::fill(id.data(), id.size())) return std::nullopt;
  // Appending keeps pending_ in order of age, which makeRoom relies on when it takes the front as
  // the oldest.
  pending_.push_back({hex(id), std::string(address), now, std::move(handshake)});
  return Opened{pending_.back().id, std::move(message2)};
}

// Expired entries go first, so they count against neither limit. With 16 still waiting, an oldest
// entry of 12 seconds gives way, while one of 8 seconds makes the new opening fail. An address
// that already holds 2 is refused even when other places are free.
bool Desk::makeRoom(std::string_view address, Clock::time_point now) {
  std::erase_if(pending_, [&](const Pending& p) { return now - p.since > kPendingFor; });
  const auto fromAddress = std::count_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.address == address; });
  if (std::size_t(fromAddress) >= kPendingPerAddress) return false;
  if (pending_.size() < kPendingMax) return true;
  // The oldest gives way only when it has waited past the time a node takes to answer.
  if (now - pending_.front().since <= kPendingKept) return false;
  pending_.erase(pending_.begin());
  return true;
}

std::optional<Desk::Finished> Desk::finish(std::string_view address, std::string_view id,
                                           std::span<const uint8_t> message3, std::span<const NoiseProto::Key> psks,
                                           Clock::time_point now, Failure* why) {
  Failure failure = Failure::lost;
  // Pointing why at a local lets the code below set it without a null check.
  if (!why) why = &failure;
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
  if (it == pending_.end()) {
    *why = Failure::lost;
    return std::nullopt;
  }
  // Another address naming the id (it travels in the clear) leaves the pairing waiting for its node.
  if (it->address != address) {
    *why = Failure::elsewhere;
    return std::nullopt;
  }
  // Taken off the desk before any psk is tried, so a second message 3 for this id finds nothing.
  Pending taken = std::move(*it);
  pending_.erase(it);
  // makeRoom clears expired entries only when someone opens a pairing, so the age is checked here
  // too.
  if (now - taken.since > kPendingFor) {
    *why = Failure::lost;
    return std::nullopt;
  }
  // Each psk on a copy of the state: a wrong one kills only its copy.
  for (std::size_t i = 0; i < psks.size(); ++i) {
    auto attempt = std::make_shared<NoiseProto::Handshake>(*taken.handshake);
    attempt->setPsk(psks[i]);
    std::vector<uint8_t> body;
    // A wrong psk shows only at the payload's tag, because the static before it is sealed under a
    // key that does not depend on the psk. The index i tells the caller which key fitted.
    if (attempt->read(message3, body) && attempt->finished()) return Finished{std::move(body), attempt, i};
  }
  *why = Failure::unread;
  return std::nullopt;
}

// Every call splits afresh and so seals with nonce 0. One handshake must therefore seal one answer
// only: a different second one would repeat key and nonce.
std::optional<std::string> sealAnswer(const NoiseProto::Handshake& handshake, std::string_view answerJson) {
  if (!handshake.finished()) return std::nullopt;
  auto toNode = handshake.split().second;  // the responder's sending key
  std::vector<uint8_t> out;
  if (!toNode.encrypt({}, bytesOf(answerJson), out)) return std::nullopt;
  return hex(out);
}

std::optional<std::string> openAnswer(const NoiseProto::Handshake& handshake, std::string_view sealedHex) {
  if (!handshake.finished()) return std::nullopt;
  // The cap is 65536 bytes, or 131072 hex digits, and includes the 16-byte tag.
  const auto sealed = unhex(sealedHex, 1 << 16);
  if (!sealed) return std::nullopt;
  auto fromHost = handshake.split().second;
  std::vector<uint8_t> plain;
  if (!fromHost.decrypt({}, *sealed, plain)) return std::nullopt;
  return std::string(plain.begin(), plain.end());
}

// When no pair is given and none can be generated, handshake_ stays null, and first and third
// return none.
Initiator::Initiator(std::optional<NoiseProto::KeyPair> ownStatic, const NoiseProto::Key& psk)
    : ownStatic_(ownStatic ? ownStatic : NoiseCrypto::generate()) {
  if (!ownStatic_) return;
  NoiseProto::Config c;
  c.pattern = NoiseProto::Pattern::XXpsk3;
  c.initiator = true;
  c.prologue = bytesOf(kPrologue);
  c.localStatic = ownStatic_;
  c.psk = psk;
  handshake_ = std::make_unique<NoiseProto::Handshake>(c);
}

std::optional<std::string> Initiator::first() {
  std::vector<uint8_t> out;
  if (!handshake_ || !handshake_->write({}, out)) return std::nullopt;
  return hex(out);
}

// Before first has run it is not the host's turn, so the read is refused and none comes back.
// After success the handshake is finished and can open the host's answer.
std::optional<std::string> Initiator::third(std::string_view message2Hex, std::string_view helloBody) {
  const auto message2 = unhex(message2Hex, 4096);
  std::vector<uint8_t> payload, out;
  if (!handshake_ || !message2 || !handshake_->read(*message2, payload) || !handshake_->write(bytesOf(helloBody), out))
    return std::nullopt;
  return hex(out);
}

}  // namespace NetNode::Pairing
