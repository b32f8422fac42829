// ui_gallery: renders the registered views into PNGs at device-pixel ratio 2.
//   ui_gallery --list
//   ui_gallery --view NAME --state STATE --appearance dark|light --out FILE
//   ui_gallery --check-all --out-dir DIR   every entry and state in both appearances, each
//                                          image checked for its size, for not being blank and
//                                          for no text cut mid-word by its box
#include <QImage>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "gallery/Gallery.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessWork.hpp"
#include "platform/Settings.hpp"
#include "store/StoreFixture.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"

namespace {

// The entries as their files register them. Files compiled together in one unit make their
// static objects in an order the build chooses, so entries() puts them in file order: every run
// lists and renders them in one order, and the entries sharing the fixture store each find it as
// the entries before them left it.
struct Registered {
  std::string file;
  GalleryEntry entry;
};

std::vector<Registered>& registered() {
  static std::vector<Registered> list;
  return list;
}

std::vector<GalleryEntry>& entries() {
  static std::vector<GalleryEntry> list = [] {
    std::vector<Registered> byFile = std::move(registered());
    std::stable_sort(byFile.begin(), byFile.end(), [](const Registered& a, const Registered& b) { return a.file < b.file; });
    std::vector<GalleryEntry> out;
    for (auto& r : byFile) out.push_back(std::move(r.entry));
    return out;
  }();
  return list;
}

class Env final : public GalleryEnv {
 public:
  Env() {
    loop_ = std::make_unique<QtMainLoop>(QtMainLoop::ClockKind::manual);
    MainLoop::setMain(loop_.get());
    value_.appearance = store_.appearance = &look_.appearance;
    value_.motion = store_.motion = &look_.motion;
  }
  ~Env() override {
    signal_.reset();
    store_.store.reset();
    MainLoop::setMain(nullptr);
  }
  UiContext& valueContext() override { return value_; }
  UiContext& storeContext() override {
    if (!store_.store) {
      Settings::setStandard(Settings::inMemory());
      NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
      AppStore::Options o;
      o.remotePort = o.returnPort = o.mirrorPort = o.beaconPort = o.meterPort = 0;
      o.remoteFactory = [](std::weak_ptr<RemoteStore> store, uint16_t port) {
        return std::make_shared<RecordingRemoteServer>(std::move(store), port);
      };
      store_.store = AppStore::make(std::make_shared<RecordingEngine>(), std::make_shared<ScriptedDiscovery>(), false, o);
      signal_ = std::make_unique<StoreSignal>(store_.store);
      store_.storeSignal = signal_.get();
    }
    return store_;
  }
  UiAppearance& appearance() { return look_.appearance; }
  QtMainLoop& loop() { return *loop_; }

 private:
  std::unique_ptr<QtMainLoop> loop_;
  UiLook look_;
  UiContext value_;
  UiContext store_;
  std::unique_ptr<StoreSignal> signal_;
};

const GalleryEntry* find(const std::string& name) {
  for (const auto& e : entries()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

bool notBlank(const QImage& image) {
  if (image.isNull()) return false;
  QRgb first = image.pixel(0, 0);
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if (image.pixel(x, y) != first) return true;
    }
  }
  return false;
}

// Renders one entry in one state; returns the problem, empty when the image is good.
std::string renderOne(Env& env, const GalleryEntry& entry, const std::string& state, Appearance look,
                      const QString& path) {
  auto view = entry.make(env, state);
  if (!view) return "no view";
  QSize size = entry.size(state);
  env.loop().drain();
  if (!renderPng(*view, size, env.appearance(), look, path)) return "could not write " + path.toStdString();
  QImage image(path);
  if (image.size() != size * 2) return "wrong size";
  if (!notBlank(image)) return "blank image";
  // Every text fits its box or ends in an ellipsis: none is cut mid-word where its box ends.
  auto recorder = PaintRecorder::record(*view, size, 2.0);  // the picture's pixel ratio
  std::string cut;
  for (const PaintRecord* r : recorder->cutTexts()) {
    cut += (cut.empty() ? "text cut by its box: \"" : ", \"") + r->text.toStdString() + "\"";
  }
  return cut;
}

int usage() {
  std::fprintf(stderr,
               "usage: ui_gallery --list\n"
               "       ui_gallery --view NAME --state STATE --appearance dark|light --out FILE\n"
               "       ui_gallery --check-all --out-dir DIR\n");
  return 2;
}

}  // namespace

const std::vector<GalleryEntry>& galleryEntries() { return entries(); }

GalleryRegistration::GalleryRegistration(GalleryEntry entry, std::source_location where) {
  registered().push_back({std::filesystem::path(where.file_name()).filename().string(), std::move(entry)});
}

int main(int argc, char** argv) {
  // Like the tests: settings, support and download folders in a fresh temporary folder, the
  // simulated audio system; no user's files are touched.
  const std::filesystem::path scratch = Paths::makeTempDir("quillary-gallery");
  setenv("HOME", (scratch / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
  setenv("QUILLARY_DOWNLOADS_DIR", (scratch / "downloads").c_str(), 1);
  setenv("QUILLARY_AUDIO", "sim", 0);
  std::filesystem::create_directories(scratch / "home");
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() {
      std::error_code error;
      std::filesystem::remove_all(folder, error);
    }
  } cleanup{scratch};

  std::string view, state, appearance = "light", out, outDir;
  bool list = false, checkAll = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&](std::string& into) {
      if (i + 1 < argc) into = argv[++i];
    };
    if (arg == "--list") list = true;
    else if (arg == "--check-all") checkAll = true;
    else if (arg == "--view") next(view);
    else if (arg == "--state") next(state);
    else if (arg == "--appearance") next(appearance);
    else if (arg == "--out") next(out);
    else if (arg == "--out-dir") next(outDir);
    else return usage();
  }
  uiApplication();
  Env env;
  ProcessWork::Owner work;  // the background work ends before the views' stores go

  if (list) {
    for (const auto& e : entries()) {
      for (const auto& s : e.states) std::printf("%s %s\n", e.name.c_str(), s.c_str());
    }
    return 0;
  }
  if (checkAll) {
    if (outDir.empty()) return usage();
    std::filesystem::create_directories(outDir);
    int failures = 0;
    for (const auto& e : entries()) {
      for (const auto& s : e.states) {
        for (Appearance look : {Appearance::dark, Appearance::light}) {
          std::string file = e.name + (e.states.size() > 1 ? "-" + s : "") + "-" + std::string(toString(look)) + ".png";
          std::string problem = renderOne(env, e, s, look, QString::fromStdString(outDir + "/" + file));
          std::printf("%s: %s\n", file.c_str(), problem.empty() ? "ok" : problem.c_str());
          if (!problem.empty()) ++failures;
        }
      }
    }
    return failures == 0 ? 0 : 1;
  }
  const GalleryEntry* entry = find(view);
  auto look = appearanceFromString(appearance);
  if (!entry || out.empty() || !look) return usage();
  if (state.empty()) state = entry->states.front();
  std::string problem = renderOne(env, *entry, state, *look, QString::fromStdString(out));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s\n", problem.c_str());
    return 1;
  }
  return 0;
}
