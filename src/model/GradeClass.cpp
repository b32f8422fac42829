// Wire words of the grade classes.
#include "model/GradeClass.hpp"

namespace {

// A word's position is the numeric value of its enumerator: toRaw indexes by it and fromRaw casts
// the index back, so this order must follow the enum's.
constexpr std::array<std::string_view, 8> kGradeClassWords = {
    "array", "best_effort", "steering", "held", "parked", "lost", "unseen", "zone"};

}  // namespace

std::string_view toRaw(GradeClass cls) { return kGradeClassWords[static_cast<std::size_t>(cls)]; }

template <>
std::optional<GradeClass> fromRaw<GradeClass>(std::string_view text) {
  for (std::size_t i = 0; i < kGradeClassWords.size(); ++i)
    if (kGradeClassWords[i] == text) return static_cast<GradeClass>(i);
  return std::nullopt;
}
