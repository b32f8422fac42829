/*
 * Takes the array manager through a full round on the given audio system: find a tap and an
 * output, build, check, run IO, remove. A missing device or a failed build ends the run early with
 * a FAIL line; after that every check is reported even when one before it failed, and the verdict
 * combines them. The IO callback runs beside the waiting code and talks to it only through two
 * atomics.
 */
#include "model/AggregateSelfTest.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "model/AggregateManager.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "platform/audio/AudioSystem.hpp"

namespace {

// IO cycles the check waits for, and how long at most.
constexpr int kIOCycles = 10;
// Ample for ten cycles: with 1024-frame buffers at 48 kHz they take about 0.2 s.
constexpr auto kIOWait = std::chrono::seconds(3);

const char* verdict(bool ok) { return ok ? "ok" : "FAIL"; }

}  // namespace

namespace AggregateSelfTest {

std::string run() { return run(sharedAudioSystem()); }

// The build removes any array of the program already on this audio system, so a run ends one that
// is playing.
std::string run(const std::shared_ptr<AudioSystem>& system) {
  std::string report = "aggregate self-test (audio system: " + system->name() + ")";
  bool pass = true;
  auto add = [&](const std::string& line) { report += "\n" + line; };

  AudioSystemDiscovery discovery(system);
  auto tap = discovery.tapLookup();
  add("tap: " + (tap ? tap->uid : std::string("none FAIL")));

  // The built-in speakers, else the first output the discovery lists.
  std::optional<AudioDeviceInfo> speakers;
  // Built-in speakers win wherever they stand in the list; the first output whose details can be
  // read is kept only as the fallback.
  for (const auto& d : discovery.scan()) {
    auto info = system->deviceInfo(d.coreAudioID);
    if (!info) continue;
    if (info->transport == AudioTransport::builtIn) {
      speakers = info;
      break;
    }
    if (!speakers) speakers = info;
  }
  add("speakers: " + (speakers ? speakers->name + " (" + speakers->uid + ")" : std::string("none FAIL")));
  if (!tap || !speakers) {
    add("AGG_TEST: FAIL");
    return report;
  }
  // May be empty when the tap's details cannot be read; its channels then count as 0 in the check
  // below.
  auto tapInfo = system->deviceInfo(tap->id);

  RealAggregateManager manager(system);
  AggregateBuild built = manager.build(tap->uid, {speakers->uid});
  if (!built.ok()) {
    add("built: FAIL " + built.error);
    add("AGG_TEST: FAIL");
    return report;
  }
  const AggregateLayout& layout = *built.layout;
  std::string offsets;
  for (const auto& [uid, offset] : layout.channelOffset) {
    offsets += (offsets.empty() ? "" : ", ") + uid + ": " + std::to_string(offset);
  }
  add("built: id " + std::to_string(layout.aggregateID) + ", offsets {" + offsets + "}, total " +
      std::to_string(layout.totalOutputChannels) + ", tap inputs " + std::to_string(layout.tapInputChannels) +
      ", rate " + std::to_string(static_cast<long long>(layout.sampleRate)));

  // An empty lookup never equals an id, so a missing device fails here without a separate test.
  bool visible = system->deviceForUID(std::string(RealAggregateManager::kUID)) == layout.aggregateID;
  add(std::string("check: device visible ") + verdict(visible));
  // The array's outputs begin with the tap's own: a tap with 8 output channels and stereo speakers
  // should give 10.
  int expected = int(tapInfo ? tapInfo->outputChannels : 0) + int(speakers->outputChannels);
  bool channels = layout.totalOutputChannels == expected &&
                  layout.tapInputChannels == int(tapInfo ? tapInfo->inputChannels : 0);
  add(std::string("check: channel count ") + verdict(channels));
  // The speakers are the only output and so the main member, whose rate the array should run at.
  // The test for more than 0 keeps two unknown rates from passing as equal.
  bool rate = layout.sampleRate > 0 && layout.sampleRate == speakers->nominalSampleRate;
  add(std::string("check: rate ") + verdict(rate));

  // IO: the array's callback must run with the expected buffer shape.
  std::atomic<int> cycles{0};
  // Starts true and is only ever cleared, so one misshapen cycle fails the check.
  std::atomic<bool> shapeOK{true};
  const uint32_t wantOut = uint32_t(layout.totalOutputChannels);
  AudioProcessHandle proc = 0;
  // The callback holds references to locals of this function, so it must be stopped and destroyed
  // before they go out of scope.
  bool io = system->createProcess(
                layout.aggregateID,
                [&](const AudioBufferListView&, const AudioBufferListView& out, const AudioProcessTimes&) {
                  if (out.totalChannels() != wantOut) shapeOK = false;
                  cycles.fetch_add(1);
                },
                &proc) == AudioError::ok;
  io = io && system->startProcess(layout.aggregateID, proc) == AudioError::ok;
  auto deadline = std::chrono::steady_clock::now() + kIOWait;
  while (io && cycles.load() < kIOCycles && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Runs even when the start failed, since the process may have been created all the same; a zero
  // handle means there is nothing to take down.
  if (proc) {
    system->stopProcess(layout.aggregateID, proc);
    system->destroyProcess(layout.aggregateID, proc);
  }
  // The cycle count is needed as well, because shapeOK is still true if the callback never ran.
  io = io && cycles.load() >= kIOCycles && shapeOK.load();
  add(std::string("check: io cycles ") + verdict(io));

  manager.destroy();
  // destroy() reports no result, so the uid is looked up again to see whether the device is gone.
  bool destroyed = !system->deviceForUID(std::string(RealAggregateManager::kUID)).has_value();
  add(std::string("destroyed: ") + (destroyed ? "yes" : "no FAIL"));

  pass = visible && channels && rate && io && destroyed;
  add(std::string("AGG_TEST: ") + (pass ? "PASS" : "FAIL"));
  return report;
}

}  // namespace AggregateSelfTest
