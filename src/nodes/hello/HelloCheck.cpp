/*
 * Checks over UDP that the holder of a node's key answers at a given place. The asker sends a
 * random challenge under an HMAC tag; the node verifies it and returns the same challenge under a
 * tag of its own, which the asker verifies in turn. Both datagrams share one layout of magic,
 * challenge and tag. Both tags cover the uid and the place, so the two sides must use identical
 * text for them. The asking loop blocks its caller until an answer fits or the time runs out.
 */
#include "nodes/hello/HelloCheck.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/SecureRandom.hpp"

namespace NetNode::HelloCheck {
namespace {

constexpr char kAskMagic[4] = {'H', 'E', 'L', 'C'};
constexpr char kAnswerMagic[4] = {'H', 'E', 'L', 'R'};
// The labels differ so that the tag of an ask can never pass as the tag of an answer. Each must
// fit the 32 bytes kept for it in tag; the longer one takes 30.
constexpr std::string_view kAskLabel = "quillary hello check 2\n";
constexpr std::string_view kAnswerLabel = "quillary hello check answer 2\n";

// The tag of label + uid + "\n" + place + "\n" + challenge hex, built in a buffer on the stack.
bool tag(const HmacSha256Key& key, std::string_view label, std::string_view uid, std::string_view place,
         std::span<const uint8_t> challenge, HmacSha256Key::Digest& out) {
  // The copies below have no bounds check of their own: these limits keep the text within the
  // buffer, whose last 4 bytes leave room for the two newlines.
  if (uid.size() > kMaxUidBytes || place.size() > kMaxPlaceBytes) return false;
  std::array<char, 32 + kMaxUidBytes + kMaxPlaceBytes + 2 * kChallengeBytes + 4> text{};
  std::size_t n = 0;
  auto put = [&](std::string_view s) {
    std::memcpy(text.data() + n, s.data(), s.size());
    n += s.size();
  };
  put(label);
  put(uid);
  put("\n");
  put(place);
  put("\n");
  static constexpr char kHex[] = "0123456789abcdef";
  // Lower-case digits, high half first: 0xAF becomes "af". The other side must write them alike or
  // its tag differs.
  for (uint8_t b : challenge) {
    text[n++] = kHex[b >> 4];
    text[n++] = kHex[b & 15];
  }
  out = key.mac(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), n));
  return true;
}

// Gathers the differences of all bytes without stopping at the first, so the time taken does not
// tell how much of a tag matched.
bool sameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= uint8_t(a[i] ^ b[i]);
  return diff == 0;
}

void write(const char (&magic)[4], std::span<const uint8_t> challenge, const HmacSha256Key::Digest& mac, Datagram& out) {
  std::memcpy(out.data(), magic, 4);
  std::copy(challenge.begin(), challenge.end(), out.begin() + 4);
  std::copy(mac.begin(), mac.end(), out.begin() + 4 + kChallengeBytes);
}

}  // namespace

// The size is compared first, so a short datagram is not read past its end. This looks at the form
// only; the tag is verified in answer.
bool isAsk(std::span<const uint8_t> bytes) {
  return bytes.size() == kBytes && std::memcmp(bytes.data(), kAskMagic, 4) == 0;
}

bool ask(const HmacSha256Key& key, std::string_view uid, std::string_view place, const Challenge& challenge,
         Datagram& out) {
  HmacSha256Key::Digest mac;
  if (!tag(key, kAskLabel, uid, place, challenge, mac)) return false;
  write(kAskMagic, challenge, mac, out);
  return true;
}

// out is written only once the ask's own tag has proved right, so a datagram made without the key,
// or for another uid or place, gets no answer.
bool answer(const HmacSha256Key& key, std::string_view uid, std::string_view place, std::span<const uint8_t> bytes,
            Datagram& out) {
  if (!isAsk(bytes)) return false;
  const auto challenge = bytes.subspan(4, kChallengeBytes);
  HmacSha256Key::Digest mac;
  if (!tag(key, kAskLabel, uid, place, challenge, mac) || !sameBytes(mac, bytes.subspan(4 + kChallengeBytes)))
    return false;
  if (!tag(key, kAnswerLabel, uid, place, challenge, mac)) return false;
  write(kAnswerMagic, challenge, mac, out);
  return true;
}

// The challenge has to match as well as the tag, which ties the answer to one particular ask and
// rules out a replay of an earlier one.
bool answered(const HmacSha256Key& key, std::string_view uid, std::string_view place, const Challenge& challenge,
              std::span<const uint8_t> bytes) {
  if (bytes.size() != kBytes || std::memcmp(bytes.data(), kAnswerMagic, 4) != 0) return false;
  if (!sameBytes(challenge, bytes.subspan(4, kChallengeBytes))) return false;
  HmacSha256Key::Digest mac;
  return tag(key, kAnswerLabel, uid, place, challenge, mac) && sameBytes(mac, bytes.subspan(4 + kChallengeBytes));
}

bool confirm(std::span<const uint8_t> key, std::string_view uid, const UdpAddress& to, double seconds) {
  const HmacSha256Key hmac(key);
  const std::string place = to.toString();
  auto socket = UdpSocket::open();
  if (!socket) return false;
  // A fresh challenge for every check sent (the node answers each once); an answer to any of
  // them is the node's.
  std::array<Challenge, 16> sent{};
  // Counts all asks, beyond 16 too; the remainder picks the slot, so the 17th replaces the oldest
  // challenge.
  std::size_t sentCount = 0;
  using Clock = std::chrono::steady_clock;
  const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  // Asked again after 0.1 s, then after twice as long each time, up to 1 s apart.
  double waitSeconds = 0.1;
  while (Clock::now() < limit) {
    Challenge challenge{};
    Datagram check{};
    if (!SecureRandom::fill(challenge.data(), challenge.size()) || !ask(hmac, uid, place, challenge, check)) return false;
    sent[sentCount % sent.size()] = challenge;
    sentCount += 1;
    // The result is not looked at: a failed send is treated like a lost datagram, and the next
    // round asks again. In 3 seconds about six asks go out, near 0, 0.1, 0.3, 0.7, 1.5 and 2.5 s.
    socket->sendTo(to, check);
    const auto until = std::min(limit, Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(waitSeconds)));
    waitSeconds = std::min(1.0, 2 * waitSeconds);
    for (auto now = Clock::now(); now < until; now = Clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - now).count();
      // With under a microsecond left the count rounds down to 0; the floor of 1 ms avoids setting
      // a zero timeout, at the price of overrunning the round slightly.
      if (!socket->setReceiveTimeout(std::max<int64_t>(1000, left))) return false;
      std::array<uint8_t, 128> buf{};
      UdpAddress from;
      const auto n = socket->receive(buf, &from);
      // A timeout or a datagram from another address does not end the round; the loop listens on
      // for the time left.
      if (!n || !(from == to)) continue;
      // Only slots already filled are compared, so the zeroed ones do not count as challenges
      // sent. Trying older ones too lets a slow answer to an earlier ask succeed.
      for (std::size_t i = 0; i < std::min(sentCount, sent.size()); ++i)
        if (answered(hmac, uid, place, sent[i], std::span<const uint8_t>(buf.data(), *n))) return true;
    }
  }
  return false;
}

}  // namespace NetNode::HelloCheck
