// fuzz-links: quillary_model
// The room-correction store's readers on arbitrary file content: the profiles, a device's stored
// curve and its correction curve, read from a file exactly as a start and the curve view read it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "model/RoomEQLoader.hpp"
#include "platform/Paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path file = Paths::makeTempDir("quillary-fuzz-roomeq") / "room_eq_v2.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  (void)RoomEQLoader::loadV2(file.string(), 48000);
  (void)RoomEQLoader::loadV2Curve("A", file.string());
  (void)RoomEQLoader::correctionCurve("A", 44100, file.string());
  return 0;
}
