// A program that makes the tap the system's default output through the PipeWire backend, as the
// array's start does, then waits to be killed: the test of the tap watch kills it with SIGKILL.
//   pipewire_tap_holder <tap uid> <ready file>
// The ready file is written once the tap is the default.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/audio/PipeWireAudioSystem.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pipewire_tap_holder <tap uid> <ready file>\n");
    return 2;
  }
  std::string error;
  auto system = PipeWireAudioSystem::connect(&error);
  if (!system) {
    std::fprintf(stderr, "pipewire_tap_holder: %s\n", error.c_str());
    return 1;
  }
  const auto tap = system->deviceForUID(argv[1]);
  if (!tap || system->setDefaultOutputDevice(*tap) != AudioError::ok) {
    std::fprintf(stderr, "pipewire_tap_holder: the tap %s could not be made the default output\n", argv[1]);
    return 1;
  }
  std::ofstream(argv[2]) << "ready\n";
  for (;;) ::pause();
}
