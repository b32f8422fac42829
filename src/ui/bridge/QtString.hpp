#pragma once
// The views hold their text as UTF-8 std::string (store, rules); Qt takes QString. The one
// conversion every view uses.
#include <QString>
#include <string_view>

inline QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }
