// fuzz-links: quillary_nodeprog
// The host link a keyed node keeps beside its key file (NodeHello::parseLink), read at each
// start. Properties: a read never throws; a link it gives has an http:// URL and a uid, and
// written back as the node writes it (never with a token), it reads the same.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "FuzzSupport.hpp"
#include "nodeprog/NodeHello.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto link = NodeHello::parseLink(text);
  if (!link) return 0;
  FUZZ_CHECK(link->url.rfind("http://", 0) == 0 && !link->uid.empty());
  const std::string again =
      nlohmann::json{{"url", link->url}, {"uid", link->uid}, {"name", link->name}}.dump(
          -1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (again.find("\xEF\xBF\xBD") == std::string::npos) FUZZ_CHECK(NodeHello::parseLink(again) == link);
  return 0;
}
