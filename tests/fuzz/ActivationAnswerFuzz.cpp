// fuzz-links: quillary_appservices
// The answer a running copy writes back to a later copy that asked it to come forward, as the
// later copy reads it (at most SingleInstance::kMaxAnswerBytes) and prints it on its terminal.
// Properties: a read answer encodes back to the same bytes, and no line printed from it carries a
// control character.
#include <algorithm>
#include <string>

#include "FuzzSupport.hpp"
#include "appservices/Household.hpp"
#include "platform/system/SingleInstance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), std::min(size, SingleInstance::kMaxAnswerBytes));
  const auto answer = Household::decodeActivationAnswer(bytes);
  if (!answer) return 0;
  FUZZ_CHECK(Household::encode(*answer) == bytes);
  for (const auto& line : Household::yieldedLines(42, true, answer)) {
    FUZZ_CHECK(std::none_of(line.begin(), line.end(), [](char c) { return (c >= 0 && c < ' ') || c == 0x7f; }));
  }
  return 0;
}
