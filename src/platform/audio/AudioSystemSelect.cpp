// The one place that knows the backends: makeAudioSystem() picks and makes one, and the
// process-wide shared audio system is made here. No other file includes a backend header.
#include <cstdlib>
#include <mutex>

#include "platform/Log.hpp"
#include "platform/audio/AudioSystem.hpp"
#include "platform/audio/PipeWireAudioSystem.hpp"
#include "platform/audio/PipeWirePresence.hpp"
#include "platform/audio/SimAudioSystem.hpp"

namespace {

std::string envOr(const char* key, const std::string& fallback) {
  const char* v = std::getenv(key);
  return v && *v ? std::string(v) : fallback;
}

// The simulated tap's channel count: QUILLARY_SIM_TAP_CHANNELS (2, 12 or 16), else 2.
uint32_t simTapChannels() {
  std::string v = envOr("QUILLARY_SIM_TAP_CHANNELS", "2");
  if (v == "12") return 12;
  if (v == "16") return 16;
  return 2;
}

std::shared_ptr<AudioSystem> makeSim() {
  SimAudioSystem::Options options;
  options.tapChannels = simTapChannels();
  auto sim = std::make_shared<SimAudioSystem>(options);
  // QUILLARY_SIM_MIC_WAV: a 48 kHz WAV file the simulated microphone hears, looped (launch-mode
  // tests that need a microphone signal, such as PILOT_DIAG). QUILLARY_SIM_TAP_WAV: one played
  // into the simulated tap, looped (what "the system" plays while ENGINE_SMOKE runs the array).
  for (const auto& [variable, uid] : {std::pair{"QUILLARY_SIM_MIC_WAV", SimAudioSystem::kMicrophoneUID},
                                      std::pair{"QUILLARY_SIM_TAP_WAV", SimAudioSystem::kTapUID}}) {
    const std::string wav = envOr(variable, "");
    if (wav.empty()) continue;
    std::string error;
    if (auto signal = SimSignal::fromWavFile(wav, true, &error))
      sim->setInputSignal(uid, *signal);
    else
      Log::line("audio", error);
  }
  return sim;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::mutex sharedMutex;
std::shared_ptr<AudioSystem> sharedSystem;
std::string sharedNote;

}  // namespace

std::vector<std::string> availableAudioSystems() { return {"pipewire", "sim"}; }

AudioSystemChoice makeAudioSystem(const std::string& name) {
  const std::string fromEnv = envOr("QUILLARY_AUDIO", "");
  const std::string wanted = name.empty() ? fromEnv : name;
  if (wanted.empty()) {
    // An audio server that answers; else one this user has and that is on its way (a socket,
    // an enabled user service: a login race, a crash), waited for; else the simulation.
    std::string error;
    if (auto pw = PipeWireAudioSystem::connect(&error)) return {pw, "", ""};
    const auto places = PipeWirePresence::Places::fromEnvironment();
    const auto found = PipeWirePresence::look(places);
    if (PipeWirePresence::expected(found)) {
      auto pw = PipeWireAudioSystem::connect(&error, true);
      if (pw) return {pw, "", PipeWirePresence::describe(places, found) + ": waiting for the audio system", true};
    }
    return {makeSim(), "", PipeWirePresence::describe(places, found)};
  }
  if (wanted == "sim") {
    return {makeSim(), "", name.empty() ? "QUILLARY_AUDIO=sim" : "asked for by name"};
  }
  if (wanted == "pipewire") {
    // Asked for by name, PipeWire is never replaced by the simulation: a daemon that does not
    // answer yet is waited for.
    std::string error;
    auto pw = PipeWireAudioSystem::connect(&error, true);
    if (!pw) return {nullptr, error, ""};
    const bool waiting = !pw->serviceRunning();
    return {pw, "", waiting ? "no PipeWire daemon answered yet: waiting for the audio system" : "", waiting};
  }
  return {nullptr, "Unknown audio system \"" + wanted + "\". Available: " + joined(availableAudioSystems()) + ".", ""};
}

std::shared_ptr<AudioSystem> sharedAudioSystem() {
  std::lock_guard<std::mutex> lock(sharedMutex);
  if (!sharedSystem) {
    auto choice = makeAudioSystem("");
    if (!choice.system) {
      // Only an unknown QUILLARY_AUDIO or a PipeWire library that cannot start its loop.
      Log::line("audio", choice.error + " Using the simulated audio system.");
      choice.system = makeSim();
      choice.note = choice.error;
    }
    sharedSystem = choice.system;
    sharedNote = choice.note;
  }
  return sharedSystem;
}

std::string sharedAudioSystemNote() {
  std::lock_guard<std::mutex> lock(sharedMutex);
  return sharedNote;
}

void setSharedAudioSystem(std::shared_ptr<AudioSystem> system) {
  std::lock_guard<std::mutex> lock(sharedMutex);
  sharedSystem = std::move(system);
  sharedNote.clear();
}
