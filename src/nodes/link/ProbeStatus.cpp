/*
 * Turns a node's one-line "key=value" status reply into telemetry. replyLine first bounds and
 * validates the datagram's text, then fold reads the fields and compares the node's running totals
 * with those of the reply before. That history lives in two places: Counters holds the last raw
 * totals and the sticky mode and pipeline delay, while the previous telemetry holds the hole, stop
 * and nonce history. Both must therefore belong to the same node, and replies must be folded in
 * order, one at a time. The hole count, hole length and held time are what foldHoles later learns
 * a link's stalls from.
 */
#include "nodes/link/ProbeStatus.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "nodes/trust/Keys.hpp"

namespace NetNodeStatus {

namespace {

// Plain ASCII comparisons, so the bytes of a multi-byte character are neither space nor digit in
// any locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The text right after the first "key=", or none.
std::optional<std::string_view> after(std::string_view line, std::string_view key) {
  std::string needle(key);
  needle.push_back('=');
  // A plain substring search: a short key also matches the tail of a longer one. Callers put a
  // space before the key where that matters, as " auth" does to pass over "rej_auth=".
  auto at = line.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  return line.substr(at + needle.size());
}

// The run of digits and "-" at the start of text.
std::string_view numericRun(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (isDigit(text[n]) || text[n] == '-')) ++n;
  return text.substr(0, n);
}

// A decimal integer with an optional leading "-"; none when the run is anything else or does
// not fit 64 bits.
std::optional<int64_t> parseStatusDecimal(std::string_view run) {
  std::string_view digits = run;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // Refuses a lone "-" and runs with an inner dash such as "1-2", which from_chars would accept in
  // part.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(run.data(), run.data() + run.size(), value);
  if (ec != std::errc() || end != run.data() + run.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<int64_t> statInt(std::string_view line, std::string_view key) {
  auto rest = after(line, key);
  if (!rest) return std::nullopt;
  auto run = numericRun(*rest);
  if (run.empty()) return std::nullopt;
  auto value = parseStatusDecimal(run);
  // A run that did not parse saturates by its sign instead of reading as absent, so a total too
  // large for 64 bits still counts as very large.
  if (!value) return run.front() == '-' ? -kIntLimit : kIntLimit;
  return std::clamp<int64_t>(*value, -kIntLimit, kIntLimit);
}

std::optional<std::string> token(std::string_view line, std::string_view key) {
  auto rest = after(line, key);
  if (!rest) return std::nullopt;
  std::size_t n = 0;
  while (n < rest->size() && !isSpace((*rest)[n])) ++n;
  return std::string(rest->substr(0, n));
}

NetNodeAuthFields parseAuth(std::string_view line) {
  NetNodeAuthFields f;
  if (auto hex = token(line, " nonce")) {
    if (auto bytes = NetNode::parseKeyHexLoose(*hex, 8)) f.nonce = std::move(*bytes);
  }
  f.sig = statInt(line, " sig");
  if (auto a = statInt(line, " auth")) f.auth = *a != 0;
  f.rejAuth = statInt(line, "rej_auth").value_or(0);
  f.rejStale = statInt(line, "rej_stale").value_or(0);
  // A sig of 2 is reported only together with a readable nonce; otherwise it reads as if the node
  // had sent none.
  if (f.sig && *f.sig == 2 && !f.nonce) f.sig.reset();
  return f;
}

NetNodeNegotiated negotiate(std::string_view line) {
  NetNodeNegotiated n;
  std::optional<int64_t> ch;
  // Parsed without statInt's saturation: a missing or unreadable count stays none and takes the
  // default of 6 lanes below.
  if (auto rest = after(line, "ch")) ch = parseStatusDecimal(numericRun(*rest));
  n.wide = line.find("wide=1") != std::string_view::npos;
  // The s16 format overrides wide=1, so a line carrying both is not wide.
  if (auto fmt = token(line, "fmt"); fmt && *fmt == "s16") n.wide = false;
  auto dup = statInt(line, "dup");
  // Duplication stays on unless the node says dup=0; a line without the key leaves it on.
  n.dup = !(dup && *dup == 0);
  // Counts of 1 to 5 are kept and everything else becomes 6: ch=2 gives 2, while ch=0 and ch=8
  // both give 6.
  n.lanes = (ch && *ch >= 1 && *ch <= 5) ? int(*ch) : 6;
  return n;
}

std::optional<int64_t> deliveryHoleMs(int64_t skipDelta) {
  if (skipDelta < kHoleFrames) return std::nullopt;
  // Counts 48 frames to the millisecond, so a skip of 4800 frames is a hole of 100 ms.
  return int64_t(std::llround(double(skipDelta) / 48.0));
}

// One call adds at most one hole, however long the skip; a skip below kHoleFrames leaves the last
// hole's details untouched.
void foldHole(NetNodeTelemetry& t, int64_t skipDelta, int64_t underrunDelta, NetNodeDate at) {
  auto ms = deliveryHoleMs(skipDelta);
  if (!ms) return;
  t.deliveryHoles += 1;
  t.lastHoleMs = *ms;
  t.lastHoleUnderruns = std::max<int64_t>(0, underrunDelta);
  t.lastHoleAt = at;
}

std::optional<std::string> replyLine(std::span<const uint8_t> datagram) {
  // Cut before the check, so only the bytes that are kept get validated and copied.
  const std::size_t n = std::min(datagram.size(), kMaxReplyBytes);
  if (n == 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(datagram.data()), n);
  if (!isValidUTF8(text)) return std::nullopt;
  return text;
}

bool isValidUTF8(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The whole sequence must fit, or the loop below would read past the end of the text.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += len;
  }
  return true;
}

std::optional<double> lossPercent(const NetNodeTelemetry& t) {
  // Packets expected are those missed plus those received: 3 gaps beside 297 received is 1
  // percent. Too few packets give no figure rather than a jumpy one.
  const int64_t expected = t.recentGaps + t.recentReceived;
  if (expected < kLossLeastPackets) return std::nullopt;
  return 100.0 * double(t.recentGaps) / double(expected);
}

NetNodeTelemetry fold(const NetNodeTelemetry& previous, Counters& counters, std::string_view line,
                      NetNodeDate now) {
  // The mode is sticky: a line without the key keeps the last one, and a value not starting with
  // "2" means 1.
  if (auto rest = after(line, "mode")) counters.mode = (!rest->empty() && rest->front() == '2') ? 2 : 1;

  NetNodeTelemetry t;
  t.derrUs = statInt(line, "derr_us").value_or(0);
  t.fillMs = statInt(line, "fill_ms").value_or(0);
  t.mode = counters.mode;
  t.wide = line.find("wide=1") != std::string_view::npos;
  t.advertisedChannels = statInt(line, "ch");
  t.advertisedFormat = token(line, "fmt");
  if (auto dup = statInt(line, "dup")) t.advertisedDup = *dup != 0;
  auto auth = parseAuth(line);
  t.auth = auth.auth;
  t.rejAuth = auth.rejAuth;
  t.rejStale = auth.rejStale;
  t.sig = auth.sig;
  t.nonce = std::move(auth.nonce);

  t.nonceEra = previous.nonceEra;
  // The first nonce raises the era too, since it differs from none; a repeated nonce leaves it
  // alone.
  if (t.nonce && t.nonce != previous.nonce) t.nonceEra += 1;

  const int64_t drops = statInt(line, "drops").value_or(0);
  const int64_t underruns = statInt(line, "underruns").value_or(0);
  t.servoSkips = drops;
  // The hole history is carried over before foldHole runs, which then adds to it; copying it
  // afterwards would wipe out the new hole.
  t.deliveryHoles = previous.deliveryHoles;
  t.lastHoleMs = previous.lastHoleMs;
  t.lastHoleUnderruns = previous.lastHoleUnderruns;
  t.lastHoleAt = previous.lastHoleAt;
  // A negative total means there is no earlier reply to compare with. The first reply only sets
  // the baseline, so skips from before it do not become a hole.
  if (counters.prevSkips >= 0) {
    // A total that fell, as after a restart, counts as no skip: 900 followed by 10 gives 0, not a
    // hole.
    const int64_t skipDelta = std::max<int64_t>(0, drops - counters.prevSkips);
    const int64_t underrunDelta = std::max<int64_t>(0, underruns - counters.prevUnderruns);
    t.recentServoSkips = skipDelta;
    t.recentUnderruns = underrunDelta;
    foldHole(t, skipDelta, underrunDelta, now);
  }
  counters.prevSkips = drops;
  counters.prevUnderruns = underruns;
  // Left as none when the node does not send it, which makes stallFromMiss estimate the stall from
  // the margin instead.
  if (auto held = statInt(line, "held_ms")) t.heldMs = std::max<int64_t>(0, *held);
  t.stops = std::max<int64_t>(0, statInt(line, "stops").value_or(0));
  t.lastStopMs = std::max<int64_t>(0, statInt(line, "stopped_ms").value_or(0));
  t.lastHoleStopped = previous.lastHoleStopped;
  // A node that started again counts its stops from none.
  t.stopsAtLastHole = t.stops < previous.stops ? 0 : previous.stopsAtLastHole;
  // A hole is put down to a stop only if the stop count rose since the last hole. With 3 stops at
  // that hole, a new one at 4 is marked and one still at 3 is not.
  if (t.deliveryHoles > previous.deliveryHoles) {
    t.lastHoleStopped = t.stops > t.stopsAtLastHole;
    t.stopsAtLastHole = t.stops;
  }

  // A node that started again counts from none: its rise is what it counted since.
  const int64_t gaps = std::max<int64_t>(0, statInt(line, " gaps").value_or(0));
  const int64_t received = std::max<int64_t>(0, statInt(line, " rx").value_or(0));
  if (counters.prevGaps >= 0) {
    // Unlike the skips above, a fallen total is taken whole: 500 followed by 3 gives 3 recent
    // gaps.
    t.recentGaps = gaps >= counters.prevGaps ? gaps - counters.prevGaps : gaps;
    t.recentReceived = received >= counters.prevReceived ? received - counters.prevReceived : received;
  }
  counters.prevGaps = gaps;
  counters.prevReceived = received;

  const int64_t healed = statInt(line, "healed").value_or(0);
  const int64_t concealed = statInt(line, "concealed").value_or(0);
  const int64_t slams = statInt(line, "slams").value_or(0);
  if (counters.prevHealed >= 0) {
    const int64_t dHealed = healed - counters.prevHealed;
    t.recentHealedFrames = std::max<int64_t>(0, dHealed);
    // Concealed frames that were not healed: concealed rising by 60 while healed rises by 50
    // leaves 10.
    t.recentUnhealedFrames = std::max<int64_t>(0, (concealed - counters.prevConcealed) - dHealed);
    t.recentSlams = std::max<int64_t>(0, slams - counters.prevSlams);
  }
  counters.prevHealed = healed;
  counters.prevConcealed = concealed;
  counters.prevSlams = slams;

  if (auto rest = after(line, "pipe_ms")) {
    std::size_t n = 0;
    while (n < rest->size() && isDigit((*rest)[n])) ++n;
    // Only leading digits are read, so "12.7" gives 12. The stored delay moves only when a reading
    // differs from it by more than kPipeJitterMs, which keeps small wobbles from shifting the
    // margin's room; a slow drift still gets through, because the comparison is with the stored
    // value and not the last reading.
    if (n > 0) {
      double ms = 0;
      auto [end, ec] = std::from_chars(rest->data(), rest->data() + n, ms);
      if (ec == std::errc() && std::isfinite(ms) &&
          (!counters.pipeMs || std::fabs(*counters.pipeMs - ms) > kPipeJitterMs))
        counters.pipeMs = ms;
    }
  }
  return t;
}

}  // namespace NetNodeStatus
