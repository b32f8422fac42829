#include "remote/RouteTable.hpp"

#include <array>

namespace RouteTable {
namespace {

struct Entry {
  std::string_view method;
  std::string_view path;
  Row row;
};

// In match order; the asset prefix row follows these.
constexpr std::array kExact = {
    Entry{"GET", "/", Row::phonePage},
    Entry{"GET", "/index.html", Row::phonePage},
    Entry{"GET", "/manifest.json", Row::manifest},
    Entry{"GET", "/icon.png", Row::icon},
    // Browsers ask for it on their own; the same picture answers (as a PNG, which they all read).
    Entry{"GET", "/favicon.ico", Row::icon},
    Entry{"GET", "/sign.js", Row::signScript},
    Entry{"GET", "/time", Row::clock},
    Entry{"GET", "/state", Row::state},
    Entry{"GET", "/events.json", Row::recentEvents},
    Entry{"GET", "/events", Row::events},
    Entry{"POST", "/cmd", Row::command},
    Entry{"POST", "/hello", Row::hello},
    Entry{"POST", "/hello/keyed", Row::helloKeyed},
    Entry{"POST", "/hello/pair", Row::helloPair},
    Entry{"POST", "/cal/begin", Row::calBegin},
    Entry{"POST", "/cal/upload", Row::calUpload},
    Entry{"GET", "/app/manifest.json", Row::appManifest},
    Entry{"GET", "/app/quillary.apk", Row::appPackage},
    Entry{"GET", "/app/face.wgt", Row::appWidget},
    Entry{"GET", "/art.jpg", Row::art},
    Entry{"GET", "/face", Row::facePage},
    Entry{"GET", "/face/", Row::facePage},
    Entry{"GET", "/face/index.html", Row::facePage},
    Entry{"POST", "/face/log", Row::faceLog},
    Entry{"GET", "/face/state", Row::faceState},
    Entry{"GET", "/face/events", Row::faceEvents},
    Entry{"GET", "/face/art.jpg", Row::faceArt},
    Entry{"GET", "/face/cut.png", Row::faceCut},
    Entry{"GET", "/face/mark.png", Row::faceMark},
};

}  // namespace

Row match(std::string_view method, std::string_view path) {
  for (const auto& e : kExact)
    if (e.method == method && e.path == path) return e.row;
  if (method == "GET" && path.starts_with(kFaceAssetsPrefix)) return Row::faceAsset;
  return Row::notFound;
}

bool needsToken(Row row) {
  switch (row) {
    case Row::phonePage:
    case Row::manifest:
    case Row::icon:
    case Row::signScript:
    case Row::clock:
    case Row::facePage:
    case Row::faceAsset:
    case Row::helloKeyed:
    case Row::helloPair:
    case Row::notFound:
      return false;
    default:
      return true;
  }
}

bool faceReads(Row row) {
  switch (row) {
    case Row::faceState:
    case Row::faceEvents:
    case Row::faceArt:
    case Row::faceCut:
    case Row::faceMark:
    case Row::faceLog:
      return true;
    default:
      return false;
  }
}

bool takesBody(Row row) {
  switch (row) {
    case Row::command:
    case Row::hello:
    case Row::helloKeyed:
    case Row::helloPair:
    case Row::calBegin:
    case Row::calUpload:
    case Row::faceLog:
      return true;
    default:
      return false;
  }
}

}  // namespace RouteTable
