// fuzz-links: quillary_remote
// The companion package readers of files beside a package: the sidecar JSON
// (CompanionApp::parseSidecar) and the Android build script's version lines
// (CompanionApp::gradleVersion), both given the same bytes. Properties: neither throws; a
// sidecar's digest, when taken, is 64 lower-case hex digits; a script's name is never empty and
// holds no quote or line feed.
#include <string_view>

#include "FuzzSupport.hpp"
#include "remote/CompanionApp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = CompanionApp::parseSidecar(text); info && info->sha256) {
    FUZZ_CHECK(info->sha256->size() == 64);
    FUZZ_CHECK(info->sha256->find_first_not_of("0123456789abcdef") == std::string::npos);
  }
  const auto [code, name] = CompanionApp::gradleVersion(text);
  (void)code;
  if (name) FUZZ_CHECK(!name->empty() && name->find_first_of("\"'\n") == std::string::npos);
  return 0;
}
