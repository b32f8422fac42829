#pragma once
// NoiseHandshake: the handshakes of the Noise Protocol Framework (revision 34) that host and node
// run, over X25519, ChaCha20-Poly1305 and SHA-256 (NoiseCrypto, libcrypto):
//
//   XXpsk3   the first pairing: neither side knows the other's static key; both learn it, and the
//            pre-shared key (from the host's token, or the key of an older pairing) proves the
//            user's act without ever travelling.
//              -> e
//              <- e, ee, s, es
//              -> s, se, psk
//   KKpsk2   each run: both statics known from the pairing, fresh ephemerals on both sides
//            (forward secrecy: a key file taken later opens no recorded session).
//              -> s   <- s   ...
//              -> e, es, ss
//              <- e, ee, se, psk
//   IKpsk2   the same with only the responder's static known beforehand (kept for interop tests).
//
// The names are "Noise_<pattern>_25519_ChaChaPoly_SHA256". A handshake object is one side of one
// handshake: write and read its messages in turn, then split() gives the two transport keys
// (the initiator sends under the first). Normal threads (it allocates through libcrypto).
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nodes/trust/NoiseCrypto.hpp"

namespace NoiseProto {

using Key = NoiseCrypto::Key;
using KeyPair = NoiseCrypto::KeyPair;
constexpr std::size_t kKeyBytes = NoiseCrypto::kKeyBytes;
constexpr std::size_t kTagBytes = NoiseCrypto::kTagBytes;

enum class Pattern { XXpsk3, KKpsk2, IKpsk2 };
std::string_view protocolName(Pattern pattern);

// A cipher state: a key and the counter its next record takes as the nonce.
struct CipherState {
  Key key{};
  bool hasKey = false;
  uint64_t nonce = 0;
  // EncryptWithAd / DecryptWithAd of the framework (without a key: the bytes as they are).
  bool encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  bool decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> sealed, std::vector<uint8_t>& out);
};

struct Config {
  Pattern pattern = Pattern::XXpsk3;
  bool initiator = true;
  std::span<const uint8_t> prologue = {};
  std::optional<KeyPair> localStatic = std::nullopt;
  std::optional<Key> remoteStatic = std::nullopt;  // the pre-message's key, where the pattern has one
  Key psk{};
  // The ephemeral to use (test vectors only); a fresh one is drawn otherwise.
  std::optional<KeyPair> localEphemeral = std::nullopt;
};

class Handshake {
 public:
  explicit Handshake(const Config& config);
  Handshake(const Handshake&) = default;
  Handshake& operator=(const Handshake&) = default;
  // Every copy wipes its secrets when it goes (the chaining key, the hash, the cipher key, the
  // private keys and the psk): Noise's key erasure. An ephemeral's private key is wiped as soon
  // as the handshake has made its last Diffie-Hellman.
  ~Handshake();

  // Writes the next message, carrying payload, into out (replaced). False when it is not this
  // side's turn, the handshake failed earlier, or a primitive failed (the handshake is then dead).
  bool write(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
  // Reads the next message; its payload into payload. False on any fault (the handshake is then
  // dead: a forged or damaged message is never retried on the same state).
  bool read(std::span<const uint8_t> message, std::vector<uint8_t>& payload);

  bool finished() const { return !failed_ && step_ == messageCount(); }
  bool failed() const { return failed_; }
  // The two transport cipher states: initiator-to-responder first. Only when finished.
  std::pair<CipherState, CipherState> split() const;
  const Key& hash() const { return h_; }
  // The peer's static key (read from a message or given as its pre-message).
  const std::optional<Key>& remoteStatic() const { return rs_; }
  const std::optional<KeyPair>& localStatic() const { return s_; }
  // Sets the pre-shared key before the message that mixes it (a responder that learns which
  // key to try only once that message came).
  void setPsk(const Key& psk) { config_.psk = psk; }

 private:
  std::size_t messageCount() const;
  void forgetEphemeral();
  void mixHash(std::span<const uint8_t> data);
  void mixKey(std::span<const uint8_t> ikm);
  void mixKeyAndHash(std::span<const uint8_t> ikm);
  bool encryptAndHash(std::span<const uint8_t> plain, std::vector<uint8_t>& out);
  bool decryptAndHash(std::span<const uint8_t> sealed, std::vector<uint8_t>& out);
  bool dhToken(char a, char b);

  Config config_;
  bool failed_ = false;
  std::size_t step_ = 0;
  Key ck_{}, h_{};
  CipherState cipher_;
  std::optional<KeyPair> s_, e_;
  std::optional<Key> rs_, re_;
};

}  // namespace NoiseProto
