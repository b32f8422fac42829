#pragma once
// PropertyList: reads and writes property lists (the XML form; reading also takes the binary
// form), backed by libplist. A property list here is a dictionary of texts, integers, reals,
// booleans, arrays and dictionaries, carried as JSON values: a text is a JSON string, an
// integer a JSON integer, a real a JSON float, a boolean a JSON boolean. Dates and data are
// skipped when read. Any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace PropertyList {

// The dictionary held by bytes; none when they are no property list, when its top is no
// dictionary, or when it nests deeper than 32 levels.
std::optional<nlohmann::json> parse(std::string_view bytes);
// The dictionary in the file at path (at most 1 MiB); none when it cannot be read or parsed.
std::optional<nlohmann::json> readDictionary(const std::filesystem::path& path);
// The XML form of a dictionary; none when dict is no JSON object or holds null.
std::optional<std::string> xml(const nlohmann::json& dict);
// Writes the XML form of dict to path (atomically). False when it cannot be written.
bool writeXML(const std::filesystem::path& path, const nlohmann::json& dict);

}  // namespace PropertyList
