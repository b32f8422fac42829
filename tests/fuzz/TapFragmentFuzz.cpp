// fuzz-links: quillary_model
// Tap fragments, read as TapInstaller::fragmentVersion() reads an installed or a shipped one: the
// whole file's text, for its version and for another property.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "model/TapInstaller.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > TapInstaller::kMaxFragmentBytes) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view key : {std::string_view(TapInstaller::kVersionKey), std::string_view("node.name")}) {
    const auto value = TapInstaller::propertyIn(text, key);
    // A value is a non-empty piece of one line of its file, without blanks at its edges.
    if (value && (value->empty() || value->find('\n') != std::string::npos || value->front() == ' ' ||
                  value->back() == ' ' || value->front() == '\t' || value->back() == '\t' ||
                  text.find(*value) == std::string_view::npos))
      __builtin_trap();
  }
  return 0;
}
