#pragma once
// The player cards' rules, without a toolkit: the time format, the source layout text, the
// discrete badge, the Listen card's title and subtitle, the transport row's and the demo
// button's tables, the art tile's text size, and the moving-wave progress bar: its motion
// (WaveMotion), its geometry for a canvas size and frame (waveGeometry) and its palette.
// Numbers are formatted in the C locale. Any thread for the functions; a WaveMotion belongs to
// the bar that owns it.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/SpeakerDevice.hpp"
#include "uilogic/ColourTokens.hpp"

namespace NowPlayingRules {

// Whole minutes, a colon and two-digit seconds, rounded half away from zero; a negative result
// counts as 0; a value that is not finite reads "0:00", and one beyond the integer range is
// clamped to it.
std::string mmss(double seconds);

// The source mode with every "discrete " removed when it begins with "discrete", else "2.0".
std::string sourceLayoutText(std::string_view sourceMode);
// None unless discrete; else "DOLBY ATMOS · DISCRETE " (object audio) or "DISCRETE ", then the
// layout text.
inline constexpr std::string_view kAtmosPrefix = "DOLBY ATMOS \u00B7 DISCRETE ";
inline constexpr std::string_view kDiscretePrefix = "DISCRETE ";
std::optional<std::string> discreteBadge(std::string_view sourceMode, bool isAtmos);

// nowTitle, or "System audio" when it is empty.
std::string cardTitle(const std::string& nowTitle);
// artist — album; the artist; else "discrete PCM" or "stereo PCM" + " · 48 kHz".
std::string listenSubtitle(const std::string& artist, const std::string& album, std::string_view sourceMode);
// "−" + mmss(max(duration − position, 0)).
std::string remainingText(double position, double duration);
// mmss(position) + " / " + mmss(duration).
std::string slimTimeText(double position, double duration);
// "m:ss of m:ss" when the duration is above 0, else empty.
std::string progressValue(double position, double duration);
inline constexpr std::string_view kPlaybackPosition = "Playback position";

// ---- transport row ----

struct TransportButton {
  std::string symbol;
  std::string label;
  double size = 13;
  bool dim = false;
  std::optional<std::string> value;  // "On" / "Off" for shuffle and repeat
  std::string command;               // for AppStore::playerCommand
  bool operator==(const TransportButton&) const = default;
};
inline double transportSpacing(bool compact) { return compact ? 16 : 26; }
inline constexpr double kTransportButtonSize = 30;
// The buttons left to right: shuffle and repeat only when not compact.
std::vector<TransportButton> transportButtons(bool compact, bool playing, bool shuffle, bool repeat);
// The label while controllable, else source + " can't be controlled by script".
std::string transportHelp(const std::string& label, bool controllable, const std::string& source);

// ---- demo button ----

// True when some speaker is connected or ready.
bool hasSpeakers(const std::vector<SpeakerDevice>& speakers);
inline constexpr std::string_view kPlayTheDemo = "Play the demo";
std::string demoLabel(bool playingOrStarting);
std::string demoHelp(bool hasSpeakers);
std::string demoCaption(bool hasSpeakers);
inline bool demoEnabled(bool playing, bool starting, bool hasSpeakers) { return !playing && !starting && hasSpeakers; }

// ---- art tile ----

// The layout text's size on a tile: a quarter of its width, at most 40 points.
inline double artTextSize(double tileWidth) { return tileWidth / 4 < 40 ? tileWidth / 4 : 40; }

// ---- the moving wave ----

// v minus its integer part toward zero (keeps the sign of v).
double frac1(double v);

// The wave's running time, drift phases and smoothed loudness, carried from frame to frame.
class WaveMotion {
 public:
  std::array<double, 2> phase{0, 0};
  double t = 0;
  double level = 0.5;
  std::optional<double> last;  // the previous advance's date (seconds)

  // One frame at `date` (seconds): W the bar's width, L the played length, target the loudness.
  void advance(double date, bool running, double W, double L, double target);

  // While SnapshotMode::enabled: WAVE_T when the whole text reads as a decimal number (C
  // locale), else none. Computed once, on first use.
  static std::optional<double> snapshotT();
  // Tests: forget the computed value, so the next use reads the mode and WAVE_T again.
  static void resetSnapshotTForTesting();
};

// 0.5 when not live or while snapshotting; else min(2.2 × the loudest bus level, 1).
double levelTarget(bool live, bool snapshot, double voice, double left, double right);

// The played fraction: position ÷ duration (÷ 1 when the duration is at most 1), within 0 … 1.
double playedFraction(double position, double duration);

struct WaveBump {
  double height, width, position, period, phase;
};
// The two layers of three bumps each.
extern const std::array<std::array<WaveBump, 3>, 2> kWaveLayers;

struct WavePoint {
  double x = 0, y = 0;
  bool operator==(const WavePoint&) const = default;
};
struct WaveLine {
  WavePoint from, to;
  double width = 3;
};
struct WaveGeometry {
  std::optional<WaveLine> remaining;             // 3 pt
  std::vector<std::vector<WavePoint>> layers;    // closed paths, layer 0 first; empty: no wave
  std::optional<WaveLine> played;                // 4 pt
  WavePoint knob;                                // centre of the halo (28), knob (20) and core (15)
};
// The canvas (w × h) for a frame: the motion must already have advanced.
WaveGeometry waveGeometry(double w, double h, double frac, double amp, bool still, const WaveMotion& motion);

// A colour of the wave: a token at an opacity, or a fixed colour.
struct WaveColour {
  const ColourToken* token = nullptr;  // none: rgb
  Rgba rgb;
  double opacity = 1;
  Rgba resolve(Appearance appearance) const;
};
struct WavePalette {
  WaveColour accent, layer0, layer1, halo, remaining;
};
// D.ink shades without a hue; with one, the accent and pale colours of that hue.
WavePalette wavePalette(std::optional<double> hue);
// HSB (each 0 … 1) to sRGB.
Rgba hsb(double hue, double saturation, double brightness);

}  // namespace NowPlayingRules
