// fuzz-links: quillary_remote
// What a browser's player says about its tab, read as the now-playing reader reads it: the URL
// (host, "v" query item, path components, the query-encoded form sent to oEmbed) and the title
// clean-up. The first line of the input is the URL, the rest the title.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "remote/NowPlaying.hpp"
#include "remote/WebUrl.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string_view url = input.substr(0, nl);
  std::string_view title = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
  if (auto parsed = WebUrl::parse(url)) {
    (void)parsed->queryItem("v");
    (void)parsed->pathComponents();
    if (!WebUrl::parse("https://example.com/oembed?url=" + percentEncodeForQuery(url))) __builtin_trap();
  }
  (void)percentDecode(url);
  auto clean = NowPlaying::cleanBrowserTitle(title);
  if (clean.size() > title.size()) __builtin_trap();  // cleaning never adds
  return 0;
}
