#pragma once
// Reading a dataset tree from outside: folder listings, whole text files and plain numbers,
// with the forgiving rules such trees need. Nothing throws. Any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace DatasetFiles {

struct Entry {
  std::string name;   // the entry's own name
  std::string path;   // folder / name
  bool isFolder = false;  // follows symbolic links
};

// The entries of a folder (hidden ones included) in byte order of their names, which for valid
// UTF-8 is the order of Unicode scalars. A folder that cannot be listed counts as empty.
std::vector<Entry> list(const std::string& folder);

// Bytes as text: kept when they are valid UTF-8, else decoded as ISO Latin-1 (every byte maps).
std::string decode(std::string_view bytes);
// A whole file as text (see decode); nothing when the file cannot be read.
std::optional<std::string> readText(const std::string& path);
// The lines of a text, split at LF, CR, CR LF (one break), VT, FF, U+0085, U+2028 and U+2029.
// A break at the very end adds no empty line.
std::vector<std::string> lines(std::string_view text);

// A number when the whole text is one: an optional sign, then a decimal or exponent form; no
// blanks before or after.
std::optional<double> number(std::string_view text);

}  // namespace DatasetFiles
