#pragma once
// RemoteCommand: the phone's command body as POST /cmd carries it: one JSON object (the whole
// document, nothing before or after it) with a text member "op". The whole object, "op"
// included, is the command's argument set. Pure; any thread.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

struct RemoteCommand {
  std::string op;
  nlohmann::json object;

  // The command in body; none when the body does not parse, its top level is not an object,
  // or it has no text "op".
  static std::optional<RemoteCommand> parse(const uint8_t* data, std::size_t size);
};
