// fuzz-links: quillary_platform
// Property lists, read as PropertyList::readDictionary() reads a bundle's Info.plist (XML or
// binary): a dictionary that parses is written back as XML, which must parse again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/PropertyList.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;  // readDictionary's file limit
  auto dict = PropertyList::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!dict) return 0;
  if (!dict->is_object()) __builtin_trap();
  if (auto xml = PropertyList::xml(*dict)) {
    auto again = PropertyList::parse(*xml);
    if (!again) __builtin_trap();
  }
  return 0;
}
