#pragma once
// The store fixture for the device-list tests: the life events the notices wrote are read back
// from a scratch event log, and devices are found by id.
#include "StoreFixture.hpp"
#include "model/EventLog.hpp"
#include "store/Persistence.hpp"
#include "support/TempDir.hpp"

// One scanned output.
inline RealOutputDevice output(const std::string& uid, const std::string& name, int channels = 2,
                        DeviceTransport transport = DeviceTransport::usb, double latencyMs = 5, double rate = 48000) {
  RealOutputDevice d;
  d.uid = uid;
  d.coreAudioID = 7;
  d.name = name;
  d.channels = channels;
  d.sampleRate = rate;
  d.transport = transport;
  d.latencyMs = latencyMs;
  return d;
}

// Store tests that read back the life events the notices wrote.
class DeviceStoreFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    log = std::make_shared<EventLog>(dir.path(), EventLog::kStandardCapBytes);
    EventLog::setShared(log);
  }
  void TearDown() override {
    EventLog::setShared(nullptr);
    StoreFixture::TearDown();
  }
  std::vector<LifeEvent> events() {
    log->flush();
    return log->tail(1000);
  }
  std::vector<LifeEvent> eventsOfKind(const std::string& kind) {
    std::vector<LifeEvent> out;
    for (auto& e : events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  static const SpeakerDevice* device(const AppStore& store, const std::string& id) { return findDevice(store, id); }
  // The record saved for a device, read by a fresh settings reader of the same domain.
  SpeakerDevice restored(const SpeakerDevice& shape) {
    SpeakerDevice copy = shape;
    for (auto& c : copy.chans) {
      c.roles = {};
      c.trim = 99;
    }
    copy.dsp = DSPParams{};
    copy.x = copy.y = -1;
    Persistence::restore(copy);
    return copy;
  }

  TempDir dir;
  std::shared_ptr<EventLog> log;
};
