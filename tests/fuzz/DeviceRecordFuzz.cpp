// fuzz-links: quillary_store
// A device's saved record ("dev:" + id, a data value holding JSON text) as the device list
// applies it to a device it finds (Persistence::restore), the current form first and then the
// older one. Properties: a device's name, kind, connection, status and flags are never touched
// and its channels keep their count and ids; a record that does not decode leaves the device as
// it was; a restored device saves and restores to the same routing and voicing.
//
// Input: the record's bytes.
#include <cmath>

#include "FuzzSupport.hpp"
#include "platform/Settings.hpp"
#include "store/Persistence.hpp"

namespace {

SpeakerDevice sample() {
  SpeakerDevice d;
  d.id = "fuzz";
  d.name = "Fuzz Speaker";
  d.conn = "USB";
  d.status = DeviceStatus::connected;
  d.muted = true;
  for (int i = 1; i <= 3; ++i) d.chans.push_back(ChannelState{i, {Role::L}, -1.0});
  return d;
}

bool finite(const SpeakerDevice& d) {
  const DSPParams& p = d.dsp;
  for (double v : {p.loud, p.bass, p.exciter, p.bleed, p.xover, p.delay, p.center, d.x, d.y}) {
    if (!std::isfinite(v)) return false;
  }
  for (const auto& c : d.chans) {
    if (!std::isfinite(c.trim)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = Settings::inMemory();
  Settings::setStandard(settings);
  settings->setData(Persistence::key("fuzz"), Settings::Bytes(data, data + size));

  const SpeakerDevice before = sample();
  SpeakerDevice d = before;
  Persistence::restore(d);
  FUZZ_CHECK(d.id == before.id && d.name == before.name && d.conn == before.conn && d.status == before.status);
  FUZZ_CHECK(d.muted == before.muted && d.solo == before.solo && d.presetIsCustom == before.presetIsCustom);
  FUZZ_CHECK(d.chans.size() == before.chans.size());
  for (std::size_t i = 0; i < d.chans.size(); ++i) FUZZ_CHECK(d.chans[i].id == before.chans[i].id);

  // What restored saves and restores again unchanged (when every value is a finite number).
  if (finite(d)) {
    Persistence::save(d);
    SpeakerDevice again = before;
    Persistence::restore(again);
    FUZZ_CHECK(again.chans == d.chans && again.dsp == d.dsp && again.preset == d.preset);
  }
  Settings::setStandard(nullptr);
  return 0;
}
