/*
 * Reads folders, text files and numbers, and reports trouble through empty or missing results. A
 * file passes through readText(), which hands its raw bytes to decode(), so what comes out is
 * valid UTF-8 whatever the file held. The result can then be cut up by lines(), and single words
 * turned into values by number().
 */
#include "platform/DatasetFiles.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/Text.hpp"

namespace DatasetFiles {

namespace fs = std::filesystem;

std::vector<Entry> list(const std::string& folder) {
  std::vector<Entry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    Entry e;
    e.name = it->path().filename().string();
    e.path = (fs::path(folder) / e.name).string();
    // A separate error code, so that an entry that cannot be examined counts as no folder and does
    // not void the listing.
    std::error_code folderEc;
    e.isFolder = fs::is_directory(it->path(), folderEc);  // follows symbolic links
    out.push_back(std::move(e));
  }
  // A failed increment() turns the iterator into the end iterator, so the loop stops and the error
  // shows up here; a half-read listing is dropped.
  if (ec) return {};
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    // Where char is signed, comparing without the casts would put bytes from 0x80 up before ASCII.
    return std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(),
                                        [](char x, char y) { return uint8_t(x) < uint8_t(y); });
  });
  return out;
}

namespace {

bool validUTF8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (uint8_t(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = Text::utf8SequenceLength(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string decode(std::string_view bytes) {
  if (validUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = uint8_t(c);
    if (b < 0x80) {
      out += c;
    } else {
      // Latin-1 codes equal the first 256 code points, so two bytes are enough: 0xE9 becomes 0xC3
      // 0xA9.
      out += char(0xC0 | (b >> 6));
      out += char(0x80 | (b & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> readText(const std::string& path) {
  std::error_code ec;
  // Opening a folder as a stream can succeed on Linux, so it is ruled out first.
  if (fs::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return decode(bytes);
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  // Decides whether the tail counts as a line: "a\n" gives one line, "a\n\nb" gives three.
  bool open = false;  // text since the last break
  auto breakLine = [&] {
    out.push_back(current);
    current.clear();
    open = false;
  };
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\r') {
      breakLine();
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else if (c == '\n' || c == '\v' || c == '\f') {
      breakLine();
      ++i;
    } else if (text.compare(i, 2, "\u0085") == 0) {
      breakLine();
      i += 2;
    } else if (text.compare(i, 3, "\u2028") == 0 || text.compare(i, 3, "\u2029") == 0) {
      breakLine();
      i += 3;
    } else {
      current += c;
      open = true;
      ++i;
    }
  }
  if (open) out.push_back(current);
  return out;
}

std::optional<double> number(std::string_view text) {
  const char* first = text.data();
  const char* last = text.data() + text.size();
  bool negative = false;
  if (first != last && (*first == '+' || *first == '-')) {
    negative = *first == '-';
    ++first;
  }
  // from_chars takes a minus sign itself, so without this test "+-5" would pass as a number.
  if (first == last || *first == '+' || *first == '-') return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(first, last, v, std::chars_format::general);
  if (ec != std::errc() || end != last) return std::nullopt;
  return negative ? -v : v;
}

}  // namespace DatasetFiles
