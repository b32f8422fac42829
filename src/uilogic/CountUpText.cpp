#include "uilogic/CountUpText.hpp"

#include <cmath>
#include <vector>

namespace {

// A text cut into the runs between its numbers and the numbers themselves.
struct Split {
  std::vector<std::string> between;  // numbers.size() + 1 runs
  std::vector<std::string> numbers;  // digit runs as written
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Split split(const std::string& text) {
  Split out;
  out.between.emplace_back();
  for (size_t i = 0; i < text.size();) {
    if (!isDigit(text[i])) {
      out.between.back() += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && isDigit(text[end])) ++end;
    out.numbers.push_back(text.substr(i, end - i));
    out.between.emplace_back();
    i = end;
  }
  return out;
}

// A digit run's value; runs too long for a double's whole numbers do not count.
bool valueOf(const std::string& digits, double& value) {
  if (digits.size() > 15) return false;
  value = std::stod(digits);
  return true;
}

}  // namespace

namespace CountUpText {

std::string at(const std::string& from, const std::string& to, double progress) {
  if (progress >= 1) return to;
  if (progress <= 0) return from;
  const Split a = split(from);
  const Split b = split(to);
  const bool sameShape = a.between == b.between;
  std::string out = b.between[0];
  for (size_t i = 0; i < b.numbers.size(); ++i) {
    double end = 0;
    double start = 0;
    if (!valueOf(b.numbers[i], end) || (sameShape && !valueOf(a.numbers[i], start))) return to;
    const double shown = std::round(start + (end - start) * progress);
    out += std::to_string(static_cast<long long>(shown));
    out += b.between[i + 1];
  }
  return out;
}

}  // namespace CountUpText
