/*
 * Sets up a session between a host and a node and seals what they then exchange. The host's
 * Initiation writes an opening, the node reads and answers it with readOpening and answerOpening,
 * and Initiation::finish reads that reply, after which both ends derive the same Keys from the
 * finished handshake. Requests are sealed under sealToNode with a count as the record's counter;
 * answers go under sealToHost with the same count combined with kAnswerCounter, which ties each to
 * its request. Counts and stamps come from process-wide atomics, and ReplayWindow tells whether a
 * count was already taken.
 */
#include "nodes/trust/Session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string_view>
#include <vector>

#include "nodes/trust/SessionCookie.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/Hkdf.hpp"
#include "platform/HmacSha256.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/Text.hpp"

namespace NodeSession {

namespace {

// Mixed into the Noise handshake hash, so both sides must hold the same bytes or the first message
// does not decrypt.
constexpr std::string_view kPrologue = "quillary node run 1";
constexpr std::string_view kMac1Label = "quillary mac1";

// A view, not a copy: the text must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Gathers the differences of all n bytes with no early exit, so the time taken does not tell where
// the first mismatch lies. Both pointers must have n readable bytes.
bool equalConstantTime(const uint8_t* a, const uint8_t* b, std::size_t n) {
  uint8_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}


NoiseProto::Key psk(std::span<const uint8_t> longTerm) {
  // The key file's bytes as they are (32 of a pairing; an older key of up to 64 is reduced the
  // same way on both sides).
  NoiseProto::Key k{};
  if (longTerm.size() == k.size()) std::memcpy(k.data(), longTerm.data(), k.size());
  else k = sha256(longTerm);
  return k;
}

// Host and node must build this alike except for the role and the swapped statics. In KKpsk2 both
// static keys are known beforehand and the psk is mixed in at the end of the second message, so a
// differing long-term key shows only when the reply is read.
NoiseProto::Config config(std::span<const uint8_t> longTerm, const Statics& statics, bool initiator) {
  NoiseProto::Config c;
  c.pattern = NoiseProto::Pattern::KKpsk2;
  c.initiator = initiator;
  c.prologue = bytesOf(kPrologue);
  c.localStatic = statics.own;
  c.remoteStatic = statics.peer;
  c.psk = psk(longTerm);
  return c;
}

// The label keeps the record key distinct from the transport key it is derived from, which
// keysFrom also hands to NetNodeSign::Key. The sid is the start of the session id; Cipher::open
// refuses a record that names another.
NodeRecord::Key recordKey(std::span<const uint8_t> transport, const Id& id) {
  NodeRecord::Key k;
  if (!hkdfSha256(transport, {}, bytesOf("quillary record 1"), k.bytes)) k.bytes = {};
  std::memcpy(k.sid.data(), id.data(), k.sid.size());
  return k;
}

// Call only on a finished handshake. Noise's split gives the initiator's sending key first, and
// the initiator here is the host, so the first key is the one toward the node on both sides. The
// id is the start of the handshake hash, which both ends share. The transport keys are wiped once
// the session's keys are derived from them.
Keys keysOf(const NoiseProto::Handshake& handshake) {
  auto [toNode, toHost] = handshake.split();
  Id id{};
  std::memcpy(id.data(), handshake.hash().data(), kIdBytes);
  Keys keys = keysFrom(toNode.key, toHost.key, id);
  NoiseCrypto::wipe(toNode.key);
  NoiseCrypto::wipe(toHost.key);
  return keys;
}

// The mask lets a caller pass a whole byte for its low digit: for 0xa7, b >> 4 gives 'a' and b
// itself gives '7'.
char hexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }

// The calling thread's own cipher (made on its first use: normal threads only).
NodeRecord::Cipher& threadCipher() {
  thread_local NodeRecord::Cipher cipher;
  return cipher;
}

// N is the whole record's length, so the body must fill it exactly: an 8-byte body needs N = 4 + 8
// + 28 = 40. Any other size yields an all-zero array, just as a failed seal does.
template <std::size_t N>
std::array<uint8_t, N> sealedRequest(const char* kind, std::span<const uint8_t> body, uint64_t count, const Keys& keys,
                                     NodeRecord::Cipher& cipher) {
  static_assert(N >= NodeRecord::sealedBytes(4));
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), kind, 4);
  const std::size_t len = 4 + body.size();
  if (len != N - NodeRecord::kTrailerBytes) return {};
  if (!body.empty()) std::memcpy(out.data() + 4, body.data(), body.size());
  // A seal that fails leaves zeros, which never open.
  if (cipher.seal(out, len, keys.sealToNode, count) != N) return {};
  return out;
}

// The buffer is made at the record's final size, as sealing happens in place: a 10-byte text takes
// 4 + 10 + 28 = 42 bytes. An empty string means the seal failed, since even an empty text seals to
// 32 bytes.
std::string sealedText(const char* kind, std::string_view text, uint64_t count, const Keys& keys) {
  std::string out(NodeRecord::sealedBytes(4 + text.size()), '\0');
  std::memcpy(out.data(), kind, 4);
  std::memcpy(out.data() + 4, text.data(), text.size());
  const std::size_t n = sealAnswer({reinterpret_cast<uint8_t*>(out.data()), out.size()}, 4 + text.size(), count, keys,
                                   threadCipher());
  if (n == 0) return {};
  return out;
}

// Opening deciphers in place, so it runs on a copy and the caller's reply stays as it is. The
// length that open returns is at least 4, because namesOf turns away anything shorter than a kind
// and a trailer, so the subtraction cannot wrap.
std::optional<std::string> openedText(const char* kind, std::span<const uint8_t> reply, uint64_t count,
                                      const Keys& keys) {
  std::vector<uint8_t> copy(reply.begin(), reply.end());
  const auto len = openAnswer(copy, kind, count, keys, threadCipher());
  if (!len) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(copy.data()) + 4, *len - 4);
}

}  // namespace

Keys keysFrom(std::span<const uint8_t> toNode, std::span<const uint8_t> toHost, const Id& id) {
  Keys k;
  k.toNode = NetNodeSign::Key(toNode);
  k.toHost = NetNodeSign::Key(toHost);
  k.sealToNode = recordKey(toNode, id);
  k.sealToHost = recordKey(toHost, id);
  k.id = id;
  return k;
}

// Starts at 1, since ReplayWindow refuses 0. The count becomes a record's nonce, so it must not
// repeat under one key; one counter for the whole process ensures that across threads. Relaxed
// order is enough because only uniqueness matters.
uint64_t nextCount() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Both sides expand the same long-term key to the same 64 bytes: the first 32 are the host's
// private key, the last 32 the node's. Each side then keeps its own pair and the other's public
// key, so the two must pass opposite values of host.
std::optional<Statics> derivedStatics(std::span<const uint8_t> longTerm, bool host) {
  std::array<uint8_t, 64> both{};
  if (!hkdfSha256(longTerm, {}, bytesOf("quillary derived statics 1"), both)) return std::nullopt;
  NoiseProto::Key hostPrivate{}, nodePrivate{};
  std::memcpy(hostPrivate.data(), both.data(), 32);
  std::memcpy(nodePrivate.data(), both.data() + 32, 32);
  const auto hostPair = NoiseCrypto::fromPrivate(hostPrivate), nodePair = NoiseCrypto::fromPrivate(nodePrivate);
  if (!hostPair || !nodePair) return std::nullopt;
  return host ? Statics{*hostPair, nodePair->publicKey} : Statics{*nodePair, hostPair->publicKey};
}

std::optional<Statics> parseStatics(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // 64 hex digits of the own private key, a space, then 64 of the peer's public key: 64 + 1 + 64 =
  // 129.
  if (text.size() != 129 || text[64] != ' ') return std::nullopt;
  NoiseProto::Key own{}, peer{};
  for (std::size_t i = 0; i < 32; ++i) {
    // Joins two digits into a byte, or gives -1 if either is not hex: "a7" is 10 << 4 | 7 = 167.
    const auto byteAt = [&](std::size_t at) {
      const int hi = Text::hexDigitValue(text[at]), lo = Text::hexDigitValue(text[at + 1]);
      return hi < 0 || lo < 0 ? -1 : hi << 4 | lo;
    };
    // The peer's digits begin after the space, at 65; the last pair, i = 31, is read at 127 and
    // 128.
    const int a = byteAt(2 * i), b = byteAt(65 + 2 * i);
    if (a < 0 || b < 0) return std::nullopt;
    own[i] = uint8_t(a);
    peer[i] = uint8_t(b);
  }
  // The text carries only the private half, so the public one is computed from it.
  const auto pair = NoiseCrypto::fromPrivate(own);
  if (!pair) return std::nullopt;
  return Statics{*pair, peer};
}

// The form parseStatics reads back, with a newline that it strips. The result holds the private
// key in plain hex, so treat the string as a secret.
std::string staticsText(const Statics& statics) {
  std::string out;
  for (const auto* key : {&statics.own.privateKey, &statics.peer}) {
    if (!out.empty()) out += ' ';
    for (uint8_t b : *key) {
      out += hexDigit(b >> 4);
      out += hexDigit(b);
    }
  }
  return out + "\n";
}

// Drawn once and the same for the life of the process. A draw of 0 is repeated, while a failed
// fill ends the loop instead of spinning.
uint64_t hostRun() {
  static const uint64_t run = [] {
    uint64_t r = 0;
    while (r == 0 && SecureRandom::fill(reinterpret_cast<uint8_t*>(&r), sizeof r) && r == 0) {
    }
    return r;
  }();
  return run;
}

namespace {
// The last stamp given out, or a higher floor set by raiseStamps.
std::atomic<uint64_t> hostStampsLast{0};
// Never destroyed, like the handshake's shapes: a session may still be made while the process exits.
std::function<uint64_t()>& hostStampClock() {
  static auto* clock = new std::function<uint64_t()>;
  return *clock;
}
}  // namespace

// Stamps strictly increase even when the clock stands still or steps back: after 1000, a clock at
// 900 gives 1001 and one at 5000 gives 5000.
uint64_t nextStamp() {
  const auto& clock = hostStampClock();
  const uint64_t now = clock ? clock()
                             : uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count());
  uint64_t prev = hostStampsLast.load(std::memory_order_relaxed);
  uint64_t next;
  // A failed exchange reloads prev, so the next try is computed from the other thread's stamp and
  // no two callers get the same one.
  do {
    next = std::max(now, prev + 1);
  } while (!hostStampsLast.compare_exchange_weak(prev, next, std::memory_order_relaxed));
  return next;
}

// Only ever raises: the loop ends as soon as the last stamp has reached the floor, whoever moved
// it. After a floor of 2000, a clock at 1500 gives 2001.
void raiseStamps(uint64_t floor) {
  uint64_t prev = hostStampsLast.load(std::memory_order_relaxed);
  while (prev < floor && !hostStampsLast.compare_exchange_weak(prev, floor, std::memory_order_relaxed)) {
  }
}

// An empty function brings back the system clock. The clock is replaced without a lock, so no
// other thread may be in nextStamp meanwhile.
void setStampClockForTesting(std::function<uint64_t()> micros) { hostStampClock() = std::move(micros); }
void resetStampsForTesting() { hostStampsLast.store(0); }

// Sorts by exact length and leading four bytes alone; it authenticates nothing. The length is
// compared first, so memcmp never reads past a short datagram.
Kind kindOf(std::span<const uint8_t> bytes) {
  if (bytes.size() == kInitBytes && std::memcmp(bytes.data(), "QHK1", 4) == 0) return Kind::init;
  if (bytes.size() == kReplyBytes && std::memcmp(bytes.data(), "QHK2", 4) == 0) return Kind::reply;
  if (bytes.size() == kCookieReplyBytes && std::memcmp(bytes.data(), "QHC1", 4) == 0) return Kind::cookie;
  return Kind::none;
}

// Depends only on the label and the node's public key, so a host that knows that key can compute
// it and the node can make it once and keep it.
HmacSha256Key mac1Key(const NoiseProto::Key& nodePublic) {
  std::array<uint8_t, kMac1Label.size() + NoiseProto::kKeyBytes> labelled{};
  std::memcpy(labelled.data(), kMac1Label.data(), kMac1Label.size());
  std::memcpy(labelled.data() + kMac1Label.size(), nodePublic.data(), nodePublic.size());
  return HmacSha256Key(sha256(labelled));
}

// Needs no handshake state. The kindOf check comes first because it fixes the length, which makes
// the offsets below valid. The MAC covers everything before kMac1At, and only its first kMacBytes
// are compared.
bool mac1Holds(std::span<const uint8_t> bytes, const HmacSha256Key& key) {
  if (kindOf(bytes) != Kind::init) return false;
  const auto mac = key.mac(bytes.first(kMac1At));
  return equalConstantTime(mac.data(), bytes.data() + kMac1At, kMacBytes);
}

// Derives the key on each call; a caller checking many openings can hold the result of mac1Key and
// use the other overload.
bool mac1Holds(std::span<const uint8_t> bytes, const NoiseProto::Key& nodePublic) {
  return mac1Holds(bytes, mac1Key(nodePublic));
}

Initiation::Initiation(std::span<const uint8_t> longTerm, const Statics& host, uint64_t run, uint64_t stamp)
    : handshake_(std::make_unique<NoiseProto::Handshake>(config(longTerm, host, true))),
      run_(run),
      stamp_(stamp),
      nodePublic_(host.peer) {}

std::optional<std::array<uint8_t, kInitBytes>> Initiation::message() {
  // Writing advances the handshake, so it happens once and later calls return the stored bytes. A
  // resend is therefore the same message, and a reply to any copy of it can finish the session.
  if (message_ || !handshake_ || handshake_->failed()) return message_;
  std::array<uint8_t, 16> payload{};
  TWKN2::putU64(payload, 0, run_);
  TWKN2::putU64(payload, 8, stamp_);
  std::vector<uint8_t> noise;
  if (!handshake_->write(payload, noise) || noise.size() != kMac1At - 4) return std::nullopt;
  std::array<uint8_t, kInitBytes> out{};
  std::memcpy(out.data(), "QHK1", 4);
  std::memcpy(out.data() + 4, noise.data(), noise.size());
  // mac1 covers the kind and the Noise message, so it is computed after both are in place. Any
  // bytes beyond it stay zero here; withMac2 works on a copy.
  const auto mac = mac1Key(nodePublic_).mac(std::span<const uint8_t>(out).first(kMac1At));
  std::memcpy(out.data() + kMac1At, mac.data(), kMacBytes);
  message_ = out;
  return out;
}

// The cookie reply is opened against the exact opening that was sent, so there is none before
// message() has succeeded.
std::optional<Cookie> Initiation::cookieFrom(std::span<const uint8_t> cookieReply) const {
  if (!message_) return std::nullopt;
  return openCookieReply(cookieReply, *message_, nodePublic_);
}

// Only a copy is changed: the stored message stays as first sent. The node's handshake reads
// nothing from kMac1At on, so a reply to either form fits this handshake.
std::optional<std::array<uint8_t, kInitBytes>> Initiation::withMac2(const Cookie& cookie) const {
  if (!message_) return std::nullopt;
  auto out = *message_;
  putMac2(out, cookie);
  return out;
}

std::optional<std::array<uint8_t, kInitBytes>> Initiation::withCookie(std::span<const uint8_t> cookieReply) const {
  const auto cookie = cookieFrom(cookieReply);
  return cookie ? withMac2(*cookie) : std::nullopt;
}

std::optional<Keys> Initiation::finish(std::span<const uint8_t> reply) {
  if (kindOf(reply) != Kind::reply || !handshake_ || handshake_->failed()) return std::nullopt;
  // A forged reply must not end the wait for the real one: it is read on a copy.
  NoiseProto::Handshake attempt = *handshake_;
  std::vector<uint8_t> payload;
  // A reply counts only if it decrypts, carries no payload and completes the handshake; otherwise
  // the original state is untouched and another reply may be tried.
  if (!attempt.read(reply.subspan(4), payload) || !payload.empty() || !attempt.finished()) return std::nullopt;
  // The session is made: the handshake's state (and every copy of it) is wiped as it goes.
  handshake_.reset();
  return keysOf(attempt);
}

// Reads the Noise part alone, between the kind and mac1. It checks neither the MACs nor whether
// the run and stamp are new: those are returned for the caller to judge before answerOpening makes
// a session.
std::optional<Opening> readOpening(std::span<const uint8_t> bytes, std::span<const uint8_t> longTerm,
                                   const Statics& node) {
  if (kindOf(bytes) != Kind::init) return std::nullopt;
  Opening opening{NoiseProto::Handshake(config(longTerm, node, false))};
  std::vector<uint8_t> payload;
  if (!opening.handshake.read(bytes.subspan(4, kMac1At - 4), payload) || payload.size() != 16) return std::nullopt;
  opening.run = TWKN2::getU64(payload, 0);
  opening.stamp = TWKN2::getU64(payload, 8);
  return opening;
}

// Writing the reply completes the handshake, which must come before keysOf splits it. It also
// advances the state inside opening, so use each opening for one answer.
std::optional<Accepted> answerOpening(Opening& opening) {
  std::vector<uint8_t> reply;
  if (!opening.handshake.write({}, reply) || reply.size() != kReplyBytes - 4 || !opening.handshake.finished())
    return std::nullopt;
  Accepted a;
  a.run = opening.run;
  a.stamp = opening.stamp;
  std::memcpy(a.reply.data(), "QHK2", 4);
  std::memcpy(a.reply.data() + 4, reply.data(), reply.size());
  a.keys = keysOf(opening.handshake);
  return a;
}

// Both steps at once, for a caller that needs no look at the run and stamp in between.
std::optional<Accepted> accept(std::span<const uint8_t> bytes, std::span<const uint8_t> longTerm, const Statics& node) {
  auto opening = readOpening(bytes, longTerm, node);
  return opening ? answerOpening(*opening) : std::nullopt;
}

// For a thread that owns a cipher; the overload below uses the calling thread's own, which
// allocates on first use.
std::array<uint8_t, kTimsBytes> tims(uint64_t t0, uint64_t count, const Keys& keys, NodeRecord::Cipher& cipher) {
  std::array<uint8_t, 8> body{};
  TWKN2::putU64(body, 0, t0);
  return sealedRequest<kTimsBytes>("TIMS", body, count, keys, cipher);
}

std::array<uint8_t, kTimsBytes> tims(uint64_t t0, uint64_t count, const Keys& keys) {
  return tims(t0, count, keys, threadCipher());
}

std::array<uint8_t, kStasBytes> stas(uint64_t count, const Keys& keys) {
  return sealedRequest<kStasBytes>("STAS", {}, count, keys, threadCipher());
}

std::array<uint8_t, kIfs3Bytes> ifs3(std::span<const uint8_t, 16> challenge, uint64_t count, const Keys& keys) {
  return sealedRequest<kIfs3Bytes>("IFS3", challenge, count, keys, threadCipher());
}

// Takes an already opened datagram and the counter from its trailer. The kind must match and the
// length be exact; fields that a kind does not carry keep their defaults.
std::optional<Request> readRequest(const char* kind, std::span<const uint8_t> plain, uint64_t counter) {
  if (plain.size() < 4 || std::memcmp(plain.data(), kind, 4) != 0) return std::nullopt;
  Request r;
  r.count = counter;
  const std::string_view k(kind, 4);
  if (k == "TIMS" && plain.size() == kTimsBytes - NodeRecord::kTrailerBytes) {
    r.t0 = TWKN2::getU64(plain, 4);
    return r;
  }
  if (k == "STAS" && plain.size() == kStasBytes - NodeRecord::kTrailerBytes) return r;
  if (k == "IFS3" && plain.size() == kIfs3Bytes - NodeRecord::kTrailerBytes) {
    std::memcpy(r.challenge.data(), plain.data() + 4, 16);
    return r;
  }
  return std::nullopt;
}

std::optional<Request> openRequest(const char* kind, std::span<const uint8_t> bytes, const Keys& keys) {
  // Sized for IFS3, whose 16-byte challenge makes it the longest of the three requests, so the
  // copy needs no heap and anything longer is refused.
  std::array<uint8_t, kIfs3Bytes> copy{};
  if (bytes.size() > copy.size()) return std::nullopt;
  std::memcpy(copy.data(), bytes.data(), bytes.size());
  const auto record = std::span<uint8_t>(copy.data(), bytes.size());
  // The counter is read before opening but used only after: it is part of the associated data, so
  // a changed one makes open fail. Replays are not checked here; the count is returned for that.
  const auto names = NodeRecord::namesOf(record);
  if (!names) return std::nullopt;
  const auto len = threadCipher().open(record, keys.sealToNode);
  if (!len) return std::nullopt;
  return readRequest(kind, record.first(*len), names->counter);
}

// Each count may seal only one plain datagram this way, since a second would reuse the nonce under
// sealToHost.
std::size_t sealAnswer(std::span<uint8_t> buf, std::size_t len, uint64_t count, const Keys& keys,
                       NodeRecord::Cipher& cipher) {
  return cipher.seal(buf, len, keys.sealToHost, kAnswerCounter | count);
}

std::optional<std::size_t> openAnswer(std::span<uint8_t> record, const char* kind, uint64_t count, const Keys& keys,
                                      NodeRecord::Cipher& cipher) {
  const auto names = NodeRecord::namesOf(record);
  // The kind and counter travel in clear, so an answer to another request is dropped before any
  // cryptographic work. The namesOf check comes first, as it guarantees the four bytes memcmp
  // reads.
  if (!names || std::memcmp(record.data(), kind, 4) != 0 || names->counter != (kAnswerCounter | count))
    return std::nullopt;
  return cipher.open(record, keys.sealToHost);
}

std::string statusAnswer(std::string_view line, uint64_t count, const Keys& keys) {
  return sealedText("STAR", line, count, keys);
}

// An empty line comes back as an empty string, distinct from none, which means the reply was not
// the status answer to this count.
std::optional<std::string> openStatusAnswer(std::span<const uint8_t> reply, uint64_t count, const Keys& keys) {
  return openedText("STAR", reply, count, keys);
}

std::string mapAnswer(std::string_view json, uint64_t count, const Keys& keys) {
  return sealedText("IFR3", json, count, keys);
}

std::optional<std::string> openMapAnswer(std::span<const uint8_t> reply, uint64_t count, const Keys& keys) {
  return openedText("IFR3", reply, count, keys);
}

// The plain reply is written at the front of out and sealed where it lies, so out needs room for
// the trailer too. Returns 0 if out is too small or the seal fails.
std::size_t writeTimr(std::span<uint8_t> out, uint64_t t0, uint64_t recvUs, uint64_t sendUs, uint64_t playoutUs,
                      uint64_t count, const Keys& keys, NodeRecord::Cipher& cipher) {
  if (out.size() < kTimrBytes) return 0;
  const NodeWire::TimeReply reply{t0, recvUs, sendUs, playoutUs};
  const std::size_t len = NodeWire::writeTimr(out, reply, nullptr);
  return sealAnswer(out, len, count, keys, cipher);
}

NodeWire::ReplyVerdict acceptTimeReply(std::span<uint8_t> bytes, uint64_t t0, uint64_t count, const Keys& keys,
                                       NodeRecord::Cipher& cipher, NodeWire::TimeReply* reply) {
  // A plain-sized reply is never accepted here: a well-formed one is reported as unsigned and its
  // times are not handed out, as the reply pointer is not passed on.
  if (bytes.size() == kTimrPlainBytes)
    return NodeWire::acceptTimeReply(bytes, t0, nullptr, nullptr) == NodeWire::ReplyVerdict::accepted
               ? NodeWire::ReplyVerdict::unsignedOnKeyedStream
               : NodeWire::ReplyVerdict::ignored;
  if (bytes.size() != kTimrBytes) return NodeWire::ReplyVerdict::ignored;
  // Deciphers in place, so bytes holds the plain datagram afterwards.
  const auto len = openAnswer(bytes, "TIMR", count, keys, cipher);
  if (!len) return NodeWire::ReplyVerdict::ignored;
  return NodeWire::acceptTimeReply(bytes.first(*len), t0, nullptr, reply);
}

NodeWire::ReplyVerdict acceptTimeReply(std::span<uint8_t> bytes, uint64_t t0, uint64_t count, const Keys& keys,
                                       NodeWire::TimeReply* reply) {
  return acceptTimeReply(bytes, t0, count, keys, threadCipher(), reply);
}

// ---- ReplayWindow ----

bool ReplayWindow::fresh(uint64_t count) const {
  if (count == 0) return false;
  if (count > newest_) return true;
  // count is at most newest_ here, so the subtraction cannot wrap. Anything this far behind is
  // refused, because its bit is no longer kept.
  if (newest_ - count >= kWindowBits) return false;
  // The words form a ring: count 130 falls in word 130 / 64 = 2, modulo kWords, at bit 130 % 64 =
  // 2.
  const std::size_t word = std::size_t(count / 64) % kWords;
  return !(bits_[word] & (uint64_t(1) << (count % 64)));
}

bool ReplayWindow::take(uint64_t count) {
  if (!fresh(count)) return false;
  if (count > newest_) {
    // Clear the words the window moves over (at most all of them), then the new newest's bit.
    const uint64_t fromWord = newest_ / 64, toWord = count / 64;
    // Reused words still hold bits from an earlier lap, which would make new counts look taken.
    // Going from 60 to 130 clears words 1 and 2 and keeps word 0; a move within one word clears
    // nothing.
    const uint64_t steps = std::min<uint64_t>(toWord - fromWord, kWords);
    for (uint64_t i = 1; i <= steps; ++i) bits_[std::size_t((fromWord + i) % kWords)] = 0;
    newest_ = count;
  }
  // Reached also by a late count inside the window, which sets its bit without moving newest_.
  bits_[std::size_t(count / 64) % kWords] |= uint64_t(1) << (count % 64);
  return true;
}

}  // namespace NodeSession
