#pragma once
// The 10 s speech-over-ambience case the probe and shadow tests share (built once).
#include "evaluation/corpus/SeparationCases.hpp"
#include "evaluation/corpus/SeparationProxies.hpp"

inline const SepCorpus::Case& speechOverBed10s() {
  static const SepCorpus::Case c = SepCorpus::panned(
      SepCorpus::Source{"speech", SepCorpus::speechProxy(10, 6024900, 115), "synthetic"}, 10,
      SepCorpus::ambience(10, 31), -6, "speech");
  return c;
}
