#include "remote/RemoteCommand.hpp"

std::optional<RemoteCommand> RemoteCommand::parse(const uint8_t* data, std::size_t size) {
  // No exceptions: an unusable body is an ordinary answer, not an error path.
  auto object = nlohmann::json::parse(data, data + size, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  auto op = object.find("op");
  if (op == object.end() || !op->is_string()) return std::nullopt;
  RemoteCommand command;
  command.op = op->get<std::string>();
  command.object = std::move(object);
  return command;
}
