#pragma once
// JsonText: how the program checks and writes JSON values. JSON has no NaN or infinity and
// nlohmann writes them as null, hiding them; numbersFinite finds them first. compact writes the
// one-line text every stored and served document uses, with text that is not valid UTF-8 written
// as replacement characters. Pure; any normal thread.
#include <string>

#include <nlohmann/json.hpp>

namespace JsonText {

// True when every number in the value, at any depth, is finite.
bool numbersFinite(const nlohmann::json& value);

// The value as compact text (no blanks), invalid UTF-8 replaced.
std::string compact(const nlohmann::json& value);

}  // namespace JsonText
