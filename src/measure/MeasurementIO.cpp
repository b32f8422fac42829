/*
 * Turns a list of entries into one timed programme, runs it on the audio system's callbacks and
 * waits on the calling thread until it is over. A single PlayRecord is shared between the two
 * sides: the callbacks fill it while this thread polls its progress. The order is validate,
 * create, start, poll, clean up and only then read the results.
 */
#include "measure/MeasurementIO.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "measure/MeasurementIORt.hpp"
#include "platform/Text.hpp"

namespace MeasurementIO {

namespace {
// A device that has not pulled its first buffer by then is not running.
constexpr double kStartTimeoutSeconds = 3.0;
// Allowance on top of the programme's own length: 10 s of programme and tail is given up after 13
// s.
constexpr double kEndSlackSeconds = 3.0;
constexpr auto kPoll = std::chrono::milliseconds(5);
}  // namespace

// Each early exit sets a failure and leaves the recording empty. The host time pointers may be
// null; a time that was not seen leaves the caller's value untouched, so initialise it beforehand.
// Known times are written even after a cancel or a timeout.
Result run(AudioSystem& system, AudioDeviceId aggregateID, double sampleRate, const std::vector<Entry>& entries,
           double tailSeconds, const std::function<bool()>& shouldAbort, uint64_t* firstInputHost,
           uint64_t* firstOutputHost, uint64_t* firstInputWallHost, bool localInput) {
  Result out;
  if (!(sampleRate > 0)) {
    out.failure = Failure{"The measurement needs a sample rate."};
    return out;
  }
  int64_t programme = 0;
  std::vector<MeasureRt::PlayEntry> play;
  for (const Entry& e : entries) {
    if (e.startFrame < 0) {
      out.failure = Failure{"A measurement entry starts before the programme."};
      return out;
    }
    programme = std::max<int64_t>(programme, e.startFrame + static_cast<int64_t>(e.templ.size()));
    play.push_back(MeasureRt::PlayEntry{e.startFrame, e.channels, e.templ});
  }
  // The programme ends with the entry that finishes last, not the last one listed. One entry at
  // frame 48000 with 14400 samples and a 0.5 s tail at 48 kHz gives 62400 + 24000 = 86400 frames.
  // A negative tail counts as zero.
  const auto total = static_cast<std::size_t>(programme + static_cast<int64_t>(std::max(0.0, tailSeconds) * sampleRate));

  std::optional<AudioDeviceId> input;
  if (localInput) {
    input = system.defaultInputDevice();
    const auto info = input ? system.deviceInfo(*input) : std::nullopt;
    if (!input || !info || info->inputChannels == 0) {
      out.failure = Failure{"No microphone to record the measurement with."};
      return out;
    }
  }

  // The callbacks hold a reference to this local object, so every return after a process has been
  // created must go through cleanup first.
  MeasureRt::PlayRecord pr(std::move(play), total, sampleRate, localInput);
  AudioProcessHandle outProc = 0, inProc = 0;
  // A non-zero handle marks a process that exists, so this also serves a start-up that failed
  // halfway.
  auto cleanup = [&] {
    if (outProc) {
      system.stopProcess(aggregateID, outProc);
      system.destroyProcess(aggregateID, outProc);
    }
    if (inProc) {
      system.stopProcess(*input, inProc);
      system.destroyProcess(*input, inProc);
    }
  };
  AudioStatus st = system.createProcess(
      aggregateID,
      [&pr](const AudioBufferListView&, const AudioBufferListView& o, const AudioProcessTimes& t) { pr.onOutput(o, t); },
      &outProc);
  if (st == AudioError::ok && input)
    st = system.createProcess(
        *input,
        [&pr](const AudioBufferListView& in, const AudioBufferListView&, const AudioProcessTimes& t) { pr.onInput(in, t); },
        &inProc);
  // The input starts first so that the microphone is already running when the first programme
  // frame plays. Input that arrives before then has no place on the time line and is dropped.
  if (st == AudioError::ok && input) st = system.startProcess(*input, inProc);
  if (st == AudioError::ok) st = system.startProcess(aggregateID, outProc);
  if (st != AudioError::ok) {
    cleanup();
    out.failure = Failure{Text::format("The measurement could not start the array (status %d).", static_cast<int>(st))};
    return out;
  }

  const auto begin = std::chrono::steady_clock::now();
  const auto deadline = begin + std::chrono::duration<double>(static_cast<double>(total) / sampleRate + kEndSlackSeconds);
  bool aborted = false, timedOut = false;
  while (!pr.done()) {
    if (shouldAbort && shouldAbort()) {
      aborted = true;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Two limits apply: a short one for a device that never starts pulling, and the overall
    // deadline for one that stalls later or whose input never reaches the end.
    if ((!pr.outputStarted() && now - begin > std::chrono::duration<double>(kStartTimeoutSeconds)) || now > deadline) {
      timedOut = true;
      break;
    }
    std::this_thread::sleep_for(kPoll);
  }
  // Stop the callbacks before the recording is read, since they write to it without a lock.
  cleanup();
  if (firstInputHost && pr.firstInputHost()) *firstInputHost = pr.firstInputHost();
  if (firstOutputHost && pr.firstOutputHost()) *firstOutputHost = pr.firstOutputHost();
  if (firstInputWallHost && pr.firstInputWallHost()) *firstInputWallHost = pr.firstInputWallHost();
  if (aborted) {
    out.failure = Failure{kCanceled};
    return out;
  }
  if (timedOut) {
    out.failure = Failure{kTimedOut};
    return out;
  }
  out.recording = pr.recording();
  return out;
}

}  // namespace MeasurementIO
