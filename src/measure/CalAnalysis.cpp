/*
 * Turns chirp recordings into arrival times and removes the phone microphone's own delay from
 * them. parseWAV16 makes samples out of uploaded bytes; the three searches then correlate a
 * recording with the chirp and share one SNR floor. coarseShift measures a displacement in frames,
 * the same kind of quantity that wiredArrivals adds to every slot's emission frame. phoneOffset
 * compares two sets of arrivals by uid, and an offset it accepts has the sign seatArrivals expects
 * to subtract. Nothing is kept between calls.
 */
#include "measure/CalAnalysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "measure/MeasureDSP.hpp"
#include "platform/Text.hpp"
#include "platform/dsp/HarnessBiquad.hpp"

namespace CalAnalysis {

namespace {

// A chirp counts as heard at this SNR or more (a NaN SNR is unheard).
constexpr double kMinSNR = 8;

// Built from single bytes, so neither host byte order nor alignment matters. Each byte is widened
// before its shift, because a high byte shifted by 24 as a signed int could reach the sign bit.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

std::optional<double> median(std::vector<double> values) {
  // NaN has no place in an ordering, so it must go before std::sort, whose comparison would
  // otherwise be invalid.
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return !std::isfinite(v); }),
               values.end());
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  return MeasureDSP::trueMedian(values);
}

OffsetVerdict phoneOffset(const std::map<std::string, double>& phone,
                          const std::map<std::string, double>& mac) {
  std::vector<double> diffs;
  for (const auto& [uid, ms] : phone) {  // std::map: ascending uid order
    auto it = mac.find(uid);
    // Phone minus computer: a positive value means the phone reads late. Speakers heard by only
    // one of the two are ignored.
    if (it != mac.end()) diffs.push_back(ms - it->second);
  }
  OffsetVerdict v;
  if (diffs.empty()) {
    v.refusal = "No speaker was heard by both the phone and the computer — keep the phone next to the "
                "computer and try again.";
    return v;
  }
  const auto [lo, hi] = std::minmax_element(diffs.begin(), diffs.end());
  // One common speaker gives a spread of 0 and passes. Differences of 105, 112 and 108 ms spread
  // over 7 and yield an offset of 108.
  const double spread = *hi - *lo;
  if (spread > 20) {
    v.refusal = Text::format("The phone and the computer disagreed by %.0f ms between speakers — put the "
                             "phone right next to the computer and try again.",
                             spread);
    return v;
  }
  const double med = *median(diffs);
  if (std::fabs(med) > 1000) {
    v.refusal = Text::format("The phone's microphone seemed %.0f ms off, which can't be right — try again.", med);
    return v;
  }
  v.offsetMs = med;
  return v;
}

std::map<std::string, double> seatArrivals(const std::map<std::string, double>& raw, double offsetMs) {
  std::map<std::string, double> out;
  for (const auto& [uid, ms] : raw) out[uid] = ms - offsetMs;
  return out;
}

std::optional<WAV> parseWAV16(const uint8_t* bytes, std::size_t size) {
  if (!bytes || size < 44 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return std::nullopt;
  bool haveFmt = false;
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  // Chunks start after the 12 bytes of "RIFF", the file size and "WAVE".
  uint64_t pos = 12;
  uint64_t dataStart = 0, dataSize = 0;
  bool haveData = false;
  while (true) {
    // pos is 64-bit while chunk sizes are 32-bit, so a huge size cannot wrap it back into the
    // buffer. Each pass moves on by at least 8 bytes, so the walk ends.
    if (pos + 8 > size) return std::nullopt;  // a chunk header past the end
    const uint8_t* h = bytes + pos;
    const uint64_t chunkSize = le32(h + 4);
    const uint64_t body = pos + 8;
    if (std::memcmp(h, "fmt ", 4) == 0) {
      // The format fields are the chunk's first 16 bytes: a shorter chunk does not hold them.
      if (chunkSize < 16 || body + 16 > size) return std::nullopt;
      tag = le16(bytes + body);
      channels = le16(bytes + body + 2);
      rate = le32(bytes + body + 4);
      bits = le16(bytes + body + 14);
      haveFmt = true;
    } else if (std::memcmp(h, "data", 4) == 0) {
      dataStart = body;
      dataSize = chunkSize;
      haveData = true;
      // The walk stops at the data chunk, so a "fmt " chunk has to come before it or the file is
      // refused.
      break;
    }
    // Chunks are padded to an even length: a size of 5 moves on by 6 bytes.
    pos = body + chunkSize + (chunkSize & 1u);
  }
  if (!haveFmt || !haveData) return std::nullopt;
  if ((tag != 1 && tag != 0xFFFE) || bits != 16 || channels < 1 || channels > 8 || rate < 8000 || rate > 192000)
    return std::nullopt;
  const uint64_t remaining = dataStart <= size ? size - dataStart : 0;
  const uint64_t dataBytes = (dataSize == 0 || dataSize > remaining) ? remaining : dataSize;
  const uint64_t frameBytes = 2ull * channels;
  // The division drops an incomplete last frame: 20 bytes of 4-channel audio, at 8 bytes a frame,
  // give 2 frames.
  const uint64_t frames = dataBytes / frameBytes;
  WAV wav;
  wav.rate = static_cast<int>(rate);
  wav.samples.resize(static_cast<std::size_t>(frames));
  for (uint64_t f = 0; f < frames; ++f) {
    // Reads the first sample of each frame, which is the first channel. Dividing by 32768 maps
    // -32768 to exactly -1 and keeps the top just under 1.
    const auto v = static_cast<int16_t>(le16(bytes + dataStart + f * frameBytes));
    wav.samples[static_cast<std::size_t>(f)] = static_cast<float>(v) / 32768.0f;
  }
  return wav;
}

WiredResult wiredArrivals(const std::vector<float>& recording, double fs,
                          const std::vector<float>& chirp, const std::vector<Slot>& slots,
                          int64_t shift, double preSlackSec) {
  WiredResult result;
  const auto len = static_cast<int64_t>(chirp.size());
  const auto pre = static_cast<int64_t>(fs * preSlackSec);
  const auto post = static_cast<int64_t>(0.7 * fs);
  for (const Slot& slot : slots) {
    // g is where this chirp would start with no travel time. The search opens preSlackSec earlier
    // and runs 0.7 s past the chirp's length.
    const int64_t g = shift + slot.emit;
    auto pk = MeasureDSP::xcorrPeak(recording, g - pre, g + len + post, chirp);
    // Keep the negated form: `snr < kMinSNR` is false for NaN and would let it through.
    if (!pk || !(pk->snr >= kMinSNR)) {
      // One missing chirp voids the run, so a caller never gets a partial list together with an
      // unheard uid.
      result.arrivals.clear();
      result.unheard = slot.uid;
      return result;
    }
    Arrival a;
    a.uid = slot.uid;
    a.ms = static_cast<double>(pk->idx - g) / fs * 1000.0;
    a.snr = pk->snr;
    a.idx = pk->idx;
    a.rms = pk->rms;
    // The weighting filter is made for 48 kHz, so other rates keep the correlator's rms. The small
    // constant added below keeps the level above zero even for silence.
    if (fs == 48000) {
      const auto from = static_cast<std::size_t>(pk->idx);
      // The chirp may run past the end of the recording; only samples that exist are measured.
      const std::size_t count = std::min(chirp.size(), recording.size() - from);
      const std::vector<float> k = Harness::kWeighted48k(recording.data() + from, count);
      double sum = 0;
      for (float v : k) sum += static_cast<double>(v) * v;
      a.rms = (count > 0 ? std::sqrt(sum / static_cast<double>(count)) : 0.0) + 1e-12;
    }
    result.arrivals.push_back(a);
  }
  return result;
}

std::optional<NodeArrival> nodeArrival(const std::vector<float>& recording, double fs,
                                       const std::vector<float>& chirp, int64_t emit) {
  const int64_t from = std::max<int64_t>(0, emit + static_cast<int64_t>(0.06 * fs));
  // The chirp's length is added so that one starting as late as 1.6 s can still lie wholly inside
  // the window, as far as the recording reaches.
  const int64_t to = std::min<int64_t>(emit + static_cast<int64_t>(chirp.size()) + static_cast<int64_t>(1.6 * fs),
                                       static_cast<int64_t>(recording.size()));
  auto pk = MeasureDSP::xcorrPeak(recording, from, to, chirp);
  if (!pk || !(pk->snr >= kMinSNR)) return std::nullopt;
  // Time counts from the emission, not from the start of the search window.
  return NodeArrival{static_cast<double>(pk->idx - emit) / fs * 1000.0, pk->snr};
}

std::optional<int64_t> coarseShift(const std::vector<float>& recording, double fs,
                                   const std::vector<float>& chirp, int64_t expectedIdx) {
  auto pk = MeasureDSP::xcorrPeak(recording, 0,
                                  expectedIdx + static_cast<int64_t>(chirp.size()) + static_cast<int64_t>(0.4 * fs),
                                  chirp);
  if (!pk || !(pk->snr >= kMinSNR)) return std::nullopt;
  // Positive when the chirp came late: expected at 24000 and found at 24480 gives 480.
  return pk->idx - expectedIdx;
}

}  // namespace CalAnalysis
