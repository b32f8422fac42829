/*
 * Computes the texts, the button table and the drawing data of the player cards. The text
 * functions hold no state, and the time texts all go through mmss. The wave runs as a sequence per
 * frame: levelTarget gives a loudness, WaveMotion::advance moves the phases and the smoothed level
 * towards it, and waveGeometry reads that motion to place the bumps. advance and waveGeometry
 * share the same span formula, so both need the same bar width and played length. A snapshot time,
 * read once and kept behind a mutex, can replace the running clock to give a repeatable frame.
 */
#include "uilogic/NowPlayingRules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <numbers>

#include "model/SnapshotMode.hpp"
#include "platform/Text.hpp"

namespace NowPlayingRules {

namespace {
constexpr double kPi = std::numbers::pi;
constexpr double kMaxStep = 0.1;
constexpr double kRiseTau = 0.15;
constexpr double kFallTau = 0.6;
// Drift speeds as a share of the bar width per second. The span cancels out when a phase is turned
// back into points, so on a 400 point bar the layers move at 17 and 20 points a second, however
// much has been played.
constexpr double kDrift0 = 0.0425;
constexpr double kDrift1 = 0.05;
constexpr double kInset = 14;
// The knob's white disk (the halo around it may overhang the track).
constexpr double kKnobRadius = 10;
constexpr double kMaxHeight = 13;
// Large enough for any real time, small enough to convert to int64 exactly.
constexpr double kMaxSeconds = 9.0e18;

std::mutex snapshotMutex;
// The outer optional says whether the value has been computed, the inner one whether there is a
// value. An absent WAVE_T is therefore remembered too. Guarded by snapshotMutex.
std::optional<std::optional<double>> snapshotValue;

std::optional<double> readWaveT() {
  if (!SnapshotMode::enabled.load()) return std::nullopt;
  const char* text = std::getenv("WAVE_T");
  if (!text || !*text) return std::nullopt;
  const std::string_view s(text);
  double value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Requiring the parse to end at the last character rejects a text such as "1.5s", which
  // from_chars alone would accept as 1.5.
  if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}
}  // namespace

// Rounding comes before the split into minutes and seconds, so 59.6 reads "1:00" and not "0:60".
// The clamp must precede the cast, since converting a double outside the int64 range is undefined.
// Hours are not split off: 3725 reads "62:05".
std::string mmss(double seconds) {
  if (!std::isfinite(seconds)) return "0:00";
  double whole = std::round(seconds);  // halves away from zero
  whole = std::clamp(whole, 0.0, kMaxSeconds);
  const auto total = static_cast<int64_t>(whole);
  return Text::format("%lld:%02lld", static_cast<long long>(total / 60), static_cast<long long>(total % 60));
}

std::string sourceLayoutText(std::string_view sourceMode) {
  if (!sourceMode.starts_with("discrete")) return "2.0";
  std::string out(sourceMode);
  constexpr std::string_view word = "discrete ";
  // The search resumes where the word was erased, so repeated words go as well. "discrete 5.1"
  // gives "5.1", while a bare "discrete" has no trailing space and stays as it is.
  for (auto at = out.find(word); at != std::string::npos; at = out.find(word, at)) out.erase(at, word.size());
  return out;
}

std::optional<std::string> discreteBadge(std::string_view sourceMode, bool isAtmos) {
  if (!sourceMode.starts_with("discrete")) return std::nullopt;
  return std::string(isAtmos ? kAtmosPrefix : kDiscretePrefix) + sourceLayoutText(sourceMode);
}

std::string cardTitle(const std::string& nowTitle) { return nowTitle.empty() ? "System audio" : nowTitle; }

// An album without an artist is not shown; the subtitle then falls through to the PCM line.
std::string listenSubtitle(const std::string& artist, const std::string& album, std::string_view sourceMode) {
  if (!artist.empty() && !album.empty()) return artist + " \u2014 " + album;
  if (!artist.empty()) return artist;
  return std::string(sourceMode.starts_with("discrete") ? "discrete PCM" : "stereo PCM") + " \u00B7 48 kHz";
}

std::string remainingText(double position, double duration) {
  // The floor at 0 keeps a position past the end from counting up again: it reads "−0:00".
  return "\u2212" + mmss(std::max(duration - position, 0.0));
}

std::string slimTimeText(double position, double duration) { return mmss(position) + " / " + mmss(duration); }

std::string progressValue(double position, double duration) {
  // Written as a negated comparison so that a NaN duration also gives the empty text.
  if (!(duration > 0)) return {};
  return mmss(position) + " of " + mmss(duration);
}

// Shuffle and repeat are dimmed while off and carry an "On" or "Off" value; the other buttons have
// none. Play and pause differ in symbol and label but send the same command.
std::vector<TransportButton> transportButtons(bool compact, bool playing, bool shuffle, bool repeat) {
  std::vector<TransportButton> row;
  if (!compact) row.push_back({"shuffle", "Shuffle", 13, !shuffle, shuffle ? "On" : "Off", "shuffle"});
  row.push_back({"backward.fill", "Previous track", 13, false, std::nullopt, "prev"});
  row.push_back({playing ? "pause.fill" : "play.fill", playing ? "Pause" : "Play", compact ? 16.0 : 20.0, false,
                 std::nullopt, "playpause"});
  row.push_back({"forward.fill", "Next track", 13, false, std::nullopt, "next"});
  if (!compact) row.push_back({"repeat", "Repeat", 13, !repeat, repeat ? "On" : "Off", "repeat"});
  return row;
}

std::string transportHelp(const std::string& label, bool controllable, const std::string& source) {
  return controllable ? label : source + " can't be controlled by script";
}

bool hasSpeakers(const std::vector<SpeakerDevice>& speakers) {
  return std::any_of(speakers.begin(), speakers.end(), [](const SpeakerDevice& d) {
    return d.status == DeviceStatus::connected || d.status == DeviceStatus::ready;
  });
}

std::string demoLabel(bool playingOrStarting) {
  return playingOrStarting ? "Playing the demo\u2026" : std::string(kPlayTheDemo);
}

std::string demoHelp(bool has) {
  return has ? "Ten seconds: a sound walks around the room, one speaker after another"
             : "Connect or switch on a speaker first";
}

std::string demoCaption(bool has) {
  return has ? "Ten seconds \u00B7 hear each speaker in turn" : "Connect a speaker to hear the demo";
}

double frac1(double v) { return std::fmod(v, 1.0); }

std::optional<double> WaveMotion::snapshotT() {
  // The lock is held across the read, so threads that arrive together on first use still compute
  // the value once.
  std::lock_guard lock(snapshotMutex);
  if (!snapshotValue) snapshotValue = readWaveT();
  return *snapshotValue;
}

void WaveMotion::resetSnapshotTForTesting() {
  std::lock_guard lock(snapshotMutex);
  snapshotValue.reset();
}

void WaveMotion::advance(double date, bool running, double W, double L, double target) {
  // Must stay equal to the span in waveGeometry, because the phases are fractions of it. The floor
  // of 1 avoids a division by zero when nothing has been played.
  const double Lc = std::max(1.7 * L, 1.0);
  // With a pinned time the phases come straight from t instead of being accumulated, so the frame
  // does not depend on earlier calls. The date in last is left untouched.
  if (auto pinned = snapshotT()) {
    t = *pinned;
    phase[0] = frac1(W * kDrift0 * t / Lc);
    phase[1] = frac1(W * kDrift1 * t / Lc);
    level = 0.5;
    return;
  }
  double dt = 0;
  // The first call has no earlier date and yields a step of 0. A clock that runs backwards also
  // gives 0, and a long gap counts as 0.1 s, so the wave does not jump after a stall.
  if (last) dt = std::min(std::max(date - *last, 0.0), kMaxStep);
  // Stored even while not running, so that the time spent paused is not added to the first step
  // after resuming.
  last = date;
  if (!running || !(dt > 0)) return;
  t += dt;
  phase[0] = frac1(phase[0] + dt * W * kDrift0 / Lc);
  phase[1] = frac1(phase[1] + dt * W * kDrift1 / Lc);
  const double tau = level < target ? kRiseTau : kFallTau;
  // Exponential smoothing: two steps of 0.05 s land where one of 0.1 s does, so frame rate hardly
  // matters. Rising from 0.5 towards 1 over 0.1 s reaches about 0.74; falling uses the longer time
  // constant and is slower.
  level += (target - level) * (1 - std::exp(-dt / tau));
}

double levelTarget(bool live, bool snapshot, double voice, double left, double right) {
  if (!live || snapshot) return 0.5;
  // The gain brings ordinary levels into view: 0.3 becomes 0.66, and anything above about 0.45
  // saturates at 1.
  return std::min(2.2 * std::max({voice, left, right}), 1.0);
}

double playedFraction(double position, double duration) {
  const double frac = position / (duration <= 1 ? 1.0 : duration);
  // The negated test sends NaN to 0 along with negative fractions, so callers receive a number
  // within range.
  if (!(frac > 0)) return 0;
  return frac > 1 ? 1 : frac;
}

// The outer index matches WaveMotion::phase. A bump's height is scaled by 10 points, its width is
// a fraction of the played length, its position a fraction of the drifting span, its period is in
// seconds and its phase in radians.
const std::array<std::array<WaveBump, 3>, 2> kWaveLayers{{
    {{{0.8, 0.18, 0, 3.1, 0}, {0.4, 0.14, 0.36, 2.4, 1.7}, {0.56, 0.16, 0.7, 3.7, 4.1}}},
    {{{1.0, 0.16, 0.17, 2.7, 2.2}, {0.7, 0.13, 0.52, 3.4, 0.6}, {0.5, 0.19, 0.86, 2.2, 3.5}}},
}};

WaveGeometry waveGeometry(double w, double h, double frac, double amp, bool still, const WaveMotion& motion) {
  WaveGeometry g;
  const double W = std::max(w - 2 * kInset, 0.0);
  const double L = frac * W;
  const double midY = h / 2;
  // The knob's disk stays on its track: at 0 its left edge meets the track's start, at the end
  // its right edge the track's end (a track narrower than the disk centres it).
  const double travel = std::max(W - 2 * kKnobRadius, 0.0);
  // With w = 428 and frac = 0.25, W is 400 and travel 380, so the knob sits at 14 + 10 + 95 = 119.
  // The wave itself ends at 14 + 100 = 114, under the disk.
  const double knobX = W < 2 * kKnobRadius ? kInset + W / 2 : kInset + kKnobRadius + frac * travel;
  g.knob = {knobX, midY};
  // The line starts 13 points right of the knob's centre and is left out once that start would
  // reach the track's end.
  if (knobX + 13 < W + kInset) g.remaining = WaveLine{{knobX + 13, midY}, {W + kInset, midY}, 3};
  if (L > 8 && amp > 0.001) {
    const double span = std::max(1.7 * L, 1.0);
    // The span is wider than the played length and centred on it: for L = 100, centres run from
    // -35 to 135. A bump therefore wraps round while its centre lies outside the drawn path.
    const double offset = (span - L) / 2;
    // Runs from 0.6 to 1.4 with the level; the resting level of 0.5 gives 1, the same as a still
    // wave.
    const double gain = still ? 1.0 : 0.6 + 0.8 * motion.level;
    const double baseY = midY - 2;
    // About one sample for every two points, with at least eight segments on a short wave: L = 100
    // gives 50.
    const int n = std::max(8, static_cast<int>(L / 2));
    for (std::size_t layer = 0; layer < kWaveLayers.size(); ++layer) {
      struct Placed {
        double c, s, a;
      };
      std::array<Placed, 3> bumps{};
      for (std::size_t k = 0; k < 3; ++k) {
        const WaveBump& b = kWaveLayers[layer][k];
        const double u = still ? 0.0 : motion.phase[layer];
        const double breath = still ? 1.0 : 1 + 0.3 * std::sin(b.phase + 2 * kPi * motion.t / b.period);
        bumps[k] = {span * frac1(b.position + u) - offset, L * b.width, amp * gain * (b.height * 10 * breath)};
      }
      std::vector<WavePoint> path;
      path.reserve(std::size_t(n) + 3);
      path.push_back({kInset, midY});
      for (int i = 0; i <= n; ++i) {
        const double x = L * i / n;
        // Squared below, this envelope is 0 at both ends and 1 in the middle, so the wave tapers
        // off there wherever the bumps have drifted.
        const double e = std::sin(kPi * x / L);
        double sum = 0;
        for (const Placed& p : bumps) sum += p.a * std::exp(-((x - p.c) / p.s) * ((x - p.c) / p.s));
        const double H = e * e * sum;
        // y grows downwards, so height is subtracted. The cap flattens overlapping bumps, keeping
        // the crest within 15 points of the middle line.
        path.push_back({kInset + x, baseY - std::min(H, kMaxHeight)});
      }
      path.push_back({L + kInset, midY});
      g.layers.push_back(std::move(path));
    }
  }
  // Runs to the knob's centre rather than to L, so the line meets the disk even where the inset
  // moves the knob away from the played length.
  if (L > 0.5) g.played = WaveLine{{kInset, midY}, {knobX, midY}, 4};
  return g;
}

Rgba WaveColour::resolve(Appearance appearance) const {
  Rgba c = token ? token->resolve(appearance) : rgb;
  c.a *= opacity;
  return c;
}

// Splits the hue circle into six sectors, with f the position inside one. A hue of 0.5 at full
// saturation and brightness falls at the start of sector 3 and gives 0, 1, 1. Whole turns are
// removed first, and the remainder by 6 catches a product that rounds up to 6.
Rgba hsb(double hue, double saturation, double brightness) {
  const double h = (hue - std::floor(hue)) * 6;
  const int i = static_cast<int>(std::floor(h)) % 6;
  const double f = h - std::floor(h);
  const double v = brightness, p = v * (1 - saturation), q = v * (1 - saturation * f), t = v * (1 - saturation * (1 - f));
  switch (i) {
    case 0: return {v, t, p, 1};
    case 1: return {q, v, p, 1};
    case 2: return {p, v, t, 1};
    case 3: return {p, q, v, 1};
    case 4: return {t, p, v, 1};
    default: return {v, p, q, 1};
  }
}

WavePalette wavePalette(std::optional<double> hue) {
  if (!hue || !std::isfinite(*hue)) {
    return {{&D::ink, {}, 0.7}, {&D::ink, {}, 0.22}, {&D::ink, {}, 0.36}, {&D::ink, {}, 0.5}, {&D::ink, {}, 0.3}};
  }
  // The hue is in degrees. Adding 360 between the two remainders brings negative hues into range:
  // -30 becomes 330, then about 0.917.
  const double h = std::fmod(std::fmod(*hue, 360.0) + 360.0, 360.0) / 360.0;
  const Rgba accent = hsb(h, 0.7219039224327899, 0.9076);
  const Rgba pale = hsb(h, 0.4161937833488609, 0.94456);
  return {{nullptr, accent, 1}, {nullptr, pale, 0.7}, {nullptr, accent, 0.75}, {nullptr, accent, 1}, {&D::ink, {}, 0.3}};
}

}  // namespace NowPlayingRules
