// fuzz-links: quillary_model
// The room-correction store "room_eq_v2.json" on arbitrary file content, read as a start reads
// it (scrub the built-in speaker, then the profiles) and as the curve view reads it (a device's
// stored curve and its correction). Properties: at most 16 finite sections a device and a trim
// in [0, 1]; no built-in speaker profile after a scrub; a curve has more than 8 frequencies, as
// many levels and corrections, and six numbers a row.
//
// Input: the file's bytes.
#include <cmath>
#include <string>

#include "FuzzSupport.hpp"
#include "model/RoomEQLoader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto file = FuzzSupport::freshFolder("roomeqv2") / "room_eq_v2.json";
  FuzzSupport::writeFile(file, bytes);

  for (const char* uid : {"A", RoomEQLoader::kBuiltInSpeakerUID}) {
    if (auto curve = RoomEQLoader::loadV2Curve(uid, file.string())) {
      FUZZ_CHECK(curve->freq.size() > 8 && curve->freq.size() == curve->db.size());
      auto corrected = RoomEQLoader::correctionCurve(uid, 44100, file.string());
      FUZZ_CHECK(corrected && corrected->correction.size() == curve->freq.size());
    }
  }

  RoomEQLoader::scrubBuiltIns(file.string());
  for (const auto& [uid, profile] : RoomEQLoader::loadV2(file.string(), 48000)) {
    FUZZ_CHECK(uid != RoomEQLoader::kBuiltInSpeakerUID);
    FUZZ_CHECK(!profile.sections.empty() && profile.sections.size() <= RoomEQLoader::kMaxRows);
    for (const auto& c : profile.sections) {
      FUZZ_CHECK(std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2));
      FUZZ_CHECK(std::isfinite(c.a1) && std::isfinite(c.a2));
    }
    FUZZ_CHECK(std::isfinite(profile.trim) && profile.trim >= 0.0f && profile.trim <= 1.0f);
  }
  return 0;
}
