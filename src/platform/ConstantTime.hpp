#pragma once
// ConstantTime: comparisons of secrets whose running time does not depend on where the texts
// differ, so a peer learns nothing from how long a wrong guess took. Any thread.
#include <string_view>

namespace ConstantTime {

// Whether given equals expected. The time depends on the expected text's length only.
bool equal(std::string_view given, std::string_view expected);

}  // namespace ConstantTime
