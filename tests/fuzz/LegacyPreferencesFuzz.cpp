// fuzz-links: quillary_appservices
// The earlier product's preferences file, read as the settings migration reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appservices/Migration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto dict = Migration::readLegacyPreferences(bytes);
  if (dict) {
    for (const auto& [key, value] : *dict) (void)value.dump();  // every kept value can be stored
  }
  return 0;
}
