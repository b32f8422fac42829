#include "platform/Text.hpp"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>

namespace Text {

namespace {

locale_t cLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Rewrites every "-nan" to "nan": the sign of a NaN carries no meaning in a report.
void unsignNan(std::string& s) {
  for (std::size_t at = s.find("-nan"); at != std::string::npos; at = s.find("-nan", at)) {
    s.erase(at, 1);
  }
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string format(const char* fmt, ...) {
  locale_t previous = uselocale(cLocale());
  char stackBuf[256];
  va_list args;
  va_start(args, fmt);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(stackBuf, sizeof stackBuf, fmt, args);
  va_end(args);
  std::string out;
  if (n < 0) {
    out.clear();
  } else if (std::size_t(n) < sizeof stackBuf) {
    out.assign(stackBuf, std::size_t(n));
  } else {
    out.resize(std::size_t(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, copy);
    out.resize(std::size_t(n));
  }
  va_end(copy);
  uselocale(previous);
  unsignNan(out);
  return out;
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += isContinuation(c) ? 0 : 1;
  return count;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = characterCount(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string padLeft(std::string_view text, std::size_t width) {
  std::size_t n = characterCount(text);
  std::string out;
  if (n < width) out.assign(width - n, ' ');
  out.append(text);
  return out;
}

std::string truncate(std::string_view text, std::size_t maxCharacters) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i]))) {
      if (count == maxCharacters) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string trim(std::string_view text) {
  const char* ws = " \t\r\n\f\v";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

}  // namespace Text
