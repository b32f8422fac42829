// fuzz-links: quillary_store
// A stored map of numbers (the calibration's arrivals and margins, the bass polarity: data
// values holding JSON text) as the store's calibration read-outs decode it. Properties: the
// strict reading gives a map exactly when the text is a JSON object of numbers, and then the
// lenient one gives the same map; otherwise the lenient one, finding no dictionary either, is
// empty.
//
// Input: the stored bytes.
#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "platform/Settings.hpp"
#include "store/rules/AppStoreRules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto settings = Settings::inMemory();
  settings->setData("cal.arrivalMs", Settings::Bytes(data, data + size));

  const auto strict = AppStoreRules::jsonNumberObject("cal.arrivalMs", *settings);
  const auto lenient = AppStoreRules::jsonDoubleMap("cal.arrivalMs", *settings);
  if (strict) {
    FUZZ_CHECK(lenient == *strict);
  } else {
    FUZZ_CHECK(lenient.empty());
  }
  const auto parsed = nlohmann::json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(strict.has_value() == (parsed.is_object() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) {
                                      return v.is_number();
                                    })));
  return 0;
}
