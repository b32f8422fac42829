#include "store/SourceMark.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include "model/AnonymousSession.hpp"
#include "platform/MainLoop.hpp"
#include "platform/Paths.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/image/IcoDecode.hpp"
#include "platform/image/ImageDecode.hpp"
#include "platform/image/ImageEncode.hpp"
#include "platform/image/ImageScale.hpp"
#include "platform/players/DesktopEntry.hpp"
#include "platform/players/MprisPlayers.hpp"
#include "platform/players/PlayerAppId.hpp"

namespace SourceMark {
namespace {

// What the lock guards. None of it is ever trimmed.
struct State {
  std::mutex lock;
  std::map<std::string, Png> mem;    // "site:<host>" or "app:<bundle id>" → PNG
  std::set<std::string> inflight;    // site keys being fetched
  std::set<std::string> misses;      // site keys with no icon, for the life of the process
};

State& state() {
  static State* s = new State;  // never destroyed: the worker may still run at exit
  return *s;
}

SerialQueue& worker() {
  static SerialQueue* queue = new SerialQueue("twk.marks");
  return *queue;
}

std::optional<Png> remembered(const std::string& key) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (auto it = s.mem.find(key); it != s.mem.end()) return it->second;
  return std::nullopt;
}

void remember(const std::string& key, const Png& png) {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.mem[key] = png;
}

std::filesystem::path fileFor(const std::string& host) {
  std::string name = host;
  std::replace(name.begin(), name.end(), '/', '_');
  return dir() / (name + ".png");
}

// Icon bytes to a picture: PNG and JPEG through the image layer, ICO and BMP through its icon
// reader; nothing else. A picture wider or taller than kMaxSide is refused before decoding
// where the header tells the size.
std::optional<Image> decodeIcon(std::span<const uint8_t> bytes) {
  std::optional<Image> image;
  if (auto size = ImageDecode::pixelSize(bytes)) {
    if (size->width > kMaxSide || size->height > kMaxSide) return std::nullopt;
    image = ImageDecode::decode(bytes);
  } else if (IcoDecode::looksLikeIcon(bytes)) {
    image = IcoDecode::decode(bytes, nullptr, kMaxSide);
  }
  if (!image || image->width > kMaxSide || image->height > kMaxSide) return std::nullopt;
  return image;
}

std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The PNG of one candidate's answer, or none when any check fails.
std::optional<Png> accept(const HttpResult& result) {
  if (!result.ok() || result.response->statusCode != 200 || !result.data) return std::nullopt;
  auto image = decodeIcon(bytesOf(*result.data));
  if (!image || image->width < kMinWidth) return std::nullopt;
  return ImageEncode::png(*image);
}

void fetch(const std::string& host, const std::string& key, std::function<void()> onFetched) {
  std::optional<Png> png;
  for (const char* path : {"/apple-touch-icon.png", "/apple-touch-icon-precomposed.png", "/favicon.ico"}) {
    HttpClientRequest request;
    request.url = "https://" + host + path;
    request.timeoutSeconds = kRequestTimeoutSeconds;
    request.maxBodyBytes = kMaxBodyBytes;
    request.headers = {{"Accept", "image/*"}};
    png = accept(AnonymousSession::shared().data(request));
    if (png) break;
  }
  State& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.inflight.erase(key);
    if (!png) {
      s.misses.insert(key);
      return;
    }
    s.mem[key] = *png;
  }
  // Through a temporary file and a rename: a crash mid-write never leaves a torn file that a
  // later launch would serve. A failed write is ignored (the next launch fetches again).
  (void)Paths::writeFileAtomically(fileFor(host), std::string(png->begin(), png->end()), 0644);
  if (onFetched) MainLoop::main().post(std::move(onFetched));
}

std::optional<Png> favicon(const std::string& host, std::function<void()> onFetched) {
  if (!isUsableHost(host)) return std::nullopt;
  const std::string key = "site:" + host;
  State& s = state();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (auto it = s.mem.find(key); it != s.mem.end()) return it->second;
    if (s.misses.count(key) || s.inflight.count(key)) return std::nullopt;
  }
  std::string bytes;
  if (Paths::readFile(fileFor(host), bytes)) {
    Png png(bytes.begin(), bytes.end());
    remember(key, png);
    return png;
  }
  {
    std::lock_guard<std::mutex> guard(s.lock);
    // Another caller may have started the fetch while the file was being read.
    if (!s.inflight.insert(key).second) return std::nullopt;
  }
  worker().async([host, key, onFetched = std::move(onFetched)]() mutable { fetch(host, key, std::move(onFetched)); });
  return std::nullopt;
}

// The data folders an icon theme lies in: the parents of the desktop entries' folders.
std::vector<std::filesystem::path> dataFolders() {
  std::vector<std::filesystem::path> out;
  for (const auto& apps : DesktopEntry::searchFolders()) out.push_back(apps.parent_path());
  return out;
}

// The file of an icon named in a desktop entry: an absolute path as it is; a theme name as the
// largest raster size of the hicolor theme, else "/usr/share/pixmaps/<name>.png".
std::optional<std::filesystem::path> iconFile(const std::string& icon) {
  std::filesystem::path asPath(icon);
  if (asPath.is_absolute()) return asPath;
  if (!PlayerAppId::isWellFormed(icon)) return std::nullopt;
  std::optional<std::filesystem::path> best;
  int bestSide = 0;
  std::error_code ec;
  for (const auto& data : dataFolders()) {
    const auto theme = data / "icons" / "hicolor";
    for (std::filesystem::directory_iterator it(theme, ec), end; !ec && it != end; it.increment(ec)) {
      // Size folders are "<n>x<n>"; "scalable" (SVG) is not decoded.
      const std::string name = it->path().filename().string();
      const auto x = name.find('x');
      if (x == std::string::npos || x == 0 || name.substr(0, x) != name.substr(x + 1)) continue;
      const int side = std::atoi(name.c_str());
      const auto file = it->path() / "apps" / (icon + ".png");
      std::error_code fileEc;
      if (side > bestSide && std::filesystem::is_regular_file(file, fileEc)) {
        bestSide = side;
        best = file;
      }
    }
    ec.clear();
  }
  if (best) return best;
  const std::filesystem::path pixmap = std::filesystem::path("/usr/share/pixmaps") / (icon + ".png");
  if (std::filesystem::is_regular_file(pixmap, ec)) return pixmap;
  return std::nullopt;
}

MediaPlayers& players() {
  static MprisPlayers* p = new MprisPlayers;
  return *p;
}

std::optional<Png> appIcon(const std::string& bundleID) {
  const std::string key = "app:" + bundleID;
  if (auto png = remembered(key)) return png;
  if (!PlayerAppId::isWellFormed(bundleID)) return std::nullopt;
  const auto running = players().players();
  const bool isRunning = std::any_of(running.begin(), running.end(),
                                     [&](const PlayerInfo& p) { return p.desktopEntry == bundleID; });
  if (!isRunning) return std::nullopt;
  const auto entry = DesktopEntry::find(bundleID);
  if (!entry || entry->icon.empty()) return std::nullopt;
  const auto file = iconFile(entry->icon);
  if (!file) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*file, ec);
  std::string bytes;
  if (ec || size > kMaxIconFileBytes || !Paths::readFile(*file, bytes)) return std::nullopt;
  const auto image = decodeIcon(bytesOf(bytes));
  if (!image) return std::nullopt;
  auto png = ImageEncode::png(ImageScale::resized(*image, kAppIconSide, kAppIconSide));
  if (!png) return std::nullopt;
  remember(key, *png);
  return png;
}

}  // namespace

std::optional<Png> mark(const std::string& urlHost, const std::string& bundleID, std::function<void()> onFetched) {
  if (!urlHost.empty()) return favicon(urlHost, std::move(onFetched));
  const auto& browsers = containers();
  if (!bundleID.empty() && std::find(browsers.begin(), browsers.end(), bundleID) == browsers.end()) {
    return appIcon(bundleID);
  }
  return std::nullopt;
}

std::filesystem::path dir() {
  static const std::filesystem::path folder = [] {
    auto d = Paths::supportDir() / "marks";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);  // a failure shows later as unreadable files
    return d;
  }();
  return folder;
}

const std::vector<std::string>& containers() {
  static const std::vector<std::string> ids = {"com.apple.Safari", "com.google.Chrome", "firefox",
                                               "firefox-esr",      "chromium",          "google-chrome"};
  return ids;
}

bool isUsableHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostBytes || host.front() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_' || c == '/';
  });
}

void resetForTesting() {
  State& s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  s.mem.clear();
  s.misses.clear();
  s.inflight.clear();
}

void waitForFetchesForTesting() {
  worker().sync([] {});
}

}  // namespace SourceMark
