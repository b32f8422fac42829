#include "nodeprog/DeviceOutput.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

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
  // Played to in place of an array's input (the default output while the array plays).
  if (!standsInFor_.empty()) text += " instead_of_array_input=" + standsInFor_;
  return text;
}

DeviceOutput::~DeviceOutput() { stop(); }

bool DeviceOutput::start(Renderer& renderer, std::string* error) {
  std::lock_guard<std::mutex> lock(attachMutex_);
  if (running_) return true;
  renderer_ = &renderer;
  scratch_.assign(std::size_t(kMaxCycleFrames) * std::size_t(options_.channels), 0.0f);
  if (!attach(error)) return false;
  running_ = true;
  // The audio server restarted (an update, a crash): the stream went with the old connection.
  // The output opens again on the new one, and, while its device is not there yet (a default
  // that comes back later), whenever the device list changes. Run on the backend's
  // notification thread.
  const AudioExecutor inPlace = [](std::function<void()> work) { work(); };
  system_->addListener(kSystemObjectId, AudioProperty::serviceRestarted, inPlace,
                       [this] { reattach(true); }, &restartListener_);
  system_->addListener(kSystemObjectId, AudioProperty::deviceList, inPlace, [this] { reattach(false); },
                       &deviceListListener_);
  return true;
}

bool DeviceOutput::attach(std::string* error) {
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
  // A speaker array's input on this computer (its tap, or the front that stands for it while the
  // array plays) carries what it hears to every speaker, this node among them: played into, the
  // array would hear itself and howl. The node plays to the output the array stands in for.
  standsInFor_.clear();
  if (auto standsFor = system_->arrayInputStandsFor(*dev)) {
    const std::string input = system_->deviceUID(*dev).value_or("?");
    const std::optional<AudioDeviceId> own = standsFor->empty() ? std::nullopt : system_->deviceForUID(*standsFor);
    if (!own || system_->arrayInputStandsFor(*own)) {
      return fail(std::string(options_.deviceUID.empty() ? "the audio system's default output" : "the output asked for") +
                  " \"" + input +
                  "\" is the input of a speaker array on this computer, and playing into it would feed the array "
                  "back into itself; name this computer's own output with --device UID (wpctl status lists the "
                  "outputs PipeWire sees)");
    }
    dev = own;
    standsInFor_ = input;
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
  baseSample_ = -1;
  lastSample_ = -1;
  AudioProcessCallback cb = [this](const AudioBufferListView&, const AudioBufferListView& out, const AudioProcessTimes& t) {
    cycle(out, t);
  };
  AudioStatus status = system_->createProcess(device_, cb, &proc_);
  if (status != AudioError::ok)
    return fail("cannot open the output device \"" + info->name + "\": " + audioStatusText(status) + "; " + otherDevice);
  status = system_->startProcess(device_, proc_);
  if (status != AudioError::ok) {
    system_->destroyProcess(device_, proc_);
    return fail("cannot start the output device \"" + info->name + "\": " + audioStatusText(status) + "; " +
                otherDevice);
  }
  attached_ = true;
  return true;
}

void DeviceOutput::detach() {
  if (!attached_) return;
  attached_ = false;
  system_->stopProcess(device_, proc_);
  system_->destroyProcess(device_, proc_);
}

void DeviceOutput::reattach(bool restarted) {
  std::lock_guard<std::mutex> lock(attachMutex_);
  if (!running_ || (attached_ && !restarted)) return;
  detach();
  std::string why;
  if (attach(&why)) {
    std::fprintf(stderr, "node: the audio system came back: playing on \"%s\" again\n", deviceUID_.c_str());
  } else if (restarted) {
    std::fprintf(stderr, "node: the audio system came back, the output not yet (%s); it opens when it appears\n",
                 why.c_str());
  }
}

void DeviceOutput::stop() {
  // The listeners first: once removed, no reattach runs or starts.
  for (AudioListenerID* id : {&restartListener_, &deviceListListener_}) {
    if (*id) system_->removeListener(*id);
    *id = 0;
  }
  std::lock_guard<std::mutex> lock(attachMutex_);
  if (!running_) return;
  running_ = false;
  detach();
}

void DeviceOutput::cycle(const AudioBufferListView& output, const AudioProcessTimes& times) {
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
