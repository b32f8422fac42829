#pragma once
// DSPKey: names one voicing value of DSPParams and formats it for display. Pure; any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/DSPParams.hpp"
#include "model/RawValue.hpp"

enum class DSPKey : std::uint8_t { loud, bass, exciter, bleed, xover, delay };

inline constexpr std::array<DSPKey, 6> allDSPKeys = {DSPKey::loud,  DSPKey::bass,
                                                     DSPKey::exciter, DSPKey::bleed,
                                                     DSPKey::xover, DSPKey::delay};

std::string_view toRaw(DSPKey key);
template <>
std::optional<DSPKey> fromRaw<DSPKey>(std::string_view text);

// The display text of a value of this key:
// loud, bass: "-∞ dB" (ASCII hyphen) at or below 0.001, else "−" (U+2212) when 20·log10(v) is
//             negative, then |20·log10(v)| with one decimal and " dB";
// exciter, bleed: v × 100 with no decimals and "%";
// xover: v with no decimals and " Hz";  delay: v with one decimal and " ms".
std::string format(DSPKey key, double value);

// The field of params the key names (no key names `center`).
double dspValue(const DSPParams& params, DSPKey key);
void setDSPValue(DSPParams& params, DSPKey key, double v);
