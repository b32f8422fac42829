#pragma once
// evaluation/corpus: the material the separation instruments run on: the synthetic and scanned
// sources, the test cases, the per-case metrics and proxies, and the probe and shadow that read
// the extraction bus while it runs.
//
// SepCorpus: the material of the separation evaluation: the records that carry sources, beds
// and test cases, the scan of a folder of real recordings, the 48 kHz audio reader, and the
// loaders that turn files into normalised mono sources and stereo beds. Nothing throws: a file
// that cannot be used is skipped with one note appended to the caller's list. Any thread (one
// call at a time per notes list).
#include <optional>
#include <string>
#include <vector>

namespace SepCorpus {

// One mono source; origin is the file path, or "synthetic".
struct Source {
  std::string name;
  std::vector<float> samples;
  std::string origin;
};

// One stereo bed.
struct Bed {
  std::string name;
  std::vector<float> l;
  std::vector<float> r;
  std::string origin;
};

// One separation test case: the mixture (l, r) = placed source part (pL, pR) + bed part (aL, aR).
struct Case {
  std::string name;
  std::string cls;
  std::vector<float> l, r;
  std::vector<float> pL, pR;
  std::vector<float> aL, aR;
  std::vector<float> src;
  std::optional<std::vector<float>> speech;  // the source, when the case is speech
  std::string origin;
};

// Files found by a scan, each list in walk order.
struct Found {
  std::vector<std::string> speech;
  std::vector<std::string> sung;
  std::vector<std::string> bed;
};

// Walks root and the folders down to four levels below it (entries in byte order of their names,
// depth-first), classing .wav/.flac/.aif/.aiff/.caf files by the prefix of their lower-cased name.
// An unreadable or missing root gives three empty lists.
Found scan(const std::string& root);

// The file's channels at 48 kHz, read until the first holds at least Int(maxSeconds x 48000)
// frames (it may hold up to one 8192-frame block more); nothing when it cannot be read or yields
// no frame.
std::optional<std::vector<std::vector<float>>> readAudio(const std::string& path, double maxSeconds);

// The mean of the channels over the shortest one's length.
std::vector<float> monoDownmix(const std::vector<std::vector<float>>& channels);
// x from its first 20 ms frame within 40 dB of the loudest, at most `seconds` long.
std::vector<float> excerpt(const std::vector<float>& x, double seconds);
// x scaled to the given RMS; a silent or empty x unchanged.
std::vector<float> normalised(const std::vector<float>& x, double rms);

// Up to `limit` sources named "<cls> <folder>/<file>", each an excerpt of `seconds` (at least 4 s
// and not silent) normalised to RMS 0.08.
std::vector<Source> loadSources(const std::vector<std::string>& paths, const std::string& cls, int limit,
                                double seconds, std::vector<std::string>& notes);
// A stereo bed of `seconds` from a file's first two channels, or from one channel with the
// right 7 s later than the left.
std::optional<Bed> loadBed(const std::string& path, double seconds, std::vector<std::string>& notes);

}  // namespace SepCorpus
