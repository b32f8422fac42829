/*
 * Checks phone microphone calibration, first with small hand-computed cases and then on synthetic
 * recordings. phoneCalibration collects labels from the case groups, builds a host and a phone
 * recording from one noise source, and gives both to analyse. There the host arrivals come first,
 * because the phone's control run is measured against them. The offset from that control run then
 * corrects the seat run on the same phone recording. Failures are gathered along the way, so later
 * stages still run after an earlier one fails.
 */
#include "diagnostics/harness/app/HarnessChecksPhoneCal.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "measure/CalAnalysis.hpp"
#include "measure/MeasureDSP.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "store/rules/AppStoreRules.hpp"
#include "store/rules/PhoneCalChecks.hpp"

namespace HarnessPhoneCal {

using Labels = std::vector<std::string>;
using MsMap = std::map<std::string, double>;

namespace {

// Bound for arrivals measured from audio: 0.05 ms is 2.4 frames at 48 kHz.
constexpr double kTolerance = 0.05;  // ms
// Bound for results of plain arithmetic, where only floating-point rounding may differ.
constexpr double kExact = 1e-9;
constexpr double kNodeMs = 150;
// Serves twice: as the offset the control run has to find, and as the seat run's offset when the
// control run yields none. It equals kPhoneFrame0 minus kPhoneLead, 3,024 frames, so these must
// change together.
constexpr double kControlFallbackMs = 63;

// The three wired speakers in emission order.
const std::vector<CalAnalysis::Slot> kSlots = {{"bar", 14400}, {"jbl", 52800}, {"mbp", 91200}};
// Acoustic arrival times from emission to the microphone (ms), in the order labels report them.
const std::vector<std::pair<std::string, double>> kTruth = {{"bar", 12.0}, {"jbl", 47.5}, {"mbp", 5.25}};

// Writes the low byte first, so 48000 (0xBB80) in four bytes becomes 80 BB 00 00. The range is
// checked before anything is appended, so a refused value leaves out unchanged.
void le(std::vector<uint8_t>& out, int64_t value, int bytes) {
  const int64_t limit = bytes == 2 ? 0xFFFF : 0xFFFFFFFFLL;
  if (value < 0 || value > limit) {
    throw std::invalid_argument("wav field value " + std::to_string(value) + " does not fit " +
                                std::to_string(bytes) + " bytes");
  }
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t((value >> (8 * i)) & 0xFF));
}
void le32(std::vector<uint8_t>& out, int64_t value) { le(out, value, 4); }
void le16(std::vector<uint8_t>& out, int64_t value) { le(out, value, 2); }
void ascii(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Adds the chirp × gain at start, dropping what falls outside the recording.
void addChirp(std::vector<float>& rec, const std::vector<float>& chirp, float gain, int64_t start) {
  for (std::size_t i = 0; i < chirp.size(); ++i) {
    const int64_t at = start + int64_t(i);
    if (at >= 0 && at < int64_t(rec.size())) rec[std::size_t(at)] += chirp[i] * gain;
  }
}

// Rounds to the nearest frame. The arrival times used here fall on whole frames (47.5 ms is 2,280
// and 5.25 ms is 252), so rounding adds no error to the expected values.
int64_t framesOf(double ms) { return std::llround(kRate * ms / 1000); }

double valueOr(const MsMap& map, const std::string& key, double missing) {
  auto it = map.find(key);
  return it == map.end() ? missing : it->second;
}

// Written as a negated comparison so that NaN counts as off; a plain "greater than" would let NaN
// pass.
bool off(double value, double wanted, double bound) { return !(std::fabs(value - wanted) <= bound); }

// ["a": 16.95, "b": 36.95], or [:] when empty.
std::string dict(const MsMap& map) {
  if (map.empty()) return "[:]";
  std::string out = "[";
  for (const auto& [key, value] : map) {
    if (out.size() > 1) out += ", ";
    out += HarnessText::quoted(key) + ": " + HarnessText::decimal(value);
  }
  return out + "]";
}

// An even count averages the two middle values, (2 + 3) / 2 = 2.5. A NaN is left out rather than
// sorted in, so {NaN, 5} gives 5, and an empty list gives no value.
void medianCases(Labels& fail) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (CalAnalysis::median({3, 1, 2}) != std::optional<double>(2)) fail.push_back("median odd");
  if (CalAnalysis::median({4, 1, 3, 2}) != std::optional<double>(2.5)) fail.push_back("median even");
  if (CalAnalysis::median({})) fail.push_back("median empty");
  if (CalAnalysis::median({nan, 5}) != std::optional<double>(5)) fail.push_back("median NaN");
}

// A true first argument gives a control run whether or not an offset is known. With false, a known
// offset gives a seat run that carries it, and no offset gives the refusal with exactly this
// sentence.
void runLawCases(Labels& fail) {
  using CalAnalysis::RunLaw;
  const RunLaw refusal = RunLaw::refusal(
      "Put the phone next to the computer for this one \u2014 the first run from a phone measures its microphone's "
      "delay against the computer's.");
  if (!(PhoneCalChecks::runLaw(false, std::nullopt) == refusal)) fail.push_back("no offset not refused");
  if (!(PhoneCalChecks::runLaw(true, std::nullopt) == RunLaw::control())) fail.push_back("control");
  if (!(PhoneCalChecks::runLaw(false, 41.5) == RunLaw::seat(41.5))) fail.push_back("seat");
  if (!(PhoneCalChecks::runLaw(true, 41.5) == RunLaw::control())) fail.push_back("re-control");
}

void offsetLawCases(Labels& fail) {
  // The differences phone minus host are 63.2, 63, 63.1 and 63, so the median is (63 + 63.1) / 2 =
  // 63.05. Speaker x is known to the phone alone and must not take part.
  const MsMap mac = {{"a", 10}, {"b", 52}, {"c", 3}, {"n", 160}};
  const MsMap p1 = {{"a", 73.2}, {"b", 115}, {"c", 66.1}, {"n", 223}, {"x", 9}};
  const auto v1 = CalAnalysis::phoneOffset(p1, mac);
  if (!v1.accepted()) {
    fail.push_back("offset refused");
  } else if (off(*v1.offsetMs, 63.05, kExact)) {
    fail.push_back("offset " + HarnessText::decimal(*v1.offsetMs));
  }
  if (CalAnalysis::phoneOffset({{"x", 1}}, mac).accepted()) fail.push_back("no shared speaker passed");
  // The differences are 60 and 88 ms, which lie too far apart to describe one delay.
  if (CalAnalysis::phoneOffset({{"a", 70}, {"b", 140}}, {{"a", 10}, {"b", 52}}).accepted()) {
    fail.push_back("28 ms spread passed");
  }
  // A single difference of 1,490 ms has no spread, so only a bound on the offset itself can refuse
  // it.
  if (CalAnalysis::phoneOffset({{"a", 1500}}, {{"a", 10}}).accepted()) fail.push_back("absurd offset passed");
}

void seatCase(Labels& fail) {
  const MsMap seat = CalAnalysis::seatArrivals({{"a", 80}, {"b", 100}}, 63.05);
  // 80 − 63.05 = 16.95 and 100 − 63.05 = 36.95. A missing speaker reads as NaN, which off()
  // reports.
  if (off(valueOr(seat, "a", NAN), 16.95, kExact) || off(valueOr(seat, "b", NAN), 36.95, kExact)) {
    fail.push_back("seat subtraction " + dict(seat));
  }
}

// The offset is read back through the store's reader from a private in-memory domain that holds
// only that key; the real settings are never opened.
void keyCase(Labels& fail) {
  auto settings = Settings::inMemory();
  settings->setDouble("cal.phoneOffsetMs.net:s23", 41.5);
  if (AppStoreRules::phoneOffsetMs("net:s23", *settings) != std::optional<double>(41.5)) fail.push_back("key");
}

void wavCases(Labels& fail) {
  // The LIST chunk before the data must be skipped. Samples are divided by 32768, so 16384 gives
  // 0.5, -32768 gives -1 and 32767 stays just below 1.
  if (auto mono = CalAnalysis::parseWAV16(wav({0, 16384, -32768, 32767}, 1, 16, true)); !mono) {
    fail.push_back("wav mono refused");
  } else if (mono->rate != 48000 || mono->samples != std::vector<float>{0.f, 0.5f, -1.f, 0.999969482421875f}) {
    fail.push_back("wav mono " + HarnessText::list(mono->samples));
  }
  if (auto stereo = CalAnalysis::parseWAV16(wav({100, -5, 200, -5}, 2, 16, false)); !stereo) {
    // Four interleaved values make two stereo frames. The second must be 200 / 32768 =
    // 0.006103515625, which is the first channel alone, not a mix with the -5 beside it.
    fail.push_back("wav stereo refused");
  } else if (stereo->samples.size() != 2 || stereo->samples[1] != 0.006103515625f) {
    fail.push_back("wav stereo");
  }
  if (CalAnalysis::parseWAV16(wav({1, 2}, 1, 8, false))) fail.push_back("8-bit accepted");
  const std::string junk = "not a wav at all, not even close......";
  if (CalAnalysis::parseWAV16(std::vector<uint8_t>(junk.begin(), junk.end()))) fail.push_back("junk accepted");
}

}  // namespace

std::vector<uint8_t> wav(const std::vector<int16_t>& samples, int ch, int bits, bool list) {
  const int64_t n = int64_t(samples.size());
  std::vector<uint8_t> out;
  ascii(out, "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the format chunk and 8
  // for the data header make 36. The LIST chunk adds 12, hence 48.
  le32(out, (list ? 48 : 36) + 2 * n);
  ascii(out, "WAVE");
  ascii(out, "fmt ");
  le32(out, 16);
  le16(out, 1);
  le16(out, ch);
  le32(out, 48000);
  // Bytes per second, then bytes per frame: 16-bit stereo gives 192,000 and 4.
  le32(out, 48000LL * ch * bits / 8);
  le16(out, int64_t(ch) * bits / 8);
  le16(out, bits);
  if (list) {
    ascii(out, "LIST");
    le32(out, 4);
    ascii(out, "INFO");
  }
  ascii(out, "data");
  le32(out, 2 * n);
  // The cast keeps the two's complement bits, so -5 becomes 0xFFFB. Passed as a negative number it
  // would make le() throw.
  for (int16_t s : samples) le16(out, uint16_t(s));
  return out;
}

// The unsigned state wraps at 32 bits by design. Dropping the low 8 bits leaves 24, which a float
// holds exactly, and the result lies between about -0.001 and 0.001.
float Noise::next() {
  state_ = state_ * 1664525u + 1013904223u;
  return (float(state_ >> 8) * 0x1p-24f - 0.5f) * 0.002f;
}

std::vector<float> record(Noise& noise, const std::vector<float>& chirp, int64_t frame0At) {
  std::vector<float> rec(std::size_t(frame0At + kProgrammeFrames));
  for (float& s : rec) s = noise.next();
  for (const auto& slot : kSlots) {
    // The search result is dereferenced at once, so every uid in kSlots needs a row in kTruth.
    const double truth = std::find_if(kTruth.begin(), kTruth.end(), [&](auto& t) { return t.first == slot.uid; })->second;
    // With frame0At 0 the bar's chirp starts at 14,400 + 576 = 14,976; in the phone recording it
    // starts at 90,000.
    addChirp(rec, chirp, 0.5f, slot.emit + frame0At + framesOf(truth));
  }
  addChirp(rec, chirp, 0.4f, kNodeEmit + frame0At + framesOf(kNodeMs));
  return rec;
}

Analysis analyse(const std::vector<float>& chirp, const std::vector<float>& mac, const std::vector<float>& phone) {
  Analysis out;
  Labels& fail = out.labels;

  // The host beside the speakers: frame 0 of the programme is frame 0 of its recording.
  MsMap hostMap;
  if (auto wired = CalAnalysis::wiredArrivals(mac, kRate, chirp, kSlots, 0, 0.05); wired.unheard) {
    fail.push_back("mac wired unheard");
  } else {
    for (const auto& a : wired.arrivals) hostMap[a.uid] = a.ms;
  }
  if (auto node = CalAnalysis::nodeArrival(mac, kRate, chirp, kNodeEmit)) {
    // The node joins the wired speakers in the same map, so it counts as a fourth speaker in the
    // offset law.
    hostMap["node"] = node->ms;
  } else {
    fail.push_back("mac node unheard");
  }
  for (const auto& [uid, truth] : kTruth) {
    // An unheard speaker reads as -1, far outside the tolerance, so it gets a label here as well.
    const double got = valueOr(hostMap, uid, -1);
    if (off(got, truth, kTolerance)) {
      fail.push_back("mac " + uid + " " + HarnessText::decimal(got) + " vs " + HarnessText::decimal(truth));
    }
  }
  if (const double got = valueOr(hostMap, "node", -1); off(got, kNodeMs, kTolerance)) {
    fail.push_back("mac node " + HarnessText::decimal(got));
  }

  // The phone's control run beside the host: the coarse shift finds where its recording began.
  double seatOffset = kControlFallbackMs;
  // Finds the earliest chirp the phone should hold if it had no delay: the bar at 14,400 + 72,000
  // + 576 = 86,976. The real one is at 90,000, so the shift should come out near 3,024 frames, or
  // 63 ms.
  int64_t expectedIdx = std::numeric_limits<int64_t>::max();
  for (const auto& slot : kSlots) {
    expectedIdx = std::min(expectedIdx, slot.emit + kPhoneLead + framesOf(valueOr(hostMap, slot.uid, 0)));
  }
  if (auto shift = CalAnalysis::coarseShift(phone, kRate, chirp, expectedIdx); !shift) {
    fail.push_back("coarse unheard");
  } else {
    const int64_t s = *shift;
    const double shiftMs = double(s) / kRate * 1000;
    MsMap control;
    for (const auto& slot : kSlots) {
      // One slot per call, so an unheard speaker drops only itself from the control map. The
      // arrival is measured from the shifted start, so the shift is added back: the bar's 12 ms
      // becomes 75 ms, 63 more than the host heard.
      auto wired = CalAnalysis::wiredArrivals(phone, kRate, chirp, {slot}, s + kPhoneLead, 0.3);
      if (!wired.unheard && !wired.arrivals.empty()) control[wired.arrivals[0].uid] = wired.arrivals[0].ms + shiftMs;
    }
    if (auto node = CalAnalysis::nodeArrival(phone, kRate, chirp, s + kPhoneLead + kNodeEmit)) {
      control["node"] = node->ms + shiftMs;
    }
    // Three wired speakers and the node.
    if (control.size() != 4) fail.push_back("control heard " + std::to_string(control.size()) + "/4");
    if (auto verdict = CalAnalysis::phoneOffset(control, hostMap); !verdict.accepted()) {
      fail.push_back("control refused");
    } else {
      if (off(*verdict.offsetMs, kControlFallbackMs, kTolerance)) {
        fail.push_back(Text::format("control offset %.3f", *verdict.offsetMs));
      }
      // Only an accepted verdict replaces the fallback offset and the reported -1.
      seatOffset = *verdict.offsetMs;
      out.controlOffsetMs = *verdict.offsetMs;
    }
  }

  // The seat run on the same recording, corrected by the offset.
  const double o = seatOffset;
  // At an offset of 63 ms this is 72,000 + 3,024 = 75,024, the frame where the programme starts in
  // the phone recording.
  const int64_t seatShift = kPhoneLead + std::llround(o / 1000 * kRate);
  if (auto wired = CalAnalysis::wiredArrivals(phone, kRate, chirp, kSlots, seatShift, 0.3); wired.unheard) {
    fail.push_back("seat wired unheard");
  } else {
    MsMap raw;
    // The search start already includes the offset, so it is added back before seatArrivals
    // subtracts it. The bar goes 12, 75, 12, which puts the subtraction itself under test.
    for (const auto& a : wired.arrivals) raw[a.uid] = a.ms + o;
    const MsMap seat = CalAnalysis::seatArrivals(raw, o);
    for (const auto& [uid, truth] : kTruth) {
      const double got = valueOr(seat, uid, -1);
      if (off(got, truth, kTolerance)) {
        fail.push_back("seat " + uid + " " + HarnessText::decimal(got) + " vs " + HarnessText::decimal(truth));
      }
    }
  }
  // Here the shifted start alone applies the correction, so the result is compared with 150 ms
  // directly.
  if (auto node = CalAnalysis::nodeArrival(phone, kRate, chirp, seatShift + kNodeEmit); !node) {
    fail.push_back("seat node unheard");
  } else if (off(node->ms, kNodeMs, kTolerance)) {
    fail.push_back("seat node " + HarnessText::decimal(node->ms));
  }

  // Silence holds no arrivals at all.
  const std::vector<float> silence(std::size_t(kProgrammeFrames), 0.f);
  // Guards against a search that reports its best match even when there is nothing to hear.
  if (auto wired = CalAnalysis::wiredArrivals(silence, kRate, chirp, kSlots, 0, 0.05); !wired.unheard) {
    fail.push_back("silence heard");
  }
  return out;
}

}  // namespace HarnessPhoneCal

namespace HarnessChecks {

HarnessSelfTest::Outcome phoneCalibration() {
  using namespace HarnessPhoneCal;
  Labels fail;
  medianCases(fail);
  runLawCases(fail);
  offsetLawCases(fail);
  seatCase(fail);
  keyCase(fail);
  wavCases(fail);

  const std::vector<float> chirp = MeasureDSP::calChirp(kRate);
  // One noise source feeds both recordings in this order: the host takes the first 307,200 samples
  // and the phone the next 382,224. Swapping the calls would change the samples in both.
  Noise noise;
  const std::vector<float> mac = record(noise, chirp, 0);
  const std::vector<float> phone = record(noise, chirp, kPhoneFrame0);
  Analysis analysis = analyse(chirp, mac, phone);
  fail.insert(fail.end(), analysis.labels.begin(), analysis.labels.end());

  if (!fail.empty()) return {false, HarnessText::failures(fail), {}};
  // Only the control offset is filled in from the run. The seat and node figures are fixed text,
  // which holds because a pass means they were met within the tolerance.
  return {true,
          Text::format("median, run law (no offset \u2192 \"Put the phone next to the computer\"), offset = "
                       "median(phone \u2212 host) with a 20 ms spread floor; synthetic programme: host arrivals exact, "
                       "control offset %.2f ms (truth 63), seat arrivals 12.00/47.50/5.25 ms, node 150 ms; WAV reader",
                       analysis.controlOffsetMs),
          {}};
}

}  // namespace HarnessChecks
