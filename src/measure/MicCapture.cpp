/*
 * Captures a mono stretch of the default input device and blocks the caller until it is filled.
 * The path runs from finding a device with input channels, through matching its nominal rate, to
 * starting an IO callback that feeds a recorder on the stack, which this thread polls until full
 * or past a deadline. A switched rate stays switched on return; the old one waits in the shared
 * slot for others to restore. Every failure comes back as a sentence in the result.
 */
#include "measure/MicCapture.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "measure/MeasurementIORt.hpp"
#include "platform/Text.hpp"

namespace MicCapture {

namespace {
constexpr auto kCapturePoll = std::chrono::milliseconds(5);
}  // namespace

std::mutex& rateLock() {
  static std::mutex m;
  return m;
}

std::optional<SavedRate>& savedRate() {
  static std::optional<SavedRate> saved;
  return saved;
}

void trySetRate(AudioSystem& system, AudioDeviceId id, double rate) { (void)system.setNominalSampleRate(id, rate); }

Result record(double seconds, double sampleRate) {
  auto system = sharedAudioSystem();
  if (!system) return Result{std::nullopt, "No input device for sync tracking."};
  return record(*system, seconds, sampleRate);
}

Result record(AudioSystem& system, double seconds, double sampleRate) {
  Result out;
  const auto device = system.defaultInputDevice();
  const auto info = device ? system.deviceInfo(*device) : std::nullopt;
  if (!device || !info || info->inputChannels == 0) {
    out.error = "No input device for sync tracking.";
    return out;
  }
  const auto nominal = system.nominalSampleRate(*device).value_or(0);
  if (std::fabs(nominal - sampleRate) > 1) {
    trySetRate(system, *device, sampleRate);
    {
      std::lock_guard<std::mutex> g(rateLock());
      // Only the first switch is remembered. A later capture must not overwrite an entry that
      // nobody has put back yet.
      if (!savedRate()) savedRate() = SavedRate{*device, nominal};
    }
    // The switch reports nothing, so the rate is read back to learn whether it took.
    const auto now = system.nominalSampleRate(*device).value_or(0);
    if (std::fabs(now - sampleRate) > 1) {
      out.error = Text::format("Mic won't run at %.0f Hz.", sampleRate);
      return out;
    }
  }
  const auto frames = static_cast<std::size_t>(std::max(0.0, seconds * sampleRate));
  MeasureRt::InputRecorder recorder(frames);
  AudioProcessHandle proc = 0;
  AudioStatus st = system.createProcess(
      *device,
      [&recorder](const AudioBufferListView& in, const AudioBufferListView&, const AudioProcessTimes& t) {
        // The callback holds a reference to the local recorder, so the process must be stopped and
        // destroyed before this function returns.
        recorder.onInput(in, t);
      },
      &proc);
  if (st == AudioError::ok) st = system.startProcess(*device, proc);
  if (st != AudioError::ok) {
    // A non-zero handle here means creation gave one but a later step failed.
    if (proc) system.destroyProcess(*device, proc);
    out.error = Text::format("Mic stream failed (status %d).", static_cast<int>(st));
    return out;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + timeoutSlackSeconds().load());
  while (!recorder.done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kCapturePoll);
  // Stopping comes before the samples are read, on the timeout path too.
  system.stopProcess(*device, proc);
  system.destroyProcess(*device, proc);
  if (!recorder.done()) {
    out.error = "Mic capture timed out.";
    return out;
  }
  out.recording = Recording{recorder.samples(), recorder.startHost()};
  return out;
}

}  // namespace MicCapture
