// fuzz-links: quillary_store quillary_remote
// The phone command's argument readers (RemoteArgs), on the object POST /cmd decodes from the
// whole body (RemoteCommand::parse), read under every key the commands use and every key the
// object holds. Properties: no reader throws; a text is a JSON string; a boolean is also read
// as the number 1 or 0; a usable whole-millisecond value is the number without its fraction.
#include <cmath>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "remote/RemoteCommand.hpp"
#include "store/rules/RemoteArgs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto command = RemoteCommand::parse(data, size);
  if (!command) return 0;
  const nlohmann::json& o = command->object;
  std::vector<std::string> keys = {"v", "id", "on", "ms", "lag_ms", "delta", "name", "full", "additive"};
  for (const auto& item : o.items()) keys.push_back(item.key());
  for (const std::string& key : keys) {
    const auto number = RemoteArgs::number(o, key);
    const auto boolean = RemoteArgs::boolean(o, key);
    const auto text = RemoteArgs::text(o, key);
    const auto whole = RemoteArgs::wholeMs(o, key);
    if (text) FUZZ_CHECK(o.at(key).is_string() && !number && !boolean);
    if (boolean) FUZZ_CHECK(number && *number == (*boolean ? 1.0 : 0.0));
    if (whole.ms) FUZZ_CHECK(whole.usable && number && std::trunc(*number) == double(*whole.ms));
    if (!whole.usable) FUZZ_CHECK(number && (!std::isfinite(*number) || std::fabs(*number) >= 9.2e18));
  }
  return 0;
}
