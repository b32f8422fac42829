#pragma once
// What the sync benches share (bench/sync/side_by_side.sh and bench/sync/array_in_time.sh): the
// band-limited noise they play, a capture stream on a recording sink's monitor whose channels
// carry the speakers of one graph, the offset search between two recorded channels, and the
// process figures (CPU time, load) they print.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/dsp/Biquad.hpp"
#include "platform/dsp/XorShift.hpp"

namespace SyncBench {

constexpr double kRate = 48000;

// ---- the signal ----

// White noise through two second-order low-pass sections at 8 kHz: a correlation peak a few
// samples wide, so that a parabola through its top three points finds it to a small fraction of
// a sample. 2^22 frames (87 s) long, then repeating; every search stays far inside one period.
class Signal {
 public:
  static constexpr int64_t kLength = int64_t(1) << 22;

  Signal() : table_(std::size_t(kLength)) {
    XorShift noise(0x51DEB51DEull);
    const BiquadCoeffs lp = BiquadDesign::lowPass(kRate, 8000);
    BiquadState s1, s2;
    for (auto& v : table_) v = 0.35f * s2.process(lp, s1.process(lp, noise.bipolar()));
  }
  float operator()(int64_t frame) const { return table_[std::size_t(frame & (kLength - 1))]; }
  // Its level (root mean square over the whole table).
  double rms() const {
    double sum = 0;
    for (float v : table_) sum += double(v) * double(v);
    return std::sqrt(sum / double(table_.size()));
  }

 private:
  std::vector<float> table_;
};

// Sleeps until a host time (ns, the monotonic clock).
void sleepUntil(uint64_t hostNs);

// ---- the recorder: a capture stream on the recording sink's monitor ----

class Recorder {
 public:
  struct Stamp {
    std::size_t frame;  // first frame of a buffer
    uint64_t hostNs;    // its graph cycle's host time
  };

  Recorder(const std::string& sink, int channels) : channels_(channels) {
    loop_ = pw_thread_loop_new("sync-recorder", nullptr);
    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Production", PW_KEY_NODE_NAME, "sync-recorder",
                                             "target.object", sink.c_str(), PW_KEY_STREAM_CAPTURE_SINK, "true",
                                             "stream.dont-remix", "true", nullptr);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "sync-recorder", props, &events_, this);
  }
  ~Recorder() {
    if (loop_) pw_thread_loop_stop(loop_);
    if (stream_) pw_stream_destroy(stream_);
    if (loop_) pw_thread_loop_destroy(loop_);
  }

  bool start(std::string* error) {
    if (!loop_ || !stream_) {
      *error = "could not make the capture stream";
      return false;
    }
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32;
    info.rate = uint32_t(kRate);
    info.channels = channels_;
    for (int c = 0; c < channels_; ++c) info.position[c] = SPA_AUDIO_CHANNEL_AUX0 + uint32_t(c);
    const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
    if (pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                          PW_STREAM_FLAG_RT_PROCESS),
                          params, 1) != 0 ||
        pw_thread_loop_start(loop_) != 0) {
      *error = "could not connect the capture stream";
      return false;
    }
    return true;
  }

  // Starts storing (from the next buffer on) into room for `seconds`, dropping what was stored.
  void arm(double seconds) {
    armed_.store(false);
    while (inCallback_.load()) std::this_thread::yield();
    samples_.assign(std::size_t(seconds * kRate) * channels_, 0.0f);
    stamps_.assign(std::size_t(seconds * kRate / 64) + 16, Stamp{});
    frames_.store(0);
    stampCount_.store(0);
    armed_.store(true);
  }
  void disarm() {
    armed_.store(false);
    while (inCallback_.load()) std::this_thread::yield();
  }
  std::size_t frames() const { return frames_.load(); }
  std::size_t buffersSeen() const { return buffersSeen_.load(); }
  float sample(std::size_t frame, int channel) const { return samples_[frame * channels_ + std::size_t(channel)]; }
  // Where the graph's cycles left time out: (host ns of the later cycle, ms) for every two stored
  // buffers whose cycle times lie at least minMs further apart than the first buffer's frames
  // last. A graph that skips cycles skips them for every stream in it, the recording's included,
  // so what the speakers missed there cannot show in the recording.
  std::vector<std::pair<uint64_t, double>> cycleGaps(double minMs) const {
    std::vector<std::pair<uint64_t, double>> gaps;
    const std::size_t n = stampCount_.load();
    for (std::size_t i = 1; i < n; ++i) {
      const double lastedNs = double(stamps_[i].frame - stamps_[i - 1].frame) * 1e9 / kRate;
      const double ms = (double(stamps_[i].hostNs) - double(stamps_[i - 1].hostNs) - lastedNs) / 1e6;
      if (ms >= minMs) gaps.emplace_back(stamps_[i].hostNs, ms);
    }
    return gaps;
  }
  // The host time of a stored frame (its buffer's cycle time plus its place in the buffer).
  std::optional<double> hostNsOf(std::size_t frame) const {
    const std::size_t n = stampCount_.load();
    auto it = std::upper_bound(stamps_.begin(), stamps_.begin() + long(n), frame,
                               [](std::size_t f, const Stamp& s) { return f < s.frame; });
    if (it == stamps_.begin()) return std::nullopt;
    --it;
    return double(it->hostNs) + double(frame - it->frame) * 1e9 / kRate;
  }
 private:
  static void onProcess(void* data) {
    auto* self = static_cast<Recorder*>(data);
    pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
    if (!b) return;
    self->buffersSeen_.fetch_add(1);
    self->inCallback_.store(true);
    const spa_data& d = b->buffer->datas[0];
    if (self->armed_.load() && d.data && d.chunk) {
      pw_time t{};
      pw_stream_get_time_n(self->stream_, &t, sizeof(t));
      const std::size_t at = self->frames_.load();
      const std::size_t n = std::min<std::size_t>(d.chunk->size / (sizeof(float) * self->channels_),
                                                  self->samples_.size() / self->channels_ - at);
      const std::size_t s = self->stampCount_.load();
      if (n > 0 && s < self->stamps_.size()) {
        const auto* in = reinterpret_cast<const float*>(static_cast<const uint8_t*>(d.data) + d.chunk->offset);
        std::copy(in, in + n * self->channels_, self->samples_.begin() + long(at * self->channels_));
        self->stamps_[s] = Stamp{at, uint64_t(t.now)};
        self->stampCount_.store(s + 1);
        self->frames_.store(at + n);
      }
    }
    self->inCallback_.store(false);
    pw_stream_queue_buffer(self->stream_, b);
  }

  static constexpr pw_stream_events events_ = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = onProcess;
    return e;
  }();

  pw_thread_loop* loop_ = nullptr;
  pw_stream* stream_ = nullptr;
  std::vector<float> samples_;
  std::vector<Stamp> stamps_;
  std::atomic<bool> armed_{false}, inCallback_{false};
  std::atomic<std::size_t> frames_{0}, stampCount_{0}, buffersSeen_{0};
  const int channels_;
};

struct Peak {
  double lag = NAN;    // samples, with the sub-sample part
  double score = 0;    // correlation at the peak over the two signals' energies (1 = identical)
};

// The lag (in samples) at which y best matches x: y[i + lag] ≈ x[i] for lags in
// [lagFrom, lagFrom + yLen - xLen]. y starts at lag lagFrom relative to x.
Peak bestLag(const std::vector<float>& x, const std::vector<float>& y, double lagFrom);

// count recorded frames of channel ch from frame `from`.
std::vector<float> channel(const Recorder& r, int ch, std::size_t from, std::size_t count);

// The sizes (absolute values) of signed offsets.
std::vector<double> sizesOf(const std::vector<double>& offsets);

// The q quantile of v (the nearest rank); NAN when v is empty.
double quantile(std::vector<double> v, double q);

// utime + stime of a process in seconds; none when it is gone.
std::optional<double> cpuSeconds(pid_t pid);

// The three load averages as /proc/loadavg gives them.
std::string loadAverage();

}  // namespace SyncBench
