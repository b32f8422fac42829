#pragma once
// SceneSnapshot: one hop's scene statistics published by the extraction bus, one entry per scene
// band (38 ERB-rate bands from 50 Hz to 16 kHz, low to high) in single precision. Fixed-size and
// trivially copyable, so the bus can publish it through its two-slot exchange on the real-time
// thread without allocating. Any thread.
#include <array>
#include <cstddef>
#include <vector>

#include <nlohmann/json.hpp>

struct SceneSnapshot {
  static constexpr std::size_t bandCount = 38;
  using Bands = std::array<float, bandCount>;
  using BandBins = std::array<int, bandCount>;

  int hop = 0;  // the bus's hop counter when published
  Bands centreHz{};
  BandBins binLo{};  // first bin of the band (inclusive)
  BandBins binHi{};  // end bin of the band (exclusive)
  // Per band, from the band's slow powers PL, PR, cross-spectrum and final centre mask:
  Bands pi{};            // (PL − PR)/(PL + PR), −1…1
  Bands theta{};         // tangent-law angle in degrees, base ±30°, negative = left
  Bands ic{};            // inter-channel coherence 0…1
  Bands centreShare{};   // energy-weighted final centre mask
  Bands diffuse{};       // 1 − ic
  Bands diffuseGated{};  // 0 where |pi| > 0.9, else 1 − ic
  Bands piSpread{};      // running variance of the per-hop level index
  Bands energy{};        // PL + PR
  float thetaMean = 0.0f;  // energy-weighted mean theta over bands with ic > 0.5 (0 when none)
  int thetaBands = 0;      // the number of those bands
  float icMean = 0.0f;     // energy-weighted mean ic over bands with energy (0 when none)

  bool operator==(const SceneSnapshot&) const = default;

  // Every float in one list: pi, theta, ic, centreShare, diffuse, diffuseGated, piSpread,
  // energy (each band list in band order), then thetaMean and icMean. 8 × 38 + 2 values.
  std::vector<float> allValues() const;
};

// The snapshot as the web remote's "scene" object (hop, nine band arrays, the two means and
// the band count); the scene analysis reads the same object. Values not finite become null.
nlohmann::json stateObject(const SceneSnapshot& snapshot);
