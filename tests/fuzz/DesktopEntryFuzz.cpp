// fuzz-links: quillary_platform_desktop
// Desktop entry files, read as DesktopEntry::find() reads them: the whole file's text, under
// a localised LANG and under none.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/players/DesktopEntry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > DesktopEntry::kFileLimit) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view lang : {"", "de_AT.UTF-8@euro"}) {
    auto entry = DesktopEntry::parse(text, lang);
    if (entry && entry->name.size() > size) __builtin_trap();  // a name never grows past its file
  }
  return 0;
}
