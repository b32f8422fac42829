#pragma once
// RouteTable: the web remote's fixed, ordered list of routes. A request's method and path are
// compared exactly (case kept, nothing decoded, no trailing-slash folding); the first row that
// matches wins, and anything else is the "not found" row. Each row says whether it needs the
// pairing token, which the request reader also uses to refuse a body before reading it.
// Pure functions; any thread.
#include <string_view>

namespace RouteTable {

enum class Row {
  phonePage,        // GET "/" and "/index.html"
  manifest,         // GET "/manifest.json"
  icon,             // GET "/icon.png"
  signScript,       // GET "/sign.js": the pages' request signing
  clock,            // GET "/time": the host's clock, which signatures are judged by
  state,            // GET "/state"
  recentEvents,     // GET "/events.json"
  events,           // GET "/events"
  command,          // POST "/cmd"
  hello,            // POST "/hello"
  helloKeyed,       // POST "/hello/keyed": a paired node's hello with its key's proof, without the token
  helloPair,        // POST "/hello/pair": a node's first pairing, proving the token without sending it
  calBegin,         // POST "/cal/begin"
  calUpload,        // POST "/cal/upload"
  appManifest,      // GET "/app/manifest.json"
  appPackage,       // GET "/app/quillary.apk"
  appWidget,        // GET "/app/face.wgt"
  art,              // GET "/art.jpg"
  facePage,         // GET "/face", "/face/" and "/face/index.html"
  faceLog,          // POST "/face/log"
  faceState,        // GET "/face/state"
  faceEvents,       // GET "/face/events"
  faceArt,          // GET "/face/art.jpg"
  faceCut,          // GET "/face/cut.png"
  faceMark,         // GET "/face/mark.png"
  faceAsset,        // GET any path under "/face/assets/"
  notFound,         // everything else
};

// The path prefix of the face's static assets; the rest of the path is the asset's name.
inline constexpr std::string_view kFaceAssetsPrefix = "/face/assets/";

// The first row that matches method and path.
Row match(std::string_view method, std::string_view path);
// Whether a row needs the pairing token.
bool needsToken(Row row);
// Whether a row is one of the face's own (its data, its images, its log), which the face's
// credential opens; every other row, and each control route, needs the token itself.
bool faceReads(Row row);
// Whether a row's handler reads the request's body (every one of them needs the token too, but
// the keyed hello, whose body is small and taken only with a fresh proof of a held key).
bool takesBody(Row row);

}  // namespace RouteTable
