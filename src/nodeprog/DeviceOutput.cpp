#include "nodeprog/DeviceOutput.hpp"

#include <algorithm>
#include <cmath>

namespace {
constexpr uint32_t kMaxCycleFrames = 16384;
constexpr double kBaselineFrames = 2 * 48000.0;
}  // namespace

DeviceOutput::DeviceOutput(Options options, std::shared_ptr<AudioSystem> system)
    : options_(std::move(options)), system_(std::move(system)) {
  periodNs_.store(1e9 / options_.sampleRate);
}

std::string DeviceOutput::description() const {
  std::string text = "device audio_system=" + system_->name();
  if (!deviceUID_.empty()) text += " device=" + deviceUID_;
  return text;
}

DeviceOutput::~DeviceOutput() { stop(); }

bool DeviceOutput::start(Renderer& renderer, std::string* error) {
  if (running_) return true;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::optional<AudioDeviceId> dev =
      options_.deviceUID.empty() ? system_->defaultOutputDevice() : system_->deviceForUID(options_.deviceUID);
  // Each reason says what the user can do next: the node ends with it.
  const std::string otherDevice = "name another output with --device UID, or leave --device out for the default output";
  if (!dev && !options_.deviceUID.empty()) {
    return fail("no output device has the uid \"" + options_.deviceUID + "\": " + otherDevice);
  }
  if (!dev) {
    // A default the audio system names but that is no output device here (a node of another
    // program, one going away) is not the same as none at all.
    const auto named = system_->defaultOutputName();
    return fail(named ? "the audio system's default output \"" + *named +
                            "\" is not an output device this node can play to: name one with --device UID "
                            "(wpctl status lists the outputs PipeWire sees)"
                      : "the audio system has no default output device: connect or switch on a speaker (wpctl "
                        "status lists the outputs PipeWire sees), or name one with --device UID");
  }
  auto info = system_->deviceInfo(*dev);
  if (!info || info->outputChannels == 0) return fail("the chosen audio device has no output: " + otherDevice);
  if (info->nominalSampleRate != options_.sampleRate &&
      system_->setNominalSampleRate(*dev, options_.sampleRate) != AudioError::ok) {
    return fail("the output device \"" + info->name +
                "\" does not run at 48000 Hz: allow that rate in PipeWire (default.clock.allowed-rates), or " +
                otherDevice);
  }
  device_ = *dev;
  deviceUID_ = info->uid;
  renderer_ = &renderer;
  scratch_.assign(std::size_t(kMaxCycleFrames) * std::size_t(options_.channels), 0.0f);
  baseSample_ = -1;
  lastSample_ = -1;
  AudioIOCallback cb = [this](const AudioBufferListView&, const AudioBufferListView& out, const AudioIOTimes& t) {
    cycle(out, t);
  };
  AudioStatus status = system_->createIOProc(device_, cb, &proc_);
  if (status != AudioError::ok)
    return fail("cannot open the output device \"" + info->name + "\": " + audioStatusText(status) + "; " + otherDevice);
  status = system_->startIO(device_, proc_);
  if (status != AudioError::ok) {
    system_->destroyIOProc(device_, proc_);
    return fail("cannot start the output device \"" + info->name + "\": " + audioStatusText(status) + "; " +
                otherDevice);
  }
  running_ = true;
  return true;
}

void DeviceOutput::stop() {
  if (!running_) return;
  running_ = false;
  system_->stopIO(device_, proc_);
  system_->destroyIOProc(device_, proc_);
}

void DeviceOutput::cycle(const AudioBufferListView& output, const AudioIOTimes& times) {
  if (output.count == 0) return;
  const uint32_t frames = std::min(output[0].frames(), kMaxCycleFrames);
  if (frames == 0) return;
  // The device's frame period on the host clock, over a long baseline.
  const double sample = times.outputSampleTime;
  if (baseSample_ < 0 || lastSample_ < 0 || std::fabs(sample - lastSample_ - double(frames)) > 1.0 ||
      times.outputHostTime < baseHostNs_) {
    baseSample_ = sample;
    baseHostNs_ = times.outputHostTime;
  } else if (sample - baseSample_ >= kBaselineFrames) {
    const double p = double(times.outputHostTime - baseHostNs_) / (sample - baseSample_);
    // A measurement far from the nominal rate is a clock fault, not a crystal: keep the last one.
    if (std::fabs(p * options_.sampleRate / 1e9 - 1) < 0.01) periodNs_.store(p, std::memory_order_relaxed);
  }
  lastSample_ = sample;
  const uint64_t pipelineNs = uint64_t(std::llround(std::max(0.0, options_.pipelineMs) * 1e6));
  const int channels = options_.channels;
  renderer_->render(scratch_.data(), int(frames), times.outputHostTime + pipelineNs,
                    periodNs_.load(std::memory_order_relaxed));
  // Node channel c goes to device channel c, across the device's buffers.
  int c = 0;
  for (uint32_t b = 0; b < output.count; ++b) {
    AudioBuffer& buf = output[b];
    const uint32_t n = std::min(buf.frames(), frames);
    for (uint32_t ch = 0; ch < buf.numberChannels; ++ch, ++c) {
      if (c >= channels) continue;
      for (uint32_t i = 0; i < n; ++i)
        buf.data[std::size_t(i) * buf.numberChannels + ch] = scratch_[std::size_t(i) * std::size_t(channels) + std::size_t(c)];
    }
  }
  blocks_.fetch_add(1, std::memory_order_relaxed);
}
