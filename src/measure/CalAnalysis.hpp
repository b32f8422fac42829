#pragma once
// CalAnalysis: the calibration run's analysis — chirp arrivals in a recording, the phone
// microphone's offset against the computer's, seat arrivals, and the reader of the WAV files
// phones upload. Stateless functions over arrays in memory; any thread but the real-time ones.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace CalAnalysis {

// One speaker of the chirp programme: its uid and the frame at which its chirp is emitted.
struct Slot {
  std::string uid;
  int64_t emit = 0;
};

// Where a speaker's chirp arrived: ms after its emission, level, SNR and peak frame.
struct Arrival {
  std::string uid;
  double ms = 0;
  double rms = 0;
  double snr = 0;
  int64_t idx = 0;
};

// The median of the finite values (mean of the two middles for an even count); none when empty.
std::optional<double> median(std::vector<double> values);

// A phone run's outcome: a seat run with the stored offset, a refusal with a sentence, or a
// control run. Equal when of the same kind with equal payload.
class RunLaw {
 public:
  enum class Kind { seat, refusal, control };
  static RunLaw seat(double offsetMs) { return RunLaw(Kind::seat, offsetMs, {}); }
  static RunLaw refusal(std::string sentence) { return RunLaw(Kind::refusal, 0, std::move(sentence)); }
  static RunLaw control() { return RunLaw(Kind::control, 0, {}); }

  Kind kind() const { return kind_; }
  double offsetMs() const { return offsetMs_; }
  const std::string& sentence() const { return sentence_; }
  bool operator==(const RunLaw& o) const {
    if (kind_ != o.kind_) return false;
    if (kind_ == Kind::seat) return offsetMs_ == o.offsetMs_;
    if (kind_ == Kind::refusal) return sentence_ == o.sentence_;
    return true;
  }

 private:
  RunLaw(Kind k, double ms, std::string s) : kind_(k), offsetMs_(ms), sentence_(std::move(s)) {}
  Kind kind_;
  double offsetMs_;
  std::string sentence_;
};

// The phone microphone's offset: an accepted offset (ms) or a refusal sentence.
struct OffsetVerdict {
  std::optional<double> offsetMs;
  std::string refusal;
  bool accepted() const { return offsetMs.has_value(); }
};
// From arrivals (uid -> ms) heard by the phone and by the computer beside it.
OffsetVerdict phoneOffset(const std::map<std::string, double>& phone,
                          const std::map<std::string, double>& mac);

// Every arrival minus the phone microphone's offset.
std::map<std::string, double> seatArrivals(const std::map<std::string, double>& raw, double offsetMs);

struct WAV {
  std::vector<float> samples;  // the first channel, -1 ... 1
  int rate = 0;
};
// A 16-bit PCM WAV file (format tag 1 or 0xFFFE, 1 ... 8 channels, 8 ... 192 kHz, in a "fmt "
// chunk of at least 16 bytes); none for anything else. Reads only inside the given bytes: a data size of 0 or past the end means the
// bytes that remain.
std::optional<WAV> parseWAV16(const uint8_t* bytes, std::size_t size);
inline std::optional<WAV> parseWAV16(const std::vector<uint8_t>& bytes) {
  return parseWAV16(bytes.data(), bytes.size());
}

// Arrivals of every slot's chirp in slot order, or the uid of the first slot not heard.
struct WiredResult {
  std::vector<Arrival> arrivals;
  std::optional<std::string> unheard;
};
WiredResult wiredArrivals(const std::vector<float>& recording, double fs,
                          const std::vector<float>& chirp, const std::vector<Slot>& slots,
                          int64_t shift, double preSlackSec);

struct NodeArrival {
  double ms = 0;
  double snr = 0;
};
// A network node's chirp emitted at `emit`: searched from 60 ms to 1.6 s after it.
std::optional<NodeArrival> nodeArrival(const std::vector<float>& recording, double fs,
                                       const std::vector<float>& chirp, int64_t emit);

// How far (frames) the recording's first chirp lies from where it was expected.
std::optional<int64_t> coarseShift(const std::vector<float>& recording, double fs,
                                   const std::vector<float>& chirp, int64_t expectedIdx);

}  // namespace CalAnalysis
