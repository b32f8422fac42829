#pragma once
// RawValue: the one spelling every enumeration with a text raw value uses. `toRaw(e)` gives the
// exact stored/wire text of a case; `fromRaw<E>(text)` reads it back by exact, case-sensitive
// match and gives none for any other text. Each enumeration declares its own overload and
// specialisation beside itself. Pure; any thread.
#include <optional>
#include <string_view>

template <class E>
std::optional<E> fromRaw(std::string_view text);
