// fuzz-links: quillary_store
// The lyrics service's answer body, read as the store reads it: lyrics only from a JSON object
// whose "syncedLyrics" is a non-empty string, never a crash for anything else.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "store/LyricsService.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto lyrics = LyricsService::syncedLyrics(body);
  if (lyrics && lyrics->empty()) __builtin_trap();
  return 0;
}
