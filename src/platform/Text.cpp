#include "platform/Text.hpp"

#include <clocale>
#include <cstdint>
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


std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  if (at >= size) return 0;
  const unsigned char c = p[at];
  std::size_t len = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
  }
  if (len == 0 || at + len > size) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[at + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[at + k] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

std::string repairUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out.push_back(text[i++]);
    } else if (std::size_t len = utf8SequenceLength(text, i)) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::string lineFeedsToBlanks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

std::string percentEncoded(std::string_view text, std::string_view alsoPlain) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || (c != 0 && alsoPlain.find(char(c)) != std::string_view::npos);
    if (plain) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace Text
