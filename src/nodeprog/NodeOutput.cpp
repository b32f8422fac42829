#include "nodeprog/NodeOutput.hpp"

#include <cstdlib>

#include "nodeprog/DeviceOutput.hpp"
#include "nodeprog/SimulatedOutput.hpp"

namespace {

// The audio system a device output plays into: the one named, else QUILLARY_AUDIO, else
// PipeWire. A node that finds no audio server must not play into the simulation unheard: the
// simulation is only ever the one asked for by name.
std::string audioSystemName(const NodeOutput::Options& options) {
  if (!options.audioSystem.empty()) return options.audioSystem;
  const char* env = std::getenv("QUILLARY_AUDIO");
  return env && *env ? std::string(env) : std::string("pipewire");
}

}  // namespace

std::vector<std::string> nodeOutputBackends() { return {"device", "capture", "sim"}; }

std::unique_ptr<NodeOutput> makeNodeOutput(const NodeOutput::Options& options, std::string* error) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<NodeOutput> {
    if (error) *error = why;
    return nullptr;
  };
  if (options.channels < 1 || options.channels > 6) return fail("the output needs 1 to 6 channels");
  if (options.blockFrames < 16 || options.blockFrames > 8192) return fail("the output block must be 16 to 8192 frames");
  if (options.sampleRate != 48000) return fail("the output runs at 48000 Hz");
  if (options.backend == "device") {
    if (!options.capturePath.empty()) return fail("only the capture output writes a file");
    const std::string name = audioSystemName(options);
    auto choice = makeAudioSystem(name);
    // PipeWire asked for by name comes back waiting when its daemon does not answer; a node that
    // waited would look healthy to the host while nothing plays, so it says why and ends.
    if (name == "pipewire" && (!choice.system || choice.waiting)) {
      const std::string why = choice.system ? "No PipeWire daemon answered." : choice.error;
      return fail("no audio server to play into: " + why +
                  " Start PipeWire (systemctl --user start pipewire wireplumber; on a computer without a "
                  "desktop login, loginctl enable-linger $USER keeps it running), or pass --output sim to "
                  "play into the simulated audio system, which nobody hears.");
    }
    if (!choice.system) return fail(choice.error);
    return std::make_unique<DeviceOutput>(options, choice.system);
  }
  if (options.backend == "capture") {
    if (options.capturePath.empty()) return fail("the capture output needs a file (--capture PATH)");
    return std::make_unique<SimulatedOutput>(options);
  }
  if (options.backend == "sim") {
    if (!options.capturePath.empty()) return fail("only the capture output writes a file");
    return std::make_unique<SimulatedOutput>(options);
  }
  std::string names;
  for (const auto& n : nodeOutputBackends()) names += (names.empty() ? "" : ", ") + n;
  return fail("unknown output \"" + options.backend + "\" (available: " + names + ")");
}
