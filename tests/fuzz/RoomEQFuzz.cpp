// fuzz-links: quillary_model
// Room-correction files: the legacy reader (RoomEQLoader::load over a file holding the input)
// and the row reader every room-EQ reader shares (profileFromRows, here on every value of the
// document that has the shape of a device's rows). Properties: at most 16 sections a device,
// every coefficient and the trim finite (they go straight into the render path's filters),
// the trim in [0, 1]; a file the legacy reader takes gives only "mac" and "jbl".
//
// Input: the file's bytes.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.hpp"
#include "model/RoomEQLoader.hpp"

namespace {

void checkProfile(const RoomEQProfile& profile) {
  FUZZ_CHECK(!profile.sections.empty() && profile.sections.size() <= RoomEQLoader::kMaxRows);
  for (const auto& c : profile.sections) {
    FUZZ_CHECK(std::isfinite(c.b0) && std::isfinite(c.b1) && std::isfinite(c.b2));
    FUZZ_CHECK(std::isfinite(c.a1) && std::isfinite(c.a2));
  }
  FUZZ_CHECK(std::isfinite(profile.trim) && profile.trim >= 0.0f && profile.trim <= 1.0f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr double kRate = 48000;
  const std::span<const uint8_t> bytes(data, size);
  const auto file = FuzzSupport::folder("roomeq") / "speaker_eq.json";
  FuzzSupport::writeFile(file, bytes);

  for (const auto& [key, profile] : RoomEQLoader::load(file.string(), kRate)) {
    FUZZ_CHECK(key == "mac" || key == "jbl");
    checkProfile(profile);
  }

  const auto doc = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_structured()) return 0;
  for (const auto& rows : doc) {
    if (!RoomEQLoader::isArrayOfArrays(rows)) continue;
    if (auto profile = RoomEQLoader::profileFromRows(rows, kRate)) checkProfile(*profile);
  }
  return 0;
}
