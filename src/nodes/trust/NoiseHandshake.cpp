/*
 * Runs one side of a Noise handshake by walking the token list of the current message, so the
 * pattern tables decide which keys are mixed and when. write and read take turns on step_, and
 * both put the same values through h_, ck_ and cipher_ in the same order, so a difference between
 * the two sides shows up as a tag that does not verify. A fault while processing a message sets
 * failed_, after which write and read refuse. Once the last message is through, split derives the
 * transport keys from ck_.
 */
#include "nodes/trust/NoiseHandshake.hpp"

#include <cstring>

#include "platform/Hkdf.hpp"
#include "platform/HmacSha256.hpp"

namespace NoiseProto {
namespace {

// A message pattern as its tokens: "e", "s", "ee", "es", "se", "ss", "psk".
using Tokens = std::vector<std::string_view>;
struct Shape {
  // Messages alternate, the initiator writing index 0, so the index also tells whose turn it is.
  std::vector<Tokens> messages;
  bool initiatorStaticPre = false;  // "-> s" before the messages
  bool responderStaticPre = false;  // "<- s"
};

// Never destroyed: a handshake may still run on a pool thread while the process exits.
const Shape& shapeOf(Pattern pattern) {
  // In each pattern psk is the last token of the last message. Only that message's payload and the
  // transport keys depend on it, which is why setPsk may come as late as just before that message.
  static const Shape& xx = *new Shape{{{"e"}, {"e", "ee", "s", "es"}, {"s", "se", "psk"}}, false, false};
  static const Shape& kk = *new Shape{{{"e", "es", "ss"}, {"e", "ee", "se", "psk"}}, true, true};
  static const Shape& ik = *new Shape{{{"e", "es", "s", "ss"}, {"e", "ee", "se", "psk"}}, false, true};
  switch (pattern) {
    case Pattern::XXpsk3: return xx;
    case Pattern::KKpsk2: return kk;
    case Pattern::IKpsk2: return ik;
  }
  return xx;
}

// The framework's HKDF: RFC 5869 with the chaining key as the salt and no info.
bool hkdf(const Key& ck, std::span<const uint8_t> ikm, std::span<uint8_t> out) { return hkdfSha256(ikm, ck, {}, out); }

}  // namespace

std::string_view protocolName(Pattern pattern) {
  switch (pattern) {
    case Pattern::XXpsk3: return "Noise_XXpsk3_25519_ChaChaPoly_SHA256";
    case Pattern::KKpsk2: return "Noise_KKpsk2_25519_ChaChaPoly_SHA256";
    case Pattern::IKpsk2: return "Noise_IKpsk2_25519_ChaChaPoly_SHA256";
  }
  return {};
}

bool CipherState::encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  if (!hasKey) {
    out.assign(plain.begin(), plain.end());
    return true;
  }
  // The counter stops at its maximum, so the increment below can never wrap to 0 and use a nonce
  // twice under one key.
  if (nonce == UINT64_MAX) return false;
  out.resize(plain.size() + kTagBytes);
  if (!NoiseCrypto::seal(key, nonce, ad, plain, out)) return false;
  nonce += 1;
  return true;
}

bool CipherState::decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> sealed, std::vector<uint8_t>& out) {
  if (!hasKey) {
    out.assign(sealed.begin(), sealed.end());
    return true;
  }
  if (nonce == UINT64_MAX || sealed.size() < kTagBytes) return false;
  out.resize(sealed.size() - kTagBytes);
  // open may have written unverified bytes, so out is emptied. The counter does not move, and the
  // state still expects the record with this nonce.
  if (!NoiseCrypto::open(key, nonce, ad, sealed, out)) {
    out.clear();
    return false;
  }
  nonce += 1;
  return true;
}

// Both sides must hash the same things in the same order: name, prologue, then the pre-message
// statics. A missing key throws nothing; it sets failed_, and write and read then return false.
Handshake::Handshake(const Config& config) : config_(config), s_(config.localStatic) {
  const std::string_view name = protocolName(config.pattern);
  // The three names are 36 characters, more than the 32 bytes of h_, so they are hashed. A name
  // that fits would be padded with the zeros h_ starts with.
  if (name.size() <= h_.size()) {
    std::memcpy(h_.data(), name.data(), name.size());
  } else {
    h_ = sha256({reinterpret_cast<const uint8_t*>(name.data()), name.size()});
  }
  ck_ = h_;
  mixHash(config.prologue);
  const Shape& shape = shapeOf(config.pattern);
  // The pre-messages: the initiator's static first, then the responder's.
  auto pre = [&](bool own) -> bool {
    if (own) {
      if (!s_) return false;
      mixHash(s_->publicKey);
    } else {
      if (!config.remoteStatic) return false;
      rs_ = config.remoteStatic;
      mixHash(*rs_);
    }
    return true;
  };
  // The argument says whether the static is this side's own. For KKpsk2 the responder first mixes
  // the remote key, then its own, while the initiator does the reverse, so both hash the
  // initiator's key first.
  if (shape.initiatorStaticPre && !pre(config.initiator)) failed_ = true;
  if (shape.responderStaticPre && !pre(!config.initiator)) failed_ = true;
  // Every pattern here has a static of this side.
  if (!s_) failed_ = true;
}

// Each copy holds its own arrays, so wiping one leaves the other copies usable.
Handshake::~Handshake() {
  NoiseCrypto::wipe(ck_);
  NoiseCrypto::wipe(h_);
  NoiseCrypto::wipe(cipher_.key);
  NoiseCrypto::wipe(config_.psk);
  for (auto* pair : {&s_, &e_, &config_.localStatic, &config_.localEphemeral})
    if (*pair) NoiseCrypto::wipe((*pair)->privateKey);
}

void Handshake::forgetEphemeral() {
  // The last Diffie-Hellman is made: the ephemeral's private key has no use left.
  if (e_) NoiseCrypto::wipe(e_->privateKey);
  if (config_.localEphemeral) NoiseCrypto::wipe(config_.localEphemeral->privateKey);
}

std::size_t Handshake::messageCount() const { return shapeOf(config_.pattern).messages.size(); }

void Handshake::mixHash(std::span<const uint8_t> data) {
  // h = SHA-256(h || data).
  std::vector<uint8_t> joined(h_.begin(), h_.end());
  joined.insert(joined.end(), data.begin(), data.end());
  h_ = sha256(joined);
}

// The 64 bytes of output split into the new chaining key and the new cipher key. The counter can
// restart at 0 because the key is new. Nothing is returned, so callers must look at failed_
// afterwards.
void Handshake::mixKey(std::span<const uint8_t> ikm) {
  std::array<uint8_t, 64> out{};
  if (!hkdf(ck_, ikm, out)) {
    failed_ = true;
    return;
  }
  std::memcpy(ck_.data(), out.data(), 32);
  std::memcpy(cipher_.key.data(), out.data() + 32, 32);
  NoiseCrypto::wipe(out);
  cipher_.hasKey = true;
  cipher_.nonce = 0;
}

// Like mixKey with 96 bytes: the first third becomes the chaining key, the middle third goes into
// the hash, and the last third is the cipher key.
void Handshake::mixKeyAndHash(std::span<const uint8_t> ikm) {
  std::array<uint8_t, 96> out{};
  if (!hkdf(ck_, ikm, out)) {
    failed_ = true;
    return;
  }
  std::memcpy(ck_.data(), out.data(), 32);
  mixHash(std::span<const uint8_t>(out.data() + 32, 32));
  std::memcpy(cipher_.key.data(), out.data() + 64, 32);
  NoiseCrypto::wipe(out);
  cipher_.hasKey = true;
  cipher_.nonce = 0;
}

bool Handshake::encryptAndHash(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  // h_ is the associated data before it takes in this ciphertext, so each tag also vouches for
  // everything hashed so far.
  if (!cipher_.encrypt(h_, plain, out)) return false;
  mixHash(out);
  return true;
}

bool Handshake::decryptAndHash(std::span<const uint8_t> sealed, std::vector<uint8_t>& out) {
  const Key before = h_;
  if (!cipher_.decrypt(before, sealed, out)) return false;
  // Mixes the sealed bytes, not the plaintext, because that is what the writer hashed.
  mixHash(sealed);
  return true;
}

// For "se" the responder has local 'e' and remote 's', so it combines e_ with rs_, while the
// initiator combines s_ with re_; both reach the same secret. A key not yet known gives false.
bool Handshake::dhToken(char a, char b) {
  // a: this side's key for the initiator's letter when this side initiates, and so on: "es"
  // is DH(initiator's e, responder's s).
  const bool localFirst = config_.initiator;
  const char local = localFirst ? a : b;
  const char remote = localFirst ? b : a;
  const std::optional<KeyPair>& own = local == 'e' ? e_ : s_;
  const std::optional<Key>& peer = remote == 'e' ? re_ : rs_;
  if (!own || !peer) return false;
  auto shared = NoiseCrypto::dh(own->privateKey, *peer);
  if (!shared) return false;
  mixKey(*shared);
  NoiseCrypto::wipe(*shared);
  return !failed_;
}

bool Handshake::write(std::span<const uint8_t> payload, std::vector<uint8_t>& out) {
  out.clear();
  // Even steps are the initiator's. A call out of turn returns false without setting failed_, so
  // the handshake can go on.
  const bool myTurn = (step_ % 2 == 0) == config_.initiator;
  if (failed_ || step_ >= messageCount() || !myTurn) return false;
  std::vector<uint8_t> piece;
  for (std::string_view token : shapeOf(config_.pattern).messages[step_]) {
    bool ok = true;
    if (token == "e") {
      e_ = config_.localEphemeral ? config_.localEphemeral : NoiseCrypto::generate();
      ok = e_.has_value();
      if (ok) {
        out.insert(out.end(), e_->publicKey.begin(), e_->publicKey.end());
        mixHash(e_->publicKey);
        mixKey(e_->publicKey);  // every pattern here is a psk one
      }
    } else if (token == "s") {
      ok = s_ && encryptAndHash(s_->publicKey, piece);
      if (ok) out.insert(out.end(), piece.begin(), piece.end());
    } else if (token == "psk") {
      mixKeyAndHash(config_.psk);
    } else {
      // Whatever is left is taken as a two-letter Diffie-Hellman token, so a new one-letter token
      // needs its own branch above.
      ok = dhToken(token[0], token[1]);
    }
    // mixKey and mixKeyAndHash report only through failed_, so it is checked after each token
    // along with ok.
    if (!ok || failed_) {
      failed_ = true;
      out.clear();
      return false;
    }
  }
  // The payload goes last, under the key that the message's final token left.
  if (!encryptAndHash(payload, piece)) {
    failed_ = true;
    out.clear();
    return false;
  }
  out.insert(out.end(), piece.begin(), piece.end());
  step_ += 1;
  if (finished()) forgetEphemeral();
  return true;
}

bool Handshake::read(std::span<const uint8_t> message, std::vector<uint8_t>& payload) {
  payload.clear();
  const bool theirTurn = (step_ % 2 == 0) != config_.initiator;
  if (failed_ || step_ >= messageCount() || !theirTurn) return false;
  std::size_t at = 0;
  auto fail = [&] {
    failed_ = true;
    payload.clear();
    return false;
  };
  for (std::string_view token : shapeOf(config_.pattern).messages[step_]) {
    if (token == "e") {
      // at never passes message.size(), so this subtraction cannot wrap.
      if (message.size() - at < kKeyBytes) return fail();
      Key re{};
      std::memcpy(re.data(), message.data() + at, kKeyBytes);
      at += kKeyBytes;
      re_ = re;
      mixHash(re);
      mixKey(re);
    } else if (token == "s") {
      // With a key set, the static takes 32 + 16 = 48 bytes.
      const std::size_t n = kKeyBytes + (cipher_.hasKey ? kTagBytes : 0);
      if (message.size() - at < n) return fail();
      std::vector<uint8_t> plain;
      if (!decryptAndHash(message.subspan(at, n), plain) || plain.size() != kKeyBytes) return fail();
      at += n;
      Key rs{};
      std::memcpy(rs.data(), plain.data(), kKeyBytes);
      rs_ = rs;
    } else if (token == "psk") {
      mixKeyAndHash(config_.psk);
    } else if (!dhToken(token[0], token[1])) {
      return fail();
    }
    if (failed_) return fail();
  }
  // All remaining bytes are the payload. With a key set, fewer than 16 of them cannot hold a tag
  // and fail.
  if (!decryptAndHash(message.subspan(at), payload)) return fail();
  step_ += 1;
  if (finished()) forgetEphemeral();
  return true;
}

// Call it only once finished() holds: before that the states have no key, and a keyless state
// copies bytes as they are. Each call gives the same keys with counters at 0, so to send more than
// one record keep the returned state instead of splitting again.
std::pair<CipherState, CipherState> Handshake::split() const {
  std::pair<CipherState, CipherState> out;
  if (!finished()) return out;
  std::array<uint8_t, 64> keys{};
  if (!hkdf(ck_, {}, keys)) return out;
  std::memcpy(out.first.key.data(), keys.data(), 32);
  std::memcpy(out.second.key.data(), keys.data() + 32, 32);
  NoiseCrypto::wipe(keys);
  out.first.hasKey = out.second.hasKey = true;
  return out;
}

}  // namespace NoiseProto
