/*
 * Expands a printf-style format against a list of typed arguments. The scanner copies plain text
 * through and splits each conversion into its parts, then rebuilds a specification whose length
 * modifier matches the C type really passed. The helpers convert whatever the argument holds to
 * that type, so a mismatch between format and argument cannot make the underlying printf call read
 * the wrong type.
 */
#include "platform/ReportText.hpp"

#include <algorithm>
#include <string>

#include "platform/Text.hpp"

namespace ReportText {

namespace {

constexpr std::string_view kFlags = "-+ #0";
constexpr std::string_view kLengthModifiers = "hlLqjzt";

// A real loses its fraction, so 3.9 reads as 3 and -3.9 as -3.
int64_t asSigned(const Arg* a) {
  if (!a) return 0;
  return std::visit(
      [](const auto& v) -> int64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return 0;
        else
          return int64_t(v);
      },
      a->value());
}

// A real goes through int64_t first, because converting a negative real straight to an unsigned
// type is undefined; -1.0 becomes 18446744073709551615.
uint64_t asUnsigned(const Arg* a) {
  if (!a) return 0;
  return std::visit(
      [](const auto& v) -> uint64_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return 0;
        else if constexpr (std::is_same_v<T, double>)
          return uint64_t(int64_t(v));
        else
          return uint64_t(v);
      },
      a->value());
}

double asDouble(const Arg* a) {
  if (!a) return 0;
  return std::visit(
      [](const auto& v) -> double {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return 0;
        else
          return double(v);
      },
      a->value());
}

// Only reals go through "%g". Integers keep all their digits: 1234567 prints in full, while
// 1234567.0 prints as 1.23457e+06.
std::string asText(const Arg* a) {
  if (!a) return {};
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return v;
        else if constexpr (std::is_same_v<T, double>)
          return Text::format("%g", v);
        else if constexpr (std::is_same_v<T, int64_t>)
          return Text::format("%lld", static_cast<long long>(v));
        else
          return Text::format("%llu", static_cast<unsigned long long>(v));
      },
      a->value());
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::initializer_list<Arg> args) {
  std::string out;
  const Arg* next = args.begin();
  // Hands out the arguments in order, and null once they run out, which the helpers read as 0 or
  // an empty text.
  auto take = [&]() -> const Arg* { return next != args.end() ? next++ : nullptr; };
  size_t i = 0;
  while (i < fmt.size()) {
    const char c = fmt[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    // One conversion: flags, width, precision, length (dropped), conversion character.
    size_t j = i + 1;
    std::string flags, width, precision;
    while (j < fmt.size() && kFlags.find(fmt[j]) != std::string_view::npos) flags += fmt[j++];
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width += fmt[j++];
    // The dot stays part of the precision, so "%.f" keeps its meaning of no decimals.
    if (j < fmt.size() && fmt[j] == '.') {
      precision += fmt[j++];
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') precision += fmt[j++];
    }
    while (j < fmt.size() && kLengthModifiers.find(fmt[j]) != std::string_view::npos) ++j;
    if (j >= fmt.size()) {  // a format ending inside a conversion: kept as written
      out.append(fmt.substr(i));
      break;
    }
    const char conv = fmt[j];
    // For example, "%-8.3lf" gives flags "-", width "8" and precision ".3"; the "l" is dropped,
    // and the specification becomes "%-8.3" with "f" added below.
    const std::string spec = "%" + flags + width + precision;
    switch (conv) {
      // The precision is parsed but not used here, so "%.3s" still prints the whole text.
      case '@':
      case 's': {
        const std::string text = asText(take());
        size_t w = 0;
        // Builds the number digit by digit ("12" gives 1, then 12). Capping at 1048576 on each
        // step keeps a long run of digits from overflowing or asking for huge padding.
        for (char d : width) w = std::min<size_t>(w * 10 + size_t(d - '0'), 1 << 20);
        out += flags.find('-') != std::string::npos ? Text::padRight(text, w) : Text::padLeft(text, w);
        break;
      }
      case 'd':
      case 'i':
        // The "lld" matches the long long argument, whatever length the format named.
        out += Text::format((spec + "lld").c_str(), static_cast<long long>(asSigned(take())));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        out += Text::format((spec + "ll" + conv).c_str(), static_cast<unsigned long long>(asUnsigned(take())));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        out += Text::format((spec + conv).c_str(), asDouble(take()));
        break;
      case 'c':
        out += Text::format((spec + "c").c_str(), int(asSigned(take())));
        break;
      default:  // an unknown conversion is kept as written, taking no argument
        // Copies from the percent sign through the unknown character. "%*d" therefore comes out
        // unchanged: "%*" is copied here and "d" follows as plain text.
        out.append(fmt.substr(i, j + 1 - i));
        break;
    }
    i = j + 1;
  }
  return out;
}

}  // namespace ReportText
