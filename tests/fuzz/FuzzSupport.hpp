#pragma once
// What the fuzz targets share: a reader that cuts one input into the fields and records a
// target needs, a check that stops the run when a property of a reader does not hold, and a
// private scratch folder that the program's settings, support and download folders point at,
// so that no target touches a user's files. Header only: every target includes it, in the
// libFuzzer build and in the replay build alike.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace FuzzSupport {

// Reads fields off the front of an input. Past the end every read gives zeros or nothing, so a
// short input is simply a run of defaults.
class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : rest_(data, size) {}
  explicit Reader(std::span<const uint8_t> bytes) : rest_(bytes) {}

  bool empty() const { return rest_.empty(); }
  std::size_t remaining() const { return rest_.size(); }

  uint8_t byte() {
    if (rest_.empty()) return 0;
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  uint16_t u16() { return uint16_t(byte() | byte() << 8); }
  uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
  uint64_t u64() { return uint64_t(u32()) | uint64_t(u32()) << 32; }

  // The next n bytes (fewer at the end).
  std::span<const uint8_t> bytes(std::size_t n) {
    n = std::min(n, rest_.size());
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
  }
  // A record: a 16-bit little-endian length (taken modulo maxLength + 1), then that many bytes.
  std::span<const uint8_t> record(std::size_t maxLength) { return bytes(u16() % (maxLength + 1)); }
  // The bytes before the next separator (which is dropped), or all that is left.
  std::span<const uint8_t> until(uint8_t separator) {
    const auto it = std::find(rest_.begin(), rest_.end(), separator);
    const auto n = std::size_t(it - rest_.begin());
    auto out = rest_.first(n);
    rest_ = rest_.subspan(std::min(n + 1, rest_.size()));
    return out;
  }
  std::string text(uint8_t separator) { return asText(until(separator)); }
  std::span<const uint8_t> rest() {
    auto out = rest_;
    rest_ = {};
    return out;
  }

  static std::string asText(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

 private:
  std::span<const uint8_t> rest_;
};

// A property every input must keep: when it fails the run stops here with the reason, which
// both libFuzzer (as a crash, keeping the input) and the replay test (as a failure) report.
#define FUZZ_CHECK(condition)                                                                  \
  do {                                                                                         \
    if (!(condition)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

// Where the scratch folder is made. Under libFuzzer it is the memory-backed /dev/shm where the
// system has one, so the targets that save files run at memory speed, not at the disk's.
inline std::filesystem::path scratchParent() {
#ifdef QUILLARY_FUZZ_BUILD
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
#endif
  return std::filesystem::temp_directory_path();
}

// The process's scratch folder, made on first use; the settings, support and download folders
// (and HOME) point into it from then on. Removed when the process exits normally.
inline const std::filesystem::path& scratchFolder() {
  // Never destroyed: the exit handler below still needs it after static destructors ran.
  static const std::filesystem::path* folder = [] {
    std::string pattern = (scratchParent() / "quillary-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      std::perror("fuzz: cannot make a scratch folder");
      std::abort();
    }
    const std::filesystem::path root(pattern);
    std::filesystem::create_directories(root / "home");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("QUILLARY_SUPPORT_DIR", (root / "support").c_str(), 1);
    setenv("QUILLARY_CONFIG_DIR", (root / "config").c_str(), 1);
    setenv("QUILLARY_DOWNLOADS_DIR", (root / "downloads").c_str(), 1);
    setenv("QUILLARY_AUDIO", "sim", 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratchFolder(), ec);
    });
    return new std::filesystem::path(root);
  }();
  return *folder;
}

// A folder of that name inside the scratch folder, made on first use (its files stay).
inline std::filesystem::path folder(const std::string& name) {
  const auto path = scratchFolder() / name;
  std::filesystem::create_directories(path);
  return path;
}

// A fresh, empty folder of that name inside the scratch folder (emptied on every call).
inline std::filesystem::path freshFolder(const std::string& name) {
  const auto folder = scratchFolder() / name;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  return folder;
}

// Writes bytes to path whole (replacing it).
inline void writeFile(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) {
    std::fprintf(stderr, "fuzz: cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace FuzzSupport
