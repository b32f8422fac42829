#pragma once
// AudioFileReader: reads a WAV, FLAC, AIFF or CAF file as interleaved 32-bit float frames at
// 48,000 Hz, a block at a time (libsndfile decodes; libsamplerate converts other rates in
// streaming mode; a file already at 48 kHz is passed through untouched). For the offline
// evaluation's corpus of user files: errors are values with a sentence, nothing throws. One
// reader belongs to one thread; not for the real-time threads (it allocates and blocks on disk).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

enum class AudioFileError {
  cannotOpen,       // missing, unreadable, or not an audio file libsndfile recognises
  unsupported,      // an audio format other than WAV, FLAC, AIFF or CAF
  unconvertibleRate,  // a rate the converter cannot bring to 48 kHz (ratio outside 1/256 ... 256)
  readFailed,       // decoding or conversion failed part-way
};

// The sentence for an error ("The audio file could not be opened.", ...).
std::string_view describe(AudioFileError error);

class AudioFileReader {
 public:
  static constexpr int kOutputRate = 48000;
  // The most frames one read() hands back.
  static constexpr int kBlockFrames = 8192;

  // Opens path; on failure returns null and sets *error (when given).
  static std::unique_ptr<AudioFileReader> open(const std::string& path, AudioFileError* error = nullptr);

  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  int channels() const;
  // The file's own rate in Hz.
  int fileRate() const;

  // Reads up to maxFrames (at most kBlockFrames) frames at 48 kHz into out, which holds
  // maxFrames * channels() floats, interleaved. Returns the frame count (0 at the end of the
  // file), or -1 and sets *error when decoding or conversion fails.
  long read(float* out, int maxFrames, AudioFileError* error = nullptr);

  // Test hook: how many times open() has been called in this process.
  static uint64_t openCount();

 private:
  struct Impl;
  explicit AudioFileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
