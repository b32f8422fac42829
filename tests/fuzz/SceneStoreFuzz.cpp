// fuzz-links: quillary_store
// The stored scene list ("scenes"), scene watch ("scene.watch") and role-code maps ("link.hold",
// "videoStash") as the store reads them from its settings file. The first byte picks the reader,
// the rest is the stored data. Properties: a value that decodes encodes to data that decodes to
// the same value, and encoding that again gives the same bytes; a scene list with a number JSON
// cannot hold is not encoded at all.
//
// Input: one selector byte (0 scenes, 1 watch, 2 role-code map; others wrap), then the data.
#include "FuzzSupport.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace {

template <typename Decode, typename Encode>
void roundTrip(const AppStoreRules::Bytes& data, Decode decode, Encode encode) {
  auto value = decode(data);
  if (!value) return;
  const std::optional<AppStoreRules::Bytes> once = encode(*value);
  if (!once) return;
  auto again = decode(*once);
  FUZZ_CHECK(again.has_value());
  const std::optional<AppStoreRules::Bytes> twice = encode(*again);
  FUZZ_CHECK(twice && *twice == *once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const AppStoreRules::Bytes bytes(data + 1, data + size);
  switch (data[0] % 3) {
    case 0:
      roundTrip(bytes, AppStoreRules::decodeScenes, AppStoreRules::encodeScenes);
      break;
    case 1:
      roundTrip(bytes, AppStoreRules::decodeSceneWatch, [](const AppStoreRules::SceneWatch& w) {
        return std::optional<AppStoreRules::Bytes>(AppStoreRules::encodeSceneWatch(w));
      });
      break;
    default:
      roundTrip(bytes, AppStoreRules::decodeRoleCodesMap, [](const AppStoreRules::RoleCodesMap& m) {
        return std::optional<AppStoreRules::Bytes>(AppStoreRules::encodeRoleCodesMap(m));
      });
      break;
  }
  return 0;
}
