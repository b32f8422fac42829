// Writes a small tree in the listening-test dataset's layout for the SEP_EVAL with SEP_ODAQ
// launch test: one listener's result file, one trial folder with its reference and three
// conditions of the speech proxy at graded noise levels, and a licence table.
// Usage: odaq_tree_fixture <folder>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "evaluation/corpus/SeparationProxies.hpp"

namespace fs = std::filesystem;

static bool writeWav(const fs::path& path, const std::vector<float>& l, const std::vector<float>& r) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  std::vector<float> frames;
  for (size_t i = 0; i < l.size(); ++i) {
    frames.push_back(l[i]);
    frames.push_back(r[i]);
  }
  const bool ok = sf_writef_float(f, frames.data(), sf_count_t(l.size())) == sf_count_t(l.size());
  return sf_close(f) == 0 && ok;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "results");
  fs::create_directories(root / "LP_Harp_A");
  const std::vector<float> s = SepCorpus::speechProxy(2, 6024900, 115);
  bool ok = writeWav(root / "LP_Harp_A" / "reference.wav", s, s);
  uint32_t state = 12345;
  std::string trial = "<trial trialName=\"LP_Harp_A\">";
  const double levels[] = {0.001, 0.01, 0.05};
  for (int k = 0; k < 3; ++k) {
    std::vector<float> l(s), r(s);
    for (size_t i = 0; i < s.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      const float n = float(levels[k]) * (float(state >> 8) / float(1 << 24) - 0.5f);
      l[i] += n;
      r[i] -= n;
    }
    const std::string name = "c" + std::to_string(k + 1) + ".wav";
    ok = ok && writeWav(root / "LP_Harp_A" / name, l, r);
    trial += "<testFile fileName=\"" + name + "\" score=\"" + std::to_string(90 - 30 * k) + "\"/>";
  }
  std::ofstream(root / "results" / "listener.xml")
      << "<?xml version=\"1.0\"?><mushra><info subjectName=\"anna\"/>" << trial << "</trial></mushra>\n";
  std::ofstream(root / "ODAQ_detailed_license.csv") << "item,license\nHarp_A,CC BY 4.0\n";
  if (!ok) std::fprintf(stderr, "could not write the tree under %s\n", argv[1]);
  return ok ? 0 : 1;
}
