#pragma once
// Writes small audio files for the reader's tests and benchmarks with libsndfile (WAV, FLAC,
// AIFF, CAF, ...): the samples given per channel, in the format asked.
#include <sndfile.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

namespace AudioFileWriting {

// Writes channels (equal lengths, interleaved by the writer) at rate in the given format.
template <typename T>
bool writeFrames(const std::string& path, int format, int rate, const std::vector<std::vector<T>>& channels) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = int(channels.size());
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const size_t n = channels.empty() ? 0 : channels[0].size();
  std::vector<T> interleaved(n * channels.size());
  for (size_t i = 0; i < n; ++i)
    for (size_t c = 0; c < channels.size(); ++c) interleaved[i * channels.size() + c] = channels[c][i];
  sf_count_t written = 0;
  if constexpr (std::is_same_v<T, float>)
    written = sf_writef_float(f, interleaved.data(), sf_count_t(n));
  else
    written = sf_writef_int(f, interleaved.data(), sf_count_t(n));
  return sf_close(f) == 0 && written == sf_count_t(n);
}

// Integer samples of `bits` width (16 or 24), written exactly (left-aligned in 32 bits).
inline bool writeInts(const std::string& path, int format, int rate,
                      const std::vector<std::vector<int32_t>>& channels, int bits) {
  std::vector<std::vector<int>> aligned(channels.size());
  for (size_t c = 0; c < channels.size(); ++c)
    for (int32_t v : channels[c]) aligned[c].push_back(int(uint32_t(v) << (32 - bits)));
  return writeFrames<int>(path, format, rate, aligned);
}

// Float samples (scaled by libsndfile for integer formats, clipped).
inline bool writeFloats(const std::string& path, int format, int rate,
                        const std::vector<std::vector<float>>& channels) {
  return writeFrames<float>(path, format, rate, channels);
}

// A 16-bit WAV of the given float channels (scaled by libsndfile, clipped).
inline bool writeWav16(const std::string& path, int rate, const std::vector<std::vector<float>>& channels) {
  return writeFloats(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, rate, channels);
}

}  // namespace AudioFileWriting
