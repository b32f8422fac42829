// The TV face beacon and the legacy meter datagram. The beacon tells every seen node where the
// face page lives and what plays; it is built on the main thread and sent over TCP on the one
// serial worker "twk.beacon", which alone touches the refusal counts and pauses. The meter
// datagram goes to the primary node from a utility worker on every meter tick.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "nodes/list/Pi.hpp"
#include "nodes/trust/Keys.hpp"
#include "platform/Base64.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "platform/UdpSocket.hpp"
#include "platform/WorkPool.hpp"
#include "remote/FaceArt.hpp"
#include "remote/FaceBeacon.hpp"
#include "remote/FaceHost.hpp"
#include "store/AppStore.hpp"

namespace {

using Clock = std::chrono::system_clock;

// An unchanged beacon is sent again after this long; every heavy member after the full-send
// period.
constexpr double kRepeatSeconds = 5.0;
constexpr double kFullSyncSeconds = 60.0;
// The beacon's art: longest side and JPEG quality.
constexpr int kBeaconArtSide = 1280;
constexpr double kBeaconArtQuality = 0.72;
// Connect and send each give up after this long.
constexpr int kSocketTimeoutMs = 2000;
// Refusals in a row that pause a host, and for how long.
constexpr int kRefusalsToPause = 3;
constexpr auto kPause = std::chrono::seconds(300);

double secondsBetween(AppStore::Time from, AppStore::Time to) { return std::chrono::duration<double>(to - from).count(); }

// The main loop's wall clock, also read from the beacon worker (safe from any thread).
AppStore::Time loopWallNow() { return MainLoop::hasMain() ? MainLoop::main().wallNow() : Clock::now(); }

const char* word(bool b) { return b ? "true" : "false"; }

// The host a node's datagrams and beacons go to.
std::string hostFor(const std::string& uid) {
  if (auto e = NetNode::entry(uid)) return NetNode::hostString(e->hostOrIP);
  return NetNode::hostString(uid.size() > 4 ? std::string_view(uid).substr(4) : std::string_view());
}

// The one serial worker of every beacon send (made on first use, never destroyed, so a send
// still running at process end finds its queue).
SerialQueue& beaconQueue() {
  static SerialQueue* queue = new SerialQueue("twk.beacon");
  return *queue;
}

// Connects a TCP socket to address within the bound; the socket is blocking again afterwards
// with its send time-out set. -1 when the socket cannot be opened; -2 when the connection was
// refused or did not complete in time.
int connectBounded(const UdpAddress& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{kSocketTimeoutMs / 1000, (kSocketTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  sockaddr_in sa = address.toSockaddr();
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, kSocketTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    if (ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) rc = 0;
  }
  if (rc != 0) {
    ::close(fd);
    return -2;
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

}  // namespace

// ---- the switches ----

void AppStore::tvModeDidChange(const std::string& old) {
  if (old == tvMode.get()) return;
  Settings::standard().setString("tv.mode", tvMode);
  syncDashboard();
}

void AppStore::tvLegacyPushDidChange(const bool& old) {
  if (old == tvLegacyPush.get()) return;
  Settings::standard().setBool("tv.legacy", tvLegacyPush);
  sendBeacon(true);
}

// ---- building a beacon ----

void AppStore::sendBeacon(bool force) {
  // 1. to 3. Poster mode, beacons allowed, a web remote, and someone to send to (the remote is
  // asked first, so a store without one makes no probes).
  if (tvMode.get() != "poster" || !beaconAllowed() || !remote) return;
  std::vector<std::string> targets;
  for (const auto& e : NetNode::configuredNodes()) {
    if (NetNodeProbe::forNode(e.uid)->seen()) targets.push_back(e.uid);
  }
  if (targets.empty()) return;
  // 4. The face page's address.
  auto ip = RemoteServer::lanIPv4();
  if (!ip) return;
  // The face's own credential (it reads the face and nothing else), for keyed nodes only; an
  // unkeyed node, which nothing proves, is told where the face lives and no more.
  const std::string faceURL = FaceBeacon::url(*ip, remote->port(), remote->faceCredential());
  const std::string bareFaceURL = FaceBeacon::url(*ip, remote->port(), "");

  // 5. and 6. The key and the de-duplication.
  const std::string poster = posterIdentity();
  const std::string format = faceFormatWord();
  const std::string key = poster + "|" + format + "|" + word(live) + "|" + word(nowPlaying) + "|" +
                          word(nowLyrics->has_value()) + "|" + faceURL;
  const Time now = wallNow();
  if (!force && key == lastPosterKey.get() && !(secondsBetween(lastPosterAt, now) > kRepeatSeconds)) return;

  // 7. to 9. Full or light, and the bookkeeping.
  bool full = poster != lastPosterIdentity.get();
  lastPosterIdentity.set(poster);
  if (secondsBetween(lastFullSyncAt, now) > kFullSyncSeconds) {
    lastLyricsSent.set("");
    lastCutSent.set("");
    lastMarkSent.set("");
    lastFullSyncAt.set(now);
    full = true;
  }
  lastPosterKey.set(key);
  lastPosterAt.set(now);

  // 10. The light members and the frame.
  std::string title = nowTitle;
  if (title.empty()) title = live ? "System audio" : "Array stopped";
  nlohmann::json light = {
      {"title", title},
      {"artist", nowArtist.get()},
      {"album", nowAlbum.get()},
      {"source", nowSource.get()},
      {"playing", nowPlaying.get()},
      {"pos", nowPosition()},
      {"dur", nowDuration.get()},
      {"format", format},
      {"line", faceLine()},
      {"speakers", faceSpeakers()},
      {"sync", faceSync()},
      {"live", live.get()},
      {"timeline", nowHasTimeline.get()},
      {"shuffle", nowShuffle.get()},
      {"repeat", nowRepeat.get()},
  };
  nlohmann::json frame = FaceBeacon::frame(faceURL, light);

  // 11. The heavy members, for nodes that draw the poster themselves.
  if (tvLegacyPush) {
    if (nowLyrics.get() && (full || lastLyricsSent.get() != lyricsKey.get())) {
      frame["lyrics"] = *nowLyrics.get();
      lastLyricsSent.set(lyricsKey);
    }
    if (nowArtwork.get() && (full || lastArtSent.get() != poster)) {
      if (artB64Cache && artB64Cache->identity == poster) {
        frame["art"] = artB64Cache->b64;
        lastArtSent.set(poster);
      } else if (artB64Inflight != poster) {
        if (auto art = faceMedia()->artSource) {
          artB64Inflight = poster;
          startArtEncode(poster, std::move(art));
        }
      }
    }
    if (nowCutout.get() && (full || lastCutSent.get() != cutoutKey.get())) {
      frame["cut"] = Base64::encode(*nowCutout.get());
      lastCutSent.set(cutoutKey);
    }
    if (faceMark && faceMark->identity == poster && (full || lastMarkSent.get() != poster)) {
      frame["mark"] = Base64::encode(faceMark->png);
      lastMarkSent.set(poster);
    }
  }

  // 12. and 13. The hosts, keyed and not, and the send on the beacon worker.
  std::vector<std::string> keyedHosts, plainHosts;
  for (const auto& uid : targets)
    (NetNode::key(uid).kind == NetNode::KeyState::Kind::present ? keyedHosts : plainHosts).push_back(hostFor(uid));
  nlohmann::json plainFrame;
  if (!plainHosts.empty()) {
    plainFrame = frame;
    plainFrame["face_url"] = bareFaceURL;
  }
  std::weak_ptr<AppStore> weak = weak_from_this();
  const uint16_t port = options.beaconPort;
  beaconQueue().async([weak, frame = std::move(frame), plainFrame = std::move(plainFrame),
                       keyedHosts = std::move(keyedHosts), plainHosts = std::move(plainHosts), port] {
    auto store = weak.lock();
    if (!store) return;
    if (!keyedHosts.empty()) store->deliverBeacon(frame, keyedHosts, port);
    if (!plainHosts.empty()) store->deliverBeacon(plainFrame, plainHosts, port);
    // The store is released on its own loop, never on this worker.
    if (MainLoop::hasMain()) MainLoop::main().post([keep = std::move(store)] {});
  });
}

void AppStore::startArtEncode(const std::string& identity, std::shared_ptr<const Image> art) {
  std::weak_ptr<AppStore> weak = weak_from_this();
  WorkPool::utility().async([weak, identity, art = std::move(art)] {
    std::optional<std::string> text;
    if (auto jpg = ::FaceArt::encodeJPEG(*art, kBeaconArtSide, kBeaconArtQuality)) text = Base64::encode(*jpg);
    if (!MainLoop::hasMain()) return;
    MainLoop::main().post([weak, identity, text = std::move(text)] {
      auto store = weak.lock();
      if (!store) return;
      if (store->artB64Inflight == identity) store->artB64Inflight.clear();
      if (!text || store->lastPosterIdentity.get() != identity) return;
      store->artB64Cache = ArtBase64{identity, *text};
      store->sendBeacon(true);
    });
  });
}

// ---- sending (the beacon worker) ----

void AppStore::deliverBeacon(const nlohmann::json& frame, const std::vector<std::string>& hosts, uint16_t port) {
  // 1. and 2. The JSON text and its frame.
  std::optional<std::vector<uint8_t>> wire;
  try {
    wire = FaceBeacon::wire(frame.dump());
  } catch (const nlohmann::json::exception&) {
    wire.reset();
  }
  if (!wire) {
    deathNote("beacon: JSON failed");
    return;
  }
  // 3. Each host in turn.
  for (const auto& host : hosts) {
    const Time now = loopWallNow();
    if (auto paused = beaconPausedUntil.find(host); paused != beaconPausedUntil.end() && paused->second > now) continue;
    auto address = NetNodeProbe::resolve(host, NetNode::kDefaultNodePort);
    if (!address) {
      // Once per silence, like a pause: a name that stays unknown is not a line every 5 s.
      if (beaconQuietNoted.insert(host).second) deathNote("beacon: resolve failed " + host);
      continue;
    }
    address->port = port;
    const int fd = connectBounded(*address);
    if (fd == -1) continue;
    if (fd == -2) {
      if (++beaconFails[host] >= kRefusalsToPause) {
        beaconFails[host] = 0;
        beaconPausedUntil[host] = now + kPause;
        if (beaconPauseNoted.insert(host).second) {
          beaconQuietNoted.insert(host);
          deathNote("beacon: " + host + " has no face listener (3 refusals) \u2014 paused 5 min");
        }
      }
      continue;
    }
    beaconFails[host] = 0;
    beaconPausedUntil.erase(host);
    beaconPauseNoted.erase(host);
    // The log keeps events, not every send (one each 5 s while a face listens): the first send
    // to a host, and the first after a pause or a failed resolve. The resumption's line stands
    // for a first send too, so the next send adds no second line.
    if (beaconQuietNoted.erase(host) > 0) {
      beaconSentNoted.insert(host);
      deathNote("beacon: " + host + " answers again \u2014 beacons resumed (" + std::to_string(wire->size()) + " B)");
    } else if (beaconSentNoted.insert(host).second)
      deathNote("poster: sent " + std::to_string(wire->size()) + " B beacon to " + host);
    std::size_t sent = 0;
    while (sent < wire->size()) {
      const ssize_t n = ::send(fd, wire->data() + sent, wire->size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}

void AppStore::waitForBeaconsForTesting() { beaconQueue().sync([] {}); }

// ---- the meter datagram ----

void AppStore::pushMeters(double voice, double left, double right, double ride) {
  if (!live || tvMode.get() != "poster" || !tvLegacyPush) return;
  auto primary = NetNode::primaryUID();
  if (!primary || !NetNodeProbe::forNode(*primary)->seen()) return;
  const double m = master;
  const std::string host = hostFor(*primary);
  const uint16_t port = options.meterPort;
  WorkPool::utility().async([=] {
    auto address = NetNodeProbe::resolve(host, NetNode::kDefaultNodePort);
    if (!address) return;
    address->port = port;
    const std::string text =
        Text::format("{\"v\":%.3f,\"l\":%.3f,\"r\":%.3f,\"g\":%.1f,\"m\":%.2f}", voice, left, right, ride, m);
    auto socket = UdpSocket::open();
    if (!socket) return;
    socket->sendTo(*address, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  });
}
