/*
 * Runs seven groups of signing checks and folds them into one pass flag and a detail line.
 * signing() decodes the hex constants first, then hands the key, the frame and the tag to small
 * predicates that return bools. A failed group does not stop the later ones, so the detail line
 * carries a verdict for each group. The expected tag and session key are stored constants, not
 * values computed here, so signing and verifying cannot merely agree with each other. Only hook()
 * replaces shared state, and it does so inside a block that ends before its last query.
 */
#include "diagnostics/harness/nodes/HarnessChecksSigning.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/trust/Wire.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using HarnessText::verdict;
using Bytes = std::vector<uint8_t>;

namespace {

// The test key K: the bytes 0x00 … 0x1f.
constexpr char kTestKeyHex[] = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// Frame F: "TWK3", sequence 7, 2 frames, 2 lanes, flags 0x07 (restart, timed, signed), playout
// 1 000 000 123 456 µs, samples 107 520, 10 855 680, 107 776, 10 855 680; little-endian.
constexpr char kFrameHex[] =
    "54574b33" "07000000" "02" "00" "02" "07" "40f2a6d4e8000000"
    "00a40100" "00a5a500" "00a50100" "00a5a500";
// The known answer: the tag of the whole of F under K.
constexpr char kFrameTagHex[] = "e6f9c5da26cccce3";
// The known answer: the session key of K and the nonce 01 … 08.
constexpr char kSessionKeyHex[] = "cd1cc65b9becbdd23f5f07c70c07d10a934bbd5cfd0c057feea9a240bcb1c779";
// The key-file parser's key: lower case, upper case, and the grouped form a key file may hold.
constexpr char kParserKeyLower[] = "00112233445566778899aabbccddeeff";
constexpr char kParserKeyUpper[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kParserKeyGrouped[] = "0x 00112233 44556677 8899aabb ccddeeff\n";
// The top bit is set, so a signed or narrowed read of the origin would not compare equal.
constexpr uint64_t kTimeOrigin = 0xFEEDFACE12345678ull;
// All eight bytes differ, so a swapped byte order changes the nonce built from it.
constexpr uint64_t kNonceWord = 0x0102030405060708ull;

// Well-formed hex text of even length, two digits a byte.
Bytes hexBytes(std::string_view text) { return NetNode::parseKeyHexLoose(text, text.size() / 2).value_or(Bytes()); }

Bytes tagBytes(const NetNodeSign::Tag& t) { return Bytes(t.begin(), t.end()); }

// Sign failure and tamper failure both unset.
bool signVerify(const Bytes& f, const Bytes& t, const NetNodeSign::Key& k) {
  Bytes f2 = f;
  // Flags 0x07 become 0x03 here. The comparison with f below then holds only if sign() sets the
  // signed bit again, and the known tag covers the frame with that bit set.
  f2[11] &= uint8_t(~0x04);
  // Makes room for the eight tag bytes behind the 36 frame bytes; the tag is expected at offsets
  // 36 to 43.
  f2.resize(44, 0);
  NetNodeSign::sign(f2, 36, k);
  const bool signFailure = !(f2.size() == 44 && std::equal(f.begin(), f.end(), f2.begin()) &&
                             std::equal(t.begin(), t.end(), f2.begin() + 36) && NetNodeSign::verify(f2, 44, k));
  // One copy has a single bit changed in a sample byte, the other in the last tag byte.
  // Verification must therefore cover the body and compare the tag to its end.
  Bytes a = f2;
  a[25] ^= 0x01;
  Bytes b = f2;
  b[43] ^= 0x80;
  const NetNodeSign::Key k2(Bytes(32, 0x5a));
  bool tamperFailure = NetNodeSign::verify(a, 44, k) || NetNodeSign::verify(b, 44, k) || NetNodeSign::verify(f2, 44, k2);
  // Eight bytes are only as long as a tag and leave no frame in front of it, so this length must
  // be refused.
  if (!tamperFailure) tamperFailure = NetNodeSign::verify(f2, 8, k);
  return !signFailure && !tamperFailure;
}

// The request is 20 bytes: four letters, the eight-byte origin at offset 4, and at offset 12 a tag
// over the first 12 bytes.
bool timeRequest(const NetNodeSign::Key& k) {
  const auto m = NetNodeSign::tims(kTimeOrigin, k);
  const auto t = NetNodeSign::tag(m, 12, k);
  return m.size() == 20 && std::string_view(reinterpret_cast<const char*>(m.data()), 4) == "TIMS" &&
         TWKN2::getU64(m, 4) == kTimeOrigin && NetNodeSign::verify(m, 20, k) &&
         std::equal(t.begin(), t.end(), m.begin() + 12);
}

bool keyLaw() {
  const std::string lower = kParserKeyLower;
  auto grouped = NetNode::parseKeyHex(kParserKeyGrouped);
  if (!grouped || *grouped != hexBytes(lower)) return false;
  if (!NetNode::parseKeyHex(kParserKeyUpper)) return false;
  // In turn: 30 digits, an odd count of 33, 32 characters ending in two that are not hex, and an
  // empty text.
  for (const std::string& bad : {lower.substr(0, 30), lower + "0", lower.substr(0, 30) + "gg", std::string()}) {
    if (NetNode::parseKeyHex(bad)) return false;
  }
  // Each repeat is one key byte, so 64 repeats meet the longest accepted key exactly and 65 are
  // the first length past it.
  auto repeated = [](int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += "ab";
    return s;
  };
  auto longest = NetNode::parseKeyHex(repeated(64));
  if (!longest || longest->size() != 64) return false;
  return !NetNode::parseKeyHex(repeated(65)) && !NetNode::parseKeyHex(repeated(80));
}

bool statClamp() {
  const std::string l =
      "mode=2 derr_us=-9223372036854775808 fill_ms=99999999999999999999 auth=1 "
      "rej_auth=-9223372036854775808 rej_stale=7 ch=6";
  using P = NetNodeProbe;
  // The smallest 64-bit integer must come back as -1,000,000,000, and the 20-digit fill_ms, which
  // overflows 64 bits, as +1,000,000,000. A missing key and a key with no value both give no
  // result, not zero.
  const auto derr = P::statInt(l, "derr_us");
  const auto auth = P::parseAuth(l);
  return derr == -1'000'000'000 && P::statInt(l, "fill_ms") == 1'000'000'000 && P::statInt(l, " auth") == 1 &&
         P::statInt(l, "ch") == 6 && !P::statInt(l, "nope") && !P::statInt("x=", "x") &&
         P::statInt("derr_us=-59", "derr_us") == -59 && auth.rejAuth == -1'000'000'000 && auth.rejStale == 7 &&
         derr && (*derr < -999 || *derr > 999);
}

bool sessionKeyLaw(const Bytes& nonce) {
  const auto p5 = NetNodeProbe::parseAuth("mode=2 auth=1 rej_auth=0 sig=2 nonce=0102030405060708");
  // An unreadable nonce must take sig down with it: p6 may hold neither, although sig=2 is well
  // formed.
  const auto p6 = NetNodeProbe::parseAuth("mode=2 auth=1 rej_auth=0 sig=2 nonce=zz");
  // Builds the bytes of K by counting, so this known answer does not depend on the hex parser.
  Bytes k3(32);
  for (std::size_t i = 0; i < k3.size(); ++i) k3[i] = uint8_t(i);
  const NetNodeSign::Key session = NetNodeSign::sessionKey(NetNodeSign::Key(k3), nonce);
  const auto sb = session.bytes();
  return p5.sig == 2 && p5.nonce == nonce && !p6.sig && !p6.nonce &&
         NetNode::hexLower(sb) == kSessionKeyHex;
}

// Absent counters read as 0, while an absent auth stays unset. That keeps a line that says nothing
// of authentication (s3) apart from one that says auth=0 (s2).
bool authCounters() {
  const auto s1 = NetNodeProbe::parseAuth("mode=2 ch=8 fmt=s32 dup=1 auth=1 rej_auth=3");
  const auto s2 = NetNodeProbe::parseAuth("mode=2 ch=8 fmt=s32 dup=1 auth=0");
  const auto s3 = NetNodeProbe::parseAuth("mode=2 ch=8 fmt=s32 dup=1");
  const auto s4 = NetNodeProbe::parseAuth("mode=2 auth=1 rej_auth=9 rej_stale=4");
  return s1.auth == true && s1.rejAuth == 3 && s1.rejStale == 0 && s2.auth == false && s2.rejAuth == 0 &&
         !s3.auth && s3.rejAuth == 0 && s4.auth == true && s4.rejAuth == 9 && s4.rejStale == 4;
}

// The watch fires once, on the second rise: 100 is the baseline, 150 the first rise, 200 the
// second, and 300 stays quiet because it has fired. Repeated values neither fire nor undo a rise.
bool refusalWatch() {
  NetNodeSender::RefusalWatch w1;
  bool ok = true;
  // observe() stands left of && because it changes the watch; the other way round, a failure would
  // skip the remaining observations.
  for (int64_t v : {100, 100, 150, 150}) ok = !w1.observe(v) && ok;
  ok = w1.observe(200) && ok;
  ok = !w1.observe(300) && ok;
  ok = w1.fired && ok;
  NetNodeSender::RefusalWatch w2;
  w2.observe(5);
  w2.observe(9);
  // The fall from 9 to 1 starts the count again, so 2 is the first rise and only 3 fires.
  ok = !w2.observe(1) && ok;
  ok = !w2.observe(2) && ok;
  return w2.observe(3) && ok;
}

// The key-table hook: K installed for "net:h31" while the kept table is out, put back before the
// sender registry is asked about a node that never streamed.
bool hook(const Bytes& k) {
  bool keys = false;
  {
    KeyOverrideSeam seam(std::map<std::string, NetNode::KeyBytes>{{"net:h31", k}});
    const auto path = NetNode::keyFilePath("net:h31");
    const std::string tail = "/Quillary/nodes/net:h31.key";
    // Only the end of the path is compared, as its start depends on the machine. The length test
    // must come first, or the subtraction in compare() would wrap.
    keys = NetNode::key("net:h31") == NetNode::KeyState::present(k) &&
           NetNode::key("net:h31-none") == NetNode::KeyState::absent() && path && path->size() >= tail.size() &&
           path->compare(path->size() - tail.size(), tail.size(), tail) == 0;
  }
  const bool isSigned = NetNodeSender::isSigned("net:h31-never-started");
  return keys && !isSigned;
}

}  // namespace

Outcome signing() {
  const Bytes k = hexBytes(kTestKeyHex);
  const NetNodeSign::Key key(k);
  const Bytes f = hexBytes(kFrameHex);
  const Bytes t = hexBytes(kFrameTagHex);
  const Bytes tag = tagBytes(NetNodeSign::tag(f, key));
  // The size is tested before f[11] is read, because hexBytes() yields an empty vector for text it
  // cannot parse.
  const bool cVector = f.size() == 36 && (f[11] & 0x04) && tag == t;
  const bool signedOk = signVerify(f, t, key);
  const bool tims = timeRequest(key);
  const bool keys = keyLaw();
  Bytes nonce(8);
  // Takes the most significant byte first: i = 0 shifts by 56 and gives 0x01, i = 7 shifts by 0
  // and gives 0x08.
  for (int i = 0; i < 8; ++i) nonce[std::size_t(i)] = uint8_t(kNonceWord >> (8 * (7 - i)));
  const bool stat = statClamp() && sessionKeyLaw(nonce) && authCounters();
  const bool watch = refusalWatch();
  const bool hooked = hook(k);
  const bool pass = cVector && signedOk && tims && keys && stat && hooked && watch;
  return {pass,
          "C vector " + verdict(cVector) + " (tag " + NetNode::hexLower(tag) + "), sign/verify " + verdict(signedOk) +
              ", TIMS " + verdict(tims) + ", key law " + verdict(keys) + " (cap 64), STAT auth/clamp " +
              verdict(stat) + ", hook " + verdict(hooked) + ", refusal watch " + verdict(watch),
          {}};
}

}  // namespace HarnessChecks
