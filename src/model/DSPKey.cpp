/*
 * Maps a DSPKey to its raw word, its display text and its DSPParams field, and a word back to its
 * key.
 */
#include "model/DSPKey.hpp"

#include <cmath>

#include "platform/Text.hpp"

namespace {
// Indexed by the enum's numeric value, so the order must match the enumerators in DSPKey; bleed is
// 3 and finds the fourth word.
constexpr std::array<std::string_view, 6> kKeys = {"loud",  "bass",  "exciter",
                                                   "bleed", "xover", "delay"};
constexpr std::string_view kMinusSign = "\u2212";
}  // namespace

std::string_view toRaw(DSPKey key) { return kKeys[static_cast<std::size_t>(key)]; }

template <>
std::optional<DSPKey> fromRaw<DSPKey>(std::string_view text) {
  for (DSPKey k : allDSPKeys)
    if (kKeys[static_cast<std::size_t>(k)] == text) return k;
  return std::nullopt;
}

std::string format(DSPKey key, double v) {
  switch (key) {
    case DSPKey::loud:
    case DSPKey::bass: {
      // Also keeps zero and negative gains away from log10.
      if (v <= 0.001) return "-\u221E dB";
      const double db = 20.0 * std::log10(v);
      // The sign is added by hand because number formatting would write an ASCII hyphen. A gain of
      // 0.5 is about -6.02 dB and shows as 6.0 dB after a U+2212 minus.
      std::string text = db < 0 ? std::string(kMinusSign) : std::string();
      return text + Text::format("%.1f dB", std::fabs(db));
    }
    case DSPKey::exciter:
    case DSPKey::bleed:
      // The doubled percent sign prints one, so 0.5 shows as 50%.
      return Text::format("%.0f%%", v * 100.0);
    case DSPKey::xover:
      return Text::format("%.0f Hz", v);
    case DSPKey::delay:
      return Text::format("%.1f ms", v);
  }
  return {};
}

double dspValue(const DSPParams& p, DSPKey key) {
  switch (key) {
    case DSPKey::loud: return p.loud;
    case DSPKey::bass: return p.bass;
    case DSPKey::exciter: return p.exciter;
    case DSPKey::bleed: return p.bleed;
    case DSPKey::xover: return p.xover;
    case DSPKey::delay: return p.delay;
  }
  return 0.0;
}

void setDSPValue(DSPParams& p, DSPKey key, double v) {
  switch (key) {
    case DSPKey::loud: p.loud = v; break;
    case DSPKey::bass: p.bass = v; break;
    case DSPKey::exciter: p.exciter = v; break;
    case DSPKey::bleed: p.bleed = v; break;
    case DSPKey::xover: p.xover = v; break;
    case DSPKey::delay: p.delay = v; break;
  }
}
