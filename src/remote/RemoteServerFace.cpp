// The TV face's own answers: its images with validation caching, its static assets and the
// log line a face page sends about itself.
#include <fstream>
#include <iterator>

#include "model/LifecycleNote.hpp"
#include "remote/ReplyBytes.hpp"
#include "platform/Text.hpp"
#include "platform/WorkPool.hpp"
#include "remote/FaceAssets.hpp"
#include "remote/RemoteServer.hpp"
#include "remote/RouteTable.hpp"

namespace {

constexpr std::size_t kLogBytes = 400;
// The browser may keep an image but has to ask again before each use, which is what makes the ETag
// comparison in serveFaceMedia matter.
constexpr const char* kImageCache = "private, no-cache";
// An asset goes out without an ETag, so a replaced one can stay stale in a client's cache for up
// to a day.
constexpr const char* kAssetCache = "public, max-age=86400";

// The file's bytes when it is a readable file of at most FaceAssets::kMaxBytes.
std::optional<std::vector<uint8_t>> readAsset(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes;
  char chunk[65536];
  // The last read usually comes up short and fails the stream, so gcount() keeps the loop going
  // for that tail: a 70000-byte file arrives as 65536 and then 4464 bytes.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + in.gcount());
    if (bytes.size() > FaceAssets::kMaxBytes) return std::nullopt;  // refused, not truncated
  }
  if (in.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

// Needs faceHost_ to be set, as it is dereferenced unchecked. Any row other than faceArt and
// faceCut is answered with the mark.
void RemoteServer::serveFaceMedia(const Request& request, const Connection& conn, RouteTableRow row) {
  const FaceHost& host = *faceHost_;
  const FaceLedger& ledger = host.ledger();
  FaceBytes bytes;
  const char* type = "image/png";
  char letter = 'a';
  const char* word = "art";
  int64_t version = 0;
  switch (row) {
    case RouteTable::Row::faceArt:
      bytes = host.artJPEG();
      type = "image/jpeg";
      version = ledger.artV;
      break;
    case RouteTable::Row::faceCut:
      bytes = host.cutPNG();
      letter = 'c';
      word = "cutout";
      version = ledger.cutV;
      break;
    default:
      bytes = host.markPNG();
      letter = 'm';
      word = "mark";
      version = ledger.markV;
      break;
  }
  // Tested before the ETag, so an image that is gone gives a 404 even to a client that still holds
  // its tag.
  if (!bytes) {
    respond(conn, 404, "text/plain", bytesOf(std::string("no ") + word));
    return;
  }
  // The letter keeps the three images' counters apart: cutV 7 ends the tag in -c7, markV 7 in -m7.
  const std::string etag = "\"" + FaceSnapshot::session() + "-" + letter + std::to_string(version) + "\"";
  const auto match = request.headers.find("if-none-match");
  // Only an exact match gives a 304; a list of tags or a weak W/ tag gets the full image again.
  if (match != request.headers.end() && match->second == etag) {
    respond(conn, 304, type, TcpConnection::Bytes{}, true, {"ETag: " + etag}, std::string(kImageCache));
    return;
  }
  respond(conn, 200, type, TcpConnection::Bytes(*bytes), true, {"ETag: " + etag}, std::string(kImageCache));
}

void RemoteServer::serveAsset(const std::string& rel, const Connection& conn) {
  const auto& root = options_.faceAssetsRoot ? options_.faceAssetsRoot : FaceAssets::root();
  auto path = root ? FaceAssets::resolve(rel, *root) : std::nullopt;
  auto type = FaceAssets::mimeType(rel);
  if (!path || !type) {
    respond(conn, 404, "text/plain", bytesOf("no asset"));
    return;
  }
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  // The disk read runs on the pool so that it doesn't hold up the server queue, and the reply is
  // made back on that queue. The job keeps the connection alive but not the server.
  WorkPool::utility().async([weak, conn, path = std::move(*path), type = std::move(*type)] {
    auto bytes = readAsset(path);
    auto self = weak.lock();
    if (!self) return;
    self->onQueue([conn, type, bytes = std::move(bytes)](RemoteServer& s) mutable {
      if (!bytes) {
        s.respond(conn, 404, "text/plain", bytesOf("no asset"));
        return;
      }
      s.respond(conn, 200, type, std::move(*bytes), true, {}, std::string(kAssetCache));
    });
  });
}

void RemoteServer::faceLog(const std::vector<uint8_t>& body, const Connection& conn) {
  // The cut counts bytes and may split a character, so the UTF-8 repair has to come after it.
  const std::size_t n = std::min(body.size(), kLogBytes);
  std::string text = Text::repairUTF8(std::string_view(reinterpret_cast<const char*>(body.data()), n));
  // Line feeds become spaces, so a page can't start a new log line with one.
  std::replace(text.begin(), text.end(), '\n', ' ');
  const auto ip = remoteIPv4(conn->remote());
  LifecycleNote::write("face-client " + ip.value_or("?") + ": " + text);
  respond(conn, 200, "application/json", bytesOf(R"({"ok":true})"));
}
