// fuzz-links: quillary_appservices
// The update manifest as the updater reads it (Updater::parse over the fetched bytes).
// Properties: a manifest that parses keeps the table's rules (a version code of 1 or more, a
// name and an address that are not empty, 64 lower-case hexadecimal digits, a size of 1 or more
// when present), and the sentences built from it never fail.
//
// Input: the manifest's bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "appservices/Updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto manifest = Updater::parse(bytes);
  if (!manifest) return 0;
  if (manifest->versionCode < 1 || manifest->versionName.empty() || manifest->url.empty()) std::abort();
  if (manifest->sha256.size() != 64) std::abort();
  for (char c : manifest->sha256) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  if (manifest->bytes && *manifest->bytes < 1) std::abort();
  (void)Updater::availableLine(*manifest);
  (void)Updater::fileName(*manifest, "https://updates.quillary.example/updates/" + manifest->url);
  (void)Updater::downloadURL(*manifest, "file:///tmp/updates/mac.json");
  return 0;
}
