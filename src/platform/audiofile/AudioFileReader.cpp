/*
 * Opens an audio file, checks its container and rate, and hands out interleaved float frames at
 * the output rate. open() builds the whole state and gives it to a reader only once every check
 * has passed. read() then takes one of two paths: straight from the decoder when the rates match,
 * or through a block of decoded frames that feeds the converter. Position, leftover input and end
 * flags live in Impl between calls, so successive reads continue one stream.
 */
#include "platform/audiofile/AudioFileReader.hpp"

#include <samplerate.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

// Counts attempts, failed ones included, since open() adds to it before doing anything else.
std::atomic<uint64_t> gOpenCount{0};

// The converter: sinc medium quality (about 121 dB signal-to-noise, 90 % of the band kept).
constexpr int kConverter = SRC_SINC_MEDIUM_QUALITY;

bool supportedContainer(int format) {
  switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_CAF:
      return true;
    default:
      return false;
  }
}

void set(AudioFileError* out, AudioFileError e) {
  if (out) *out = e;
}

}  // namespace

std::string_view describe(AudioFileError error) {
  switch (error) {
    case AudioFileError::cannotOpen:
      return "The audio file could not be opened.";
    case AudioFileError::unsupported:
      return "The file is not a WAV, FLAC, AIFF or CAF audio file.";
    case AudioFileError::unconvertibleRate:
      return "The file's sample rate cannot be converted to 48 kHz.";
    case AudioFileError::readFailed:
      return "The audio file could not be read to its end.";
  }
  return "The audio file could not be read.";
}

// Owns both library handles, so an early return from open() releases whatever had been acquired by
// then.
struct AudioFileReader::Impl {
  SNDFILE* file = nullptr;
  SF_INFO info{};
  SRC_STATE* converter = nullptr;  // null when the file is already at 48 kHz
  double ratio = 1;
  std::vector<float> input;  // decoded frames waiting for the converter
  long inputStart = 0;       // first waiting frame
  long inputFrames = 0;      // waiting frames
  bool endOfFile = false;
  bool finished = false;

  ~Impl() {
    if (converter) src_delete(converter);
    if (file) sf_close(file);
  }
};

AudioFileReader::AudioFileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here rather than in the header because unique_ptr needs the complete Impl to delete
// it.
AudioFileReader::~AudioFileReader() = default;

uint64_t AudioFileReader::openCount() { return gOpenCount.load(); }

std::unique_ptr<AudioFileReader> AudioFileReader::open(const std::string& path, AudioFileError* error) {
  gOpenCount.fetch_add(1);
  auto impl = std::make_unique<Impl>();
  impl->file = sf_open(path.c_str(), SFM_READ, &impl->info);
  if (!impl->file || impl->info.channels < 1) {
    set(error, AudioFileError::cannotOpen);
    return nullptr;
  }
  if (!supportedContainer(impl->info.format)) {
    set(error, AudioFileError::unsupported);
    return nullptr;
  }
  if (impl->info.samplerate != kOutputRate) {
    // Output rate over input rate: a 44100 Hz file gives about 1.088, so 441 frames become about
    // 480. The division is in floating point, so a zero rate does not trap before the check below
    // rejects it.
    impl->ratio = double(kOutputRate) / double(impl->info.samplerate);
    if (impl->info.samplerate <= 0 || !src_is_valid_ratio(impl->ratio)) {
      set(error, AudioFileError::unconvertibleRate);
      return nullptr;
    }
    int err = 0;
    impl->converter = src_new(kConverter, impl->info.channels, &err);
    if (!impl->converter) {
      set(error, AudioFileError::unconvertibleRate);
      return nullptr;
    }
    // Sized once for a full block of every channel, 16384 floats for stereo; the direct path
    // leaves it empty.
    impl->input.resize(size_t(kBlockFrames) * size_t(impl->info.channels));
  }
  return std::unique_ptr<AudioFileReader>(new AudioFileReader(std::move(impl)));
}

int AudioFileReader::channels() const { return impl_->info.channels; }
int AudioFileReader::fileRate() const { return impl_->info.samplerate; }

long AudioFileReader::read(float* out, int maxFrames, AudioFileError* error) {
  Impl& m = *impl_;
  // A zero or negative request returns 0, which looks the same as the end of the file, so callers
  // should ask for at least one frame.
  const long want = std::clamp(maxFrames, 0, kBlockFrames);
  if (want == 0 || m.finished) return 0;
  const long ch = m.info.channels;
  if (!m.converter) {
    const sf_count_t got = sf_readf_float(m.file, out, want);
    if (sf_error(m.file) != SF_ERR_NO_ERROR) {
      set(error, AudioFileError::readFailed);
      return -1;
    }
    // A short block does not end the stream; the end is noted when a read yields nothing.
    if (got <= 0) m.finished = true;
    return long(std::max<sf_count_t>(got, 0));
  }

  long produced = 0;
  while (produced < want) {
    // Refills only after the converter has used up the previous block, because the new one
    // overwrites it from the start.
    if (m.inputFrames == 0 && !m.endOfFile) {
      const sf_count_t got = sf_readf_float(m.file, m.input.data(), kBlockFrames);
      if (sf_error(m.file) != SF_ERR_NO_ERROR) {
        set(error, AudioFileError::readFailed);
        return -1;
      }
      m.inputStart = 0;
      m.inputFrames = long(std::max<sf_count_t>(got, 0));
      if (m.inputFrames == 0) m.endOfFile = true;
    }
    SRC_DATA d{};
    d.data_in = m.input.data() + m.inputStart * ch;
    d.input_frames = m.inputFrames;
    d.data_out = out + produced * ch;
    d.output_frames = want - produced;
    d.src_ratio = m.ratio;
    // Tells the converter that no more input follows, so it releases the tail still held in its
    // filter.
    d.end_of_input = m.endOfFile ? 1 : 0;
    if (src_process(m.converter, &d) != 0) {
      set(error, AudioFileError::readFailed);
      return -1;
    }
    // The converter may take part of the input and fill part of the output, so both positions
    // advance by what it reports. Leftover frames wait for the next pass or the next read().
    m.inputStart += d.input_frames_used;
    m.inputFrames -= d.input_frames_used;
    produced += d.output_frames_gen;
    // Input running out is not enough to stop, as the converter may still be giving up its tail.
    // The last frames are returned first, and the following call returns 0.
    if (m.endOfFile && m.inputFrames == 0 && d.output_frames_gen == 0) {
      m.finished = true;
      break;
    }
  }
  return produced;
}
