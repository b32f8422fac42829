/*
 * Finds recordings on disk and turns them into level-matched sources and beds. scan sorts paths
 * into lists by file name; loadSources reads each path, mixes it to mono, cuts an excerpt at the
 * first active frame and normalises it, while loadBed keeps the level of the file and takes its
 * audio from the start. Failures become notes in the caller's list and the work goes on.
 */
#include "evaluation/corpus/SeparationCorpus.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "evaluation/corpus/SeparationMetrics.hpp"
#include "platform/audiofile/AudioFileReader.hpp"

namespace SepCorpus {

namespace {

namespace fs = std::filesystem;

constexpr int kFrameRate = 48000;
constexpr int kMaxDepth = 4;
constexpr int kActivityFrame = 960;  // 20 ms
constexpr double kActivityThresholdDB = -40;
// loadSources checks the finished excerpt against this, so asking it for fewer than 4 seconds
// rejects every file.
constexpr size_t kMinSourceSamples = 192000;  // 4 s
constexpr double kMinSourceRMS = 1e-4;
constexpr double kSourceRMS = 0.08;
constexpr size_t kBedOffset = 336000;  // 7 s

// Compared whole with the lower-cased text after the last dot, so entries must be lower case and
// carry no dot.
constexpr const char* kExtensions[] = {"wav", "flac", "aif", "aiff", "caf"};
constexpr const char* kSpeechPrefixes[] = {"speech", "dialog", "voice"};
constexpr const char* kSungPrefixes[] = {"sung", "vocal", "sing"};
constexpr const char* kBedPrefixes[] = {"music", "bed", "background", "sfx", "effects", "accompaniment"};

// Changes A to Z and leaves all other bytes alone, so UTF-8 names survive and the locale plays no
// part.
std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

template <size_t N>
bool startsWithAny(const std::string& name, const char* const (&prefixes)[N]) {
  for (const char* p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

void walk(const std::string& folder, int depth, Found& found) {
  // The root is depth 0. Since fs::status follows symbolic links, this limit also ends a walk
  // through a link that points back up.
  if (depth > kMaxDepth) return;
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // The names are collected before any is visited because directory iteration has no defined
  // order; sorting them makes the lists repeatable. An error partway through drops the whole
  // folder, including names already read.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return;  // a folder that cannot be listed yields nothing
  std::sort(names.begin(), names.end());  // byte order
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    const fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) continue;
    if (fs::is_directory(st)) {
      walk(path, depth + 1, found);
      continue;
    }
    const std::string lower = asciiLower(name);
    const size_t dot = lower.rfind('.');
    // Skips names without an extension and names whose sole dot comes first, such as ".wav".
    if (dot == std::string::npos || dot == 0) continue;
    const std::string ext = lower.substr(dot + 1);
    if (std::none_of(std::begin(kExtensions), std::end(kExtensions), [&](const char* e) { return ext == e; }))
      continue;
    // The first matching group wins, and a file that matches none is left out. "Speech_01.WAV"
    // goes to speech, with its path kept in the original case.
    if (startsWithAny(lower, kSpeechPrefixes))
      found.speech.push_back(path);
    else if (startsWithAny(lower, kSungPrefixes))
      found.sung.push_back(path);
    else if (startsWithAny(lower, kBedPrefixes))
      found.bed.push_back(path);
  }
}

// Int(seconds x 48000), kept within what a frame count can hold (negative and NaN give 0).
int64_t framesFor(double seconds) {
  const double frames = seconds * kFrameRate;
  if (!(frames > 0)) return 0;
  // Checked before the conversion, since a double beyond the range of int64_t cannot be converted
  // validly.
  return frames >= 0x1p62 ? int64_t(1) << 62 : int64_t(frames);
}

// "<folder>/<file>": the name of the folder holding the file and the file's name.
std::string label(const std::string& path) {
  const fs::path p(path);
  return p.parent_path().filename().string() + "/" + p.filename().string();
}

// The range is not checked: callers must make sure that from + count does not pass the end of x.
std::vector<float> corpusSlice(const std::vector<float>& x, size_t from, size_t count) {
  return std::vector<float>(x.begin() + std::ptrdiff_t(from), x.begin() + std::ptrdiff_t(from + count));
}

}  // namespace

Found scan(const std::string& root) {
  Found found;
  walk(root, 0, found);
  return found;
}

std::optional<std::vector<std::vector<float>>> readAudio(const std::string& path, double maxSeconds) {
  std::unique_ptr<AudioFileReader> file = AudioFileReader::open(path);
  if (!file) return std::nullopt;
  const size_t channels = size_t(std::max(file->channels(), 1));
  const int64_t limit = framesFor(maxSeconds);
  std::vector<std::vector<float>> out(channels);
  std::vector<float> block(size_t(AudioFileReader::kBlockFrames) * channels);
  // The limit is tested between blocks, so the last block is kept whole. A limit of 0 reads
  // nothing and ends in the empty result below.
  while (int64_t(out[0].size()) < limit) {
    const long got = file->read(block.data(), AudioFileReader::kBlockFrames);
    if (got <= 0) break;  // the end, or a read error: keep what came
    const size_t at = out[0].size();
    for (size_t c = 0; c < channels; ++c) {
      std::vector<float>& ch = out[c];
      ch.resize(at + size_t(got));
      // The block is interleaved: with two channels, samples 0, 2, 4 go to the first and 1, 3, 5
      // to the second.
      for (size_t i = 0; i < size_t(got); ++i) ch[at + i] = block[i * channels + c];
    }
  }
  if (out[0].empty()) return std::nullopt;
  return out;
}

std::vector<float> monoDownmix(const std::vector<std::vector<float>>& channels) {
  if (channels.empty()) return {};
  size_t n = channels[0].size();
  for (const auto& c : channels) n = std::min(n, c.size());
  const float scale = 1.0f / float(channels.size());
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    for (const auto& c : channels) s += c[i];
    out[i] = s * scale;
  }
  return out;
}

std::vector<float> excerpt(const std::vector<float>& x, double seconds) {
  const std::vector<bool> active = SepMetrics::activity(x, kActivityFrame, kActivityThresholdDB);
  const auto first = std::find(active.begin(), active.end(), true);
  // Without an active frame the excerpt begins at sample 0 and the caller judges the level. If
  // frame 3 is the first active one, it begins at 3 x 960 = 2880.
  const size_t start = first == active.end() ? 0 : size_t(first - active.begin()) * kActivityFrame;
  const size_t count = size_t(std::min<int64_t>(framesFor(seconds), int64_t(x.size() - start)));
  return corpusSlice(x, start, count);
}

std::vector<float> normalised(const std::vector<float>& x, double rms) {
  if (x.empty()) return x;
  const double r = std::sqrt(SepMetrics::energy(x) / double(x.size()));
  // Written as a negation so that a NaN level also returns x unchanged. Otherwise an RMS of 0.02
  // with a target of 0.08 gives a gain of 4.
  if (!(r > 1e-12)) return x;
  const float gain = static_cast<float>(rms / r);
  std::vector<float> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = x[i] * gain;
  return out;
}

std::vector<Source> loadSources(const std::vector<std::string>& paths, const std::string& cls, int limit,
                                double seconds, std::vector<std::string>& notes) {
  std::vector<Source> sources;
  for (const std::string& path : paths) {
    // Counts accepted sources, so rejected files do not use up the limit.
    if (int64_t(sources.size()) >= limit) break;
    // The extra 30 seconds leave room for a quiet lead-in that excerpt will skip.
    const auto channels = readAudio(path, seconds + 30);
    if (!channels) {
      notes.push_back("unreadable: " + path);
      continue;
    }
    const std::vector<float> x = excerpt(monoDownmix(*channels), seconds);
    // The length test comes first and so keeps an empty excerpt out of the division.
    if (x.size() < kMinSourceSamples || !(std::sqrt(SepMetrics::energy(x) / double(x.size())) > kMinSourceRMS)) {
      notes.push_back("too short or silent: " + path);
      continue;
    }
    sources.push_back(Source{cls + " " + label(path), normalised(x, kSourceRMS), path});
  }
  return sources;
}

std::optional<Bed> loadBed(const std::string& path, double seconds, std::vector<std::string>& notes) {
  // Enough for both layouts: for 10 seconds it asks for 60, while the mono case needs 17.
  const auto channels = readAudio(path, 2 * seconds + 40);
  if (!channels) {
    notes.push_back("unreadable bed: " + path);
    return std::nullopt;
  }
  const size_t n = size_t(framesFor(seconds));
  const std::vector<std::vector<float>>& ch = *channels;
  if (ch.size() >= 2 && ch[0].size() >= n && ch[1].size() >= n)
    return Bed{"bed " + label(path) + " (stereo stem)", corpusSlice(ch[0], 0, n), corpusSlice(ch[1], 0, n), path};
  // One channel must supply both sides, so it has to reach 7 seconds past the bed's length; the
  // offset keeps left and right from being the same signal.
  if (ch[0].size() >= n + kBedOffset)
    return Bed{"bed " + label(path) + " (mono stem, L/R = excerpts 7 s apart)", corpusSlice(ch[0], 0, n),
               corpusSlice(ch[0], kBedOffset, n), path};
  notes.push_back("bed too short for a decorrelated pair: " + path);
  return std::nullopt;
}

}  // namespace SepCorpus
