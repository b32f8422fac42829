#pragma once
// The face checks' shared fixtures: the time origin t0 and input F, a track that plays live.
#include <chrono>

#include "remote/FaceSnapshot.hpp"

namespace FaceFixtures {

// 1,800,000,000 s after 1970-01-01 00:00:00 UTC.
inline const FaceTime t0 = FaceTime(std::chrono::seconds(1'800'000'000));

// t0 plus the given seconds.
inline FaceTime at(double seconds) {
  return t0 + std::chrono::duration_cast<FaceTime::duration>(std::chrono::duration<double>(seconds));
}

inline FaceInput inputF() {
  FaceInput f;
  f.live = true;
  f.playing = true;
  f.title = "Velorin";
  f.artist = "Anneke Brosk";
  f.album = "Orrin Sessions";
  f.source = "Music";
  f.format = "5.1";
  f.line = "discrete PCM · 48 kHz";
  f.sync = "clock-locked";
  f.pos = 83.25;
  f.posAt = t0;
  f.dur = 252.0;
  f.speakers = {"JBL", "Pi"};
  f.lyrics = "[00:02.00]x";
  return f;
}

}  // namespace FaceFixtures
