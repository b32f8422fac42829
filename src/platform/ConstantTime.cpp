#include "platform/ConstantTime.hpp"

#include <cstddef>
#include <cstdint>

namespace ConstantTime {

bool equal(std::string_view given, std::string_view expected) {
  // Every byte of expected is looked at, whatever given holds; a length difference counts as a
  // difference without ending the loop early. (Only given's own length, which its sender knows,
  // can show in the time.)
  const std::size_t size = given.size();
  uint8_t diff = size != expected.size() ? 1 : 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const uint8_t g = i < size ? static_cast<uint8_t>(given[i]) : 0;
    diff |= static_cast<uint8_t>(g ^ static_cast<uint8_t>(expected[i]));
  }
  return diff == 0;
}

}  // namespace ConstantTime
