/*
 * Stamps audio with its own frame numbers and works out from a recording which frames were heard,
 * and in what order. sample turns a frame into a level on a ramp that repeats every kPeriod
 * frames, fill writes it to all channels, and read turns a level back into a place on the ramp.
 * decode first cuts the recording into runs, silence and garbled stretches, then compares the runs
 * with the frames already heard to report drops, repeats and reorders. The Decoded methods
 * summarise that result.
 */
#include "support/FrameStamp.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace FrameStamp {

namespace {

constexpr double kP = double(kPeriod);

// Brings a difference to within half a period of zero, so a step across the ramp's end looks
// small: kP − 1 becomes −1.
double wrapped(double d) { return d - kP * std::round(d / kP); }

// The unwrapped frame nearest `predicted` that reads as q.
double unwrap(double q, double predicted) { return predicted + wrapped(q - std::fmod(predicted, kP)); }

enum class Label { run, silence, garbled };

// run is filled in for Label::run alone; the other labels leave it at its defaults.
struct Segment {
  Label label;
  int64_t at;
  int64_t length;
  Run run;
};

class Decoder {
 public:
  // n_ counts samples of one channel. An incomplete last frame is left out by the division, and
  // max keeps a channel count of 0 from dividing by zero.
  Decoder(std::span<const float> recording, const Options& o)
      : rec_(recording), o_(o), n_(int64_t(recording.size()) / std::max(1, o.channels)) {}

  Decoded decode() {
    segment();
    return events();
  }

 private:
  float value(int64_t i) const { return rec_[std::size_t(i * o_.channels + o_.channel)]; }
  bool silent(int64_t i) const { return std::fabs(value(i)) < kSilent; }

  // The in-order stretch starting at sample i, from unwrapped frame pos; its end (exclusive).
  int64_t follow(int64_t i, double& pos) const {
    // pos is the frame read at the last accepted sample. Each new sample must lie one frame
    // further, give or take rateTolerance, so a slightly resampled recording still forms one run.
    int64_t j = i + 1;
    while (j < n_) {
      const double q = read(value(j));
      // An unreadable level gets a step far outside the tolerance and so ends the run.
      const double step = q < 0 ? -1e9 : wrapped(q - std::fmod(pos, kP));
      if (std::fabs(step - 1) <= o_.rateTolerance) {
        pos += step;
        ++j;
        continue;
      }
      // Interpolating across the ramp's wrap reads as nothing in particular for one sample.
      if (std::fmod(pos, kP) > kP - 2.5 && j + 1 < n_) {
        // The odd sample is skipped when the one after it lies two frames on, with twice the
        // tolerance because two steps are covered.
        const double q2 = read(value(j + 1));
        const double step2 = q2 < 0 ? -1e9 : wrapped(q2 - std::fmod(pos, kP));
        if (std::fabs(step2 - 2) <= 2 * o_.rateTolerance) {
          pos += step2;
          j += 2;
          continue;
        }
      }
      break;
    }
    return j;
  }

  void add(Label label, int64_t at, int64_t length, Run run = {}) {
    // Neighbouring silent or garbled samples grow into one segment. Runs stay separate, because
    // each has its own start and end frame.
    if (label != Label::run && !segments_.empty() && segments_.back().label == label) {
      segments_.back().length += length;
      return;
    }
    segments_.push_back({label, at, length, run});
  }

  void segment() {
    bool haveRun = false;
    double lastPos = 0;
    int64_t lastAt = 0;
    for (int64_t i = 0; i < n_;) {
      if (silent(i)) {
        add(Label::silence, i, 1);
        ++i;
        continue;
      }
      const double q = read(value(i));
      if (q >= 0) {
        // The ramp gives a frame only up to whole periods, so the nearest candidate to the
        // expected frame is taken. A jump of more than half a period is therefore misread: three
        // quarters forward looks like one quarter back.
        const double predicted = haveRun ? lastPos + double(i - lastAt) : double(o_.expectedFirst) + double(i);
        const double from = unwrap(q, predicted);
        double pos = from;
        const int64_t end = follow(i, pos);
        // When the stretch is too short, only sample i counts as garbled and the search tries
        // again from i + 1.
        if (end - i >= o_.minRun) {
          add(Label::run, i, end - i, Run{i, end - i, from, pos});
          haveRun = true;
          lastPos = pos;
          // pos belongs to the run's last sample, not to the one after it, so the prediction must
          // count from end − 1.
          lastAt = end - 1;
          i = end;
          continue;
        }
      }
      add(Label::garbled, i, 1);
      ++i;
    }
  }

  // Frames of [s, e) already heard.
  int64_t overlap(int64_t s, int64_t e) const {
    int64_t n = 0;
    // The intervals in heard_ do not overlap, so no frame is counted twice.
    for (const auto& [a, b] : heard_) n += std::max<int64_t>(0, std::min(b, e) - std::max(a, s));
    return n;
  }
  // heard_ is sorted, so the first interval that meets the range gives the lowest frame already
  // heard.
  int64_t firstHeardIn(int64_t s, int64_t e) const {
    for (const auto& [a, b] : heard_)
      if (b > s && a < e) return std::max(a, s);
    return s;
  }
  void hear(int64_t s, int64_t e) {
    heard_.emplace_back(s, e);
    std::sort(heard_.begin(), heard_.end());
    std::vector<std::pair<int64_t, int64_t>> merged;
    for (const auto& iv : heard_) {
      // Intervals exclude their end, so two that merely touch, such as 0 … 100 and 100 … 200, also
      // become one.
      if (!merged.empty() && iv.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, iv.second);
      else
        merged.push_back(iv);
    }
    heard_.swap(merged);
  }

  Decoded events() {
    Decoded d;
    const auto isRun = [](const Segment& s) { return s.label == Label::run; };
    const auto first = std::find_if(segments_.begin(), segments_.end(), isRun);
    if (first == segments_.end()) {
      // Without a single run the whole length counts as leading silence, garbled samples included.
      d.leadingSilence = n_;
      return d;
    }
    // base() points one past the element found from the back, hence the − 1.
    const auto last = std::find_if(segments_.rbegin(), segments_.rend(), isRun).base() - 1;
    for (auto it = segments_.begin(); it != first; ++it) d.leadingSilence += it->length;
    for (auto it = last + 1; it != segments_.end(); ++it) d.trailingSilence += it->length;
    // One past the furthest frame heard so far, which is also the next frame expected.
    int64_t highest = 0;
    bool heardAny = false;
    for (auto it = first; it != last + 1; ++it) {
      const Segment& seg = *it;
      if (seg.label == Label::silence) {
        if (seg.length >= o_.minSilence) d.events.push_back({Kind::silence, seg.at, highest, seg.length});
        continue;
      }
      if (seg.label == Label::garbled) {
        d.events.push_back({Kind::garbled, seg.at, highest, seg.length});
        continue;
      }
      const Run& r = seg.run;
      d.runs.push_back(r);
      // The end is exclusive. A run reading 100 … 199 gives s = 100 and e = 200; if the next
      // starts at 250, a drop of 50 is reported at frame 200.
      const int64_t s = int64_t(std::llround(r.from)), e = int64_t(std::llround(r.to)) + 1;
      if (heardAny && s > highest) d.events.push_back({Kind::drop, r.at, highest, s - highest});
      if (heardAny && s < highest) {
        const int64_t upTo = std::min(e, highest);
        // Splits a step back into frames heard before and frames that come late. With 0 … 100 and
        // 150 … 300 heard, a run over 90 … 160 repeats 10 + 10 frames and brings 50 late ones. The
        // drop reported earlier for those 50 stays.
        const int64_t again = overlap(s, upTo);
        if (again > 0) d.events.push_back({Kind::repeat, r.at, firstHeardIn(s, upTo), again});
        if (upTo - s - again > 0) d.events.push_back({Kind::reorder, r.at, s, upTo - s - again});
      }
      hear(s, e);
      highest = heardAny ? std::max(highest, e) : e;
      heardAny = true;
    }
    return d;
  }

  std::span<const float> rec_;
  Options o_;
  int64_t n_;
  std::vector<Segment> segments_;
  std::vector<std::pair<int64_t, int64_t>> heard_;
};

}  // namespace

float sample(int64_t frame) {
  // The second modulo brings negative frames into range: −1 becomes kPeriod − 1.
  const int64_t m = ((frame % kPeriod) + kPeriod) % kPeriod;
  // The half step puts each level in the middle of its slot, away from both ends of the range;
  // read takes it off again.
  return float(kLow + kSpan * (double(m) + 0.5) / kP);
}

void fill(float* out, int64_t first, int frames, int channels) {
  for (int f = 0; f < frames; ++f) {
    const float v = sample(first + f);
    for (int c = 0; c < channels; ++c) out[std::size_t(f) * std::size_t(channels) + std::size_t(c)] = v;
  }
}

double read(float value) {
  const double q = (double(value) - kLow) / kSpan * kP - 0.5;
  // Levels up to about a step outside the ramp are accepted and clamped, so −0.4 reads as 0.
  // Anything further out gives −1.
  if (q < -1.0 || q > kP) return -1;
  return std::clamp(q, 0.0, kP - 1e-9);
}

const char* kindName(Kind k) {
  switch (k) {
    case Kind::repeat: return "repeat";
    case Kind::drop: return "drop";
    case Kind::reorder: return "reorder";
    case Kind::silence: return "silence";
    case Kind::garbled: return "garbled";
  }
  return "?";
}

int64_t Decoded::count(Kind k) const {
  return std::count_if(events.begin(), events.end(), [k](const Event& e) { return e.kind == k; });
}

int64_t Decoded::frames(Kind k) const {
  int64_t n = 0;
  for (const Event& e : events)
    if (e.kind == k) n += e.frames;
  return n;
}

int64_t Decoded::longest(Kind k) const {
  int64_t n = 0;
  for (const Event& e : events)
    if (e.kind == k) n = std::max(n, e.frames);
  return n;
}

std::vector<Event> Decoded::of(Kind k, int64_t minFrames) const {
  std::vector<Event> out;
  // Strictly longer: an event of exactly minFrames is left out.
  for (const Event& e : events)
    if (e.kind == k && e.frames > minFrames) out.push_back(e);
  return out;
}

int64_t Decoded::heardEnd() const {
  int64_t end = 0;
  // One past the highest frame in any run, or 0 when there are none. The last run need not hold
  // it.
  for (const Run& r : runs) end = std::max(end, int64_t(std::llround(r.to)) + 1);
  return end;
}

Decoded decode(std::span<const float> recording, const Options& options) { return Decoder(recording, options).decode(); }

std::string Decoded::describe(std::size_t maxLines) const {
  std::string s;
  char line[160];
  std::size_t lines = 0;
  std::size_t ri = 0, ei = 0;
  // Runs and events merged in recording order.
  while ((ri < runs.size() || ei < events.size()) && lines < maxLines) {
    // On a tie the run is printed first, so a drop found at a run's start follows that run's line.
    const bool takeRun = ei >= events.size() || (ri < runs.size() && runs[ri].at <= events[ei].at);
    if (takeRun) {
      const Run& r = runs[ri++];
      // The seconds are worked out at 48000 samples per second, whatever rate the recording has.
      std::snprintf(line, sizeof line, "run     @%lld (%.3f s): %lld samples, frames %.1f .. %.1f, rate %.5f\n",
                    (long long)r.at, double(r.at) / 48000.0, (long long)r.frames, r.from, r.to, r.rate());
    } else {
      const Event& e = events[ei++];
      std::snprintf(line, sizeof line, "%-7s @%lld (%.3f s): frame %lld, %lld frames\n", kindName(e.kind), (long long)e.at,
                    double(e.at) / 48000.0, (long long)e.position, (long long)e.frames);
    }
    s += line;
    ++lines;
  }
  // Marks a list cut short by maxLines; the closing line about the silence is added either way.
  if (ri < runs.size() || ei < events.size()) s += "…\n";
  std::snprintf(line, sizeof line, "before the first run %lld samples, after the last %lld\n", (long long)leadingSilence,
                (long long)trailingSilence);
  return s + line;
}

}  // namespace FrameStamp
