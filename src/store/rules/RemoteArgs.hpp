#pragma once
// RemoteArgs: the argument readers of the phone commands. A command object comes from a phone's
// request body; each reader checks the kind of the value under its key before reading it, so a
// wrongly typed argument counts as missing and never throws. Pure; any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace RemoteArgs {

// A JSON number, or a boolean read as 1 or 0; none for anything else, a missing key or an
// object that is not a JSON object. Not-a-number comes through as it is.
std::optional<double> number(const nlohmann::json& object, std::string_view key);
// A JSON boolean, or exactly the number 0 or 1; none otherwise.
std::optional<bool> boolean(const nlohmann::json& object, std::string_view key);
// A JSON string; none otherwise.
std::optional<std::string> text(const nlohmann::json& object, std::string_view key);

// A whole-millisecond argument: missing stays none; a number loses its fraction toward zero
// (12.7 gives 12, -3.9 gives -3). Not finite, or outside the 64-bit integer range: not usable.
struct WholeMs {
  bool usable = true;
  std::optional<int64_t> ms;
};
WholeMs wholeMs(const nlohmann::json& object, std::string_view key);

}  // namespace RemoteArgs
