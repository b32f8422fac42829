// fuzz-links: quillary_platform_desktop
// Listening-test result files and licence tables, read as the dataset reader reads them: the
// bytes decoded to text (UTF-8 or Latin-1), split into lines, and the text's start tags
// streamed with their attributes, each score read as a number.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/DatasetFiles.hpp"
#include "platform/text/XmlStartTags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = DatasetFiles::decode(bytes);
  if (text.size() > 2 * size) __builtin_trap();  // Latin-1 at most doubles the bytes
  size_t total = 0;
  for (const auto& line : DatasetFiles::lines(text)) total += line.size();
  if (total > text.size()) __builtin_trap();
  XmlStartTags::read(text, [](const std::string&, const XmlStartTags::Attributes& attributes) {
    for (const auto& [key, value] : attributes)
      if (key == "score") (void)DatasetFiles::number(value);
  });
  return 0;
}
