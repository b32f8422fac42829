// How the PipeWire backend names a node's transport from its properties (no daemon needed).
#include <gtest/gtest.h>

#include "platform/audio/PipeWireAudioSystem.hpp"

TEST(audio_system, PipeWireTransportFromNodeAndDeviceProperties) {
  using P = std::map<std::string, std::string>;
  struct Case {
    P node;
    P device;
    AudioTransport want;
  };
  const Case cases[] = {
      {{{"device.api", "bluez5"}}, {}, AudioTransport::bluetooth},
      {{}, {{"device.bus", "bluetooth"}}, AudioTransport::bluetooth},
      {{}, {{"device.bus", "usb"}, {"device.api", "alsa"}}, AudioTransport::usb},
      {{{"device.bus", "usb"}}, {{"device.bus", "pci"}}, AudioTransport::usb},  // the node's own value wins
      {{}, {{"device.bus", "pci"}}, AudioTransport::builtIn},
      {{}, {{"device.form-factor", "internal"}}, AudioTransport::builtIn},
      {{{"device.api", "raop"}}, {}, AudioTransport::airPlay},
      {{{"media.class", "Audio/Sink"}, {"quillary.tap", "true"}}, {}, AudioTransport::virtualDevice},
      {{{"media.class", "Audio/Sink"}}, {}, AudioTransport::unknown},  // a null sink: "Wired"
  };
  for (const auto& c : cases) EXPECT_EQ(PipeWireAudioSystem::transportFor(c.node, c.device), c.want);
}

TEST(audio_system, PipeWireOwnSpeakersOnlyFromInternalFormFactor) {
  using P = std::map<std::string, std::string>;
  EXPECT_TRUE(PipeWireAudioSystem::isOwnSpeakers({}, {{"device.form-factor", "internal"}}));
  EXPECT_TRUE(PipeWireAudioSystem::isOwnSpeakers({{"device.form-factor", "internal"}}, {}));
  // A PCI card or an HDMI output is built in by transport, but not the computer's own speakers.
  EXPECT_FALSE(PipeWireAudioSystem::isOwnSpeakers({}, P{{"device.bus", "pci"}}));
  EXPECT_FALSE(PipeWireAudioSystem::isOwnSpeakers({}, P{{"device.form-factor", "speaker"}}));
  EXPECT_FALSE(PipeWireAudioSystem::isOwnSpeakers({{"device.form-factor", "hdmi"}}, P{{"device.form-factor", "internal"}}));
}
