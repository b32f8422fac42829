#pragma once
// ReportText::format: the one formatter of the evaluation and self-test reports. printf
// conversions in the C locale (NaN prints "nan"), plus "%@" for a text argument. A width pads a
// text by characters (UTF-8 code points), never bytes, and never cuts it ("%-12@" pads on the
// right, "%12@" on the left). Arguments are numbers or texts; each conversion takes the next
// one, converted to what the conversion asks (a text given to a numeric conversion reads as 0, a
// number given to "%@" prints as "%g" would). Length modifiers in the format (l, ll, h, z, ...)
// are accepted and ignored. A missing argument reads as 0 or an empty text. Any thread except
// the real-time ones (it allocates).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ReportText {

class Arg {
 public:
  template <typename T>
    requires std::is_integral_v<T>
  Arg(T v) {  // NOLINT: implicit by design
    if constexpr (std::is_same_v<T, bool>)
      value_ = int64_t(v ? 1 : 0);
    else if constexpr (std::is_signed_v<T>)
      value_ = int64_t(v);
    else
      value_ = uint64_t(v);
  }
  Arg(double v) : value_(v) {}  // NOLINT
  Arg(float v) : value_(double(v)) {}  // NOLINT
  Arg(const char* v) : value_(std::string(v ? v : "")) {}  // NOLINT
  Arg(std::string v) : value_(std::move(v)) {}  // NOLINT
  Arg(std::string_view v) : value_(std::string(v)) {}  // NOLINT

  const std::variant<int64_t, uint64_t, double, std::string>& value() const { return value_; }

 private:
  std::variant<int64_t, uint64_t, double, std::string> value_;
};

std::string formatArgs(std::string_view fmt, std::initializer_list<Arg> args);

template <typename... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {Arg(args)...});
}

}  // namespace ReportText
