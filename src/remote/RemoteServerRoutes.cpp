// The route table's dispatcher and the everyday endpoints: the phone page, its manifest and
// icon, the state document, the recent events, the command and the now-playing art.
#include <utility>

#include "platform/MainLoop.hpp"
#include "remote/ReplyBytes.hpp"
#include "platform/image/ImageDraw.hpp"
#include "platform/image/ImageEncode.hpp"
#include "remote/RemoteCommand.hpp"
#include "remote/RemoteServer.hpp"
#include "remote/RouteTable.hpp"
#include "remote/WebPages.hpp"

namespace {

constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain";
constexpr const char* kOk = R"({"ok":true})";
// The pages load their script and data from this host: no request of theirs names the page.
const std::vector<std::string> kNoReferrer = {"Referrer-Policy: no-referrer"};

// What an address of the older form ("?t=", the token in the query, where the network and every
// request the page made could read it) is answered with: a page that takes nothing from the
// address, loads nothing, and says where the link is now.
constexpr const char* kOldLinkPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
    "<meta name=\"viewport\" content=\"width=device-width\"><title>Quillary: use the new link</title></head>"
    "<body style=\"font-family:sans-serif;max-width:32em;margin:2em auto;padding:0 1em\">"
    "<h1>This link is of an older form</h1>"
    "<p>It carries the remote's pairing token where the network can read it, so this page takes nothing from "
    "it and pairs nothing.</p>"
    "<p>Open the remote with the link or QR code Quillary shows now (Phone remote), which keeps the token "
    "after \"#\". If this old link was shared or seen by others, make a new token there too.</p>"
    "</body></html>";

// Whether a page request came by the older link form.
bool oldLinkForm(const HttpRequest& request) { return request.query.contains("t"); }

// The icon: three level bars on a dark rounded square. The shapes are symmetric about the
// picture's middle row, so top-left and bottom-left coordinates draw the same picture.
constexpr int kIconSide = 512;
constexpr Colour kIconBackground{0.04, 0.04, 0.05, 1};
constexpr Colour kIconBar{0.92, 0.24, 0.35, 1};
constexpr double kIconRadius = 112;
constexpr double kBarRadius = 20;
constexpr double kBarWidth = 40;
struct Bar {
  double x, height;
};
constexpr Bar kBars[] = {{146, 200}, {236, 300}, {326, 240}};

}  // namespace

void RemoteServer::route(const Request& request, std::vector<uint8_t> body, const Connection& conn) {
  using RouteTable::Row;
  const Row row = RouteTable::match(request.method, request.path);
  // An address that proves the token on a request keeps its stream when stream slots run out.
  if (RouteTable::needsToken(row) && row != Row::events && row != Row::faceEvents)
    admission_.noteTokenRequest(peerAddress(conn->remote()), std::chrono::steady_clock::now());
  switch (row) {
    case Row::phonePage:
      respond(conn, 200, kHTML, bytesOf(oldLinkForm(request) ? kOldLinkPage : WebPages::phonePage()), true, kNoReferrer);
      return;
    case Row::manifest:
      respond(conn, 200, "application/manifest+json", bytesOf(manifestJSON()));
      return;
    case Row::signScript:
      respond(conn, 200, "text/javascript; charset=utf-8", bytesOf(WebPages::signScript()));
      return;
    case Row::clock:
      respond(conn, 200, kJSON, bytesOf(R"({"now":)" + std::to_string(wallNowMs()) + "}"));
      return;
    case Row::icon:
      if (auto png = icon()) {
        respond(conn, 200, "image/png", TcpConnection::Bytes(*png));
      } else {
        respond(conn, 503, kText, bytesOf("no icon"));
      }
      return;
    case Row::state:
      snapshotJSON(true, [this, conn](std::string json) { respond(conn, 200, kJSON, bytesOf(json)); });
      return;
    case Row::recentEvents:
      onMain([conn](RemoteServer& self, const std::shared_ptr<RemoteStore>& store) {
        std::string text = store ? store->recentEventsJSON() : std::string("[]");
        self.onQueue([conn, text = std::move(text)](RemoteServer& s) { s.respond(conn, 200, kJSON, bytesOf(text)); });
      });
      return;
    case Row::events:
      openStream(conn, false, [this](std::function<void(std::string)> done) { firstStateFrame(std::move(done)); });
      return;
    case Row::facePage:
      respond(conn, 200, kHTML, bytesOf(oldLinkForm(request) ? kOldLinkPage : WebPages::facePage()), true, kNoReferrer);
      return;
    case Row::faceState:
      faceSnapshotJSON([this, conn](std::string json) { respond(conn, 200, kJSON, bytesOf(json)); });
      return;
    case Row::faceArt:
    case Row::faceCut:
    case Row::faceMark:
      serveFaceMedia(request, conn, row);
      return;
    case Row::faceAsset:
      serveAsset(request.path.substr(RouteTable::kFaceAssetsPrefix.size()), conn);
      return;
    case Row::hello:
      nodeHello(body, conn, true);
      return;
    case Row::helloKeyed:
      nodeHello(body, conn, false);
      return;
    case Row::helloPair:
      nodePair(body, conn);
      return;
    case Row::calBegin:
      calBegin(body, conn);
      return;
    case Row::calUpload:
      calUpload(request, std::move(body), conn);
      return;
    case Row::appManifest:
    case Row::appPackage:
    case Row::appWidget:
      serveCompanion(row, conn);
      return;
    case Row::faceLog:
      faceLog(body, conn);
      return;
    case Row::faceEvents:
      openStream(conn, true, [this](std::function<void(std::string)> done) { faceSnapshotJSON(std::move(done)); });
      return;
    case Row::command: {
      auto command = RemoteCommand::parse(body.data(), body.size());
      if (!command) {
        respond(conn, 400, kJSON, bytesOf(kNotOk));
        return;
      }
      onMain([conn, command = std::move(*command)](RemoteServer& self, const std::shared_ptr<RemoteStore>& store) {
        const bool ok = store && store->remoteCommand(command.op, command.object);
        // The new state is queued to every stream before the answer: the phone that sent the
        // command sees its effect before the reply.
        self.broadcastIfChanged(true);
        self.onQueue([conn, ok](RemoteServer& s) { s.respond(conn, 200, kJSON, bytesOf(ok ? kOk : kNotOk)); });
      });
      return;
    }
    case Row::art:
      onMain([conn](RemoteServer& self, const std::shared_ptr<RemoteStore>& store) {
        auto art = store ? store->remoteArtJPEG() : std::nullopt;
        self.onQueue([conn, art = std::move(art)](RemoteServer& s) mutable {
          if (art) {
            s.respond(conn, 200, "image/jpeg", std::move(*art));
          } else {
            s.respond(conn, 404, kText, bytesOf("no art"));
          }
        });
      });
      return;
    default:
      respond(conn, 404, kText, bytesOf("not found"));
      return;
  }
}

void RemoteServer::onMain(std::function<void(RemoteServer&, const std::shared_ptr<RemoteStore>&)> work) {
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  MainLoop::main().post([weak, work = std::move(work)] {
    auto self = weak.lock();
    if (!self) return;
    work(*self, self->store_.lock());
  });
}

void RemoteServer::onQueue(std::function<void(RemoteServer&)> work) {
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  loop_->async([weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void RemoteServer::snapshotJSON(bool includeScene, std::function<void(std::string)> completion) {
  onMain([includeScene, completion = std::move(completion)](RemoteServer& self,
                                                            const std::shared_ptr<RemoteStore>& store) {
    nlohmann::json document = store ? store->remoteSnapshot(includeScene) : nlohmann::json{{"live", false}};
    self.onQueue([document = std::move(document), completion](RemoteServer&) {
      completion(stateText(document).value_or("{}"));
    });
  });
}

std::optional<std::string> RemoteServer::stateText(const nlohmann::json& document) {
  try {
    // nlohmann's objects keep their keys sorted, so equal documents give equal texts.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string RemoteServer::manifestJSON() {
  return std::string(R"({"name":"Quillary","short_name":"Quill","start_url":"/",)") + "\n" +
         R"( "display":"standalone","background_color":"#0a0a0d",)" + "\n" +
         R"( "theme_color":"#0a0a0d",)" + "\n" +
         R"( "icons":[{"src":"/icon.png","sizes":"512x512","type":"image/png"}]})";
}

std::shared_ptr<const std::vector<uint8_t>> RemoteServer::icon() {
  if (iconPNG_) return iconPNG_;
  ++iconDraws_;
  Image image(kIconSide, kIconSide);
  ImageDraw::fillRoundedRect(image, {0, 0, kIconSide, kIconSide}, kIconRadius, kIconBackground);
  for (const Bar& bar : kBars) {
    const double top = kIconSide / 2.0 - bar.height / 2;
    ImageDraw::fillRoundedRect(image, {bar.x, top, kBarWidth, bar.height}, kBarRadius, kIconBar);
  }
  auto png = ImageEncode::png(image);
  if (!png) return nullptr;  // not cached: the next request draws again
  iconPNG_ = std::make_shared<const std::vector<uint8_t>>(std::move(*png));
  return iconPNG_;
}
