#include "platform/Paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/BuildFolder.hpp"

#ifndef QUILLARY_BUILD_RESOURCES
#define QUILLARY_BUILD_RESOURCES ""
#endif
#ifndef QUILLARY_BUILD_DIR
#define QUILLARY_BUILD_DIR ""
#endif
#ifndef QUILLARY_INSTALL_RESOURCES
#define QUILLARY_INSTALL_RESOURCES "/usr/local/share/quillary"
#endif

namespace fs = std::filesystem;

namespace Paths {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

fs::path ensureDir(const fs::path& dir, bool ownerOnly) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ownerOnly) ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

std::atomic<bool> failRenames{false};

// The value of a key (XDG_DOWNLOAD_DIR, XDG_DESKTOP_DIR) in ~/.config/user-dirs.dirs, with
// $HOME expanded; empty when absent.
std::string userDir(const std::string& name) {
  fs::path file = fs::path(env("XDG_CONFIG_HOME").empty() ? (homeDir() / ".config").string()
                                                          : env("XDG_CONFIG_HOME")) /
                  "user-dirs.dirs";
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = name + "=";
    if (line.rfind(key, 0) != 0) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.rfind("$HOME", 0) == 0) v = homeDir().string() + v.substr(5);
    return v;
  }
  return {};
}

}  // namespace

fs::path homeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  if (passwd* pw = getpwuid(getuid())) return pw->pw_dir;
  return "/tmp";
}

fs::path desktopDirPath() {
  std::string o = env("QUILLARY_DESKTOP_DIR");
  if (!o.empty()) return o;
  std::string u = userDir("XDG_DESKTOP_DIR");
  if (!u.empty()) return u;
  return homeDir() / "Desktop";
}

fs::path dataHomeDir() {
  std::string x = env("XDG_DATA_HOME");
  return x.empty() ? homeDir() / ".local" / "share" : fs::path(x);
}

fs::path supportDirLocation() {
  std::string o = env("QUILLARY_SUPPORT_DIR");
  if (!o.empty()) return o;
  return dataHomeDir() / "Quillary";
}

fs::path supportDir() { return ensureDir(supportDirLocation(), true); }

fs::path runtimeDir() {
  std::error_code ec;
  const std::string given = env("XDG_RUNTIME_DIR");
  if (!given.empty() && fs::is_directory(given, ec)) return given;
  return ensureDir(supportDir() / "runtime", true);
}

fs::path configDir() {
  std::string o = env("QUILLARY_CONFIG_DIR");
  if (!o.empty()) return ensureDir(o, true);
  std::string x = env("XDG_CONFIG_HOME");
  fs::path base = x.empty() ? homeDir() / ".config" : fs::path(x);
  return ensureDir(base / "quillary", true);
}

fs::path downloadsDir() {
  std::string o = env("QUILLARY_DOWNLOADS_DIR");
  if (!o.empty()) return ensureDir(o, false);
  std::string u = userDir("XDG_DOWNLOAD_DIR");
  if (!u.empty()) return ensureDir(u, false);
  return ensureDir(homeDir() / "Downloads", false);
}

fs::path makeTempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

bool flushToDisk(int fd) {
#ifdef QUILLARY_FUZZ_BUILD
  (void)fd;
  return true;
#else
  return ::fsync(fd) == 0;
#endif
}

bool writeFileAtomically(const fs::path& path, const std::string& data, unsigned mode,
                         std::string* error) {
  auto fail = [&](const std::string& what) {
    if (error) *error = what + " " + path.string() + ": " + std::strerror(errno);
    return false;
  };
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::string tmp = path.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return fail("Could not create a temporary file for");
  ::fchmod(fd, mode);
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail("Could not write");
    }
    p += n;
    left -= std::size_t(n);
  }
  if (!flushToDisk(fd) || ::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return fail("Could not flush");
  }
  if (failRenames.load()) {
    ::unlink(tmp.c_str());
    errno = EIO;
    return fail("Could not replace");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("Could not replace");
  }
  return true;
}

void failRenamesForTesting(bool fail) { failRenames.store(fail); }

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

bool runsFromBuildDir() {
  static const bool inside = [] {
    const std::string build = QUILLARY_BUILD_DIR;
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    return !ec && !build.empty() && exe.starts_with(build + "/");
  }();
  return inside;
}

std::filesystem::path resourceDir() {
  static const std::filesystem::path dir(runsFromBuildDir() ? QUILLARY_BUILD_RESOURCES : QUILLARY_INSTALL_RESOURCES);
  return dir;
}

const std::filesystem::path& sourceRoot() {
  static const std::filesystem::path root(QUILLARY_SOURCE_TREE);
  return root;
}

}  // namespace Paths
