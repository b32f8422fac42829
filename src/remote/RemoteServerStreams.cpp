// The live event streams: /events carries the state document whenever it changes, /face/events
// the face snapshot and the meters; both get a heartbeat. Lists, frames, lastPushed_ and the
// face cache live on the server queue; broadcastIfChanged and pushFaceMeters start on the main
// thread and queue exactly one job each.
#include <chrono>
#include <map>
#include <utility>

#include "platform/SerialQueue.hpp"
#include "platform/Text.hpp"
#include "remote/RemoteServer.hpp"

namespace {

constexpr const char* kHeartbeatFrame = ": ping\n\n";

std::string dataFrame(const std::string& json) { return "data: " + json + "\n\n"; }

}  // namespace

void RemoteServer::capStreams(const std::string& address) {
  // Each address's stream count and oldest stream.
  struct Held {
    std::size_t count = 0;
    Connection oldest;
    bool kept = false;  // the address showed the token on a request lately
  };
  const auto now = std::chrono::steady_clock::now();
  std::map<std::string, Held> byAddress;
  std::size_t total = 0;
  for (const auto* list : {&subscribers_, &faceSubscribers_}) {
    for (const auto& stream : *list) {
      auto& held = byAddress[peerAddress(stream->remote())];
      ++held.count;
      ++total;
      if (!held.oldest || stream->id() < held.oldest->id()) held.oldest = stream;
    }
  }
  if (auto own = byAddress.find(address);
      own != byAddress.end() && own->second.count >= HttpLimits::kMaxStreamsPerAddress) {
    drop(own->second.oldest);
    return;
  }
  if (total < HttpLimits::kMaxStreams) return;
  // Every stream slot is taken. A page that sends its commands from its stream's address keeps
  // its stream, also one it just reopened: the streams of addresses that have shown the token on
  // a request lately give way last. Among the rest, the address holding the most gives one up,
  // its oldest, so a page that reopened its stream keeps its newest. When several hold as many,
  // the stream opened last among theirs goes: many addresses that each open one in turn end one
  // another's, never the stream a phone has held all along.
  bool anyUnkept = false;
  for (auto& [peer, held] : byAddress) {
    held.kept = admission_.tokenRequestSeen(peer, now);
    anyUnkept = anyUnkept || !held.kept;
  }
  std::size_t most = 0;
  std::size_t holders = 0;
  for (const auto& [peer, held] : byAddress) {
    if (anyUnkept && held.kept) continue;
    if (held.count > most) {
      most = held.count;
      holders = 0;
    }
    holders += held.count == most;
  }
  if (most == 0) return;
  Connection victim;
  for (const auto* list : {&subscribers_, &faceSubscribers_}) {
    for (const auto& stream : *list) {
      const auto& held = byAddress[peerAddress(stream->remote())];
      if (held.count != most || (anyUnkept && held.kept)) continue;
      if (holders == 1) {
        victim = held.oldest;
      } else if (!victim || stream->id() > victim->id()) {
        victim = stream;
      }
    }
  }
  if (victim) drop(victim);
}

void RemoteServer::openStream(const Connection& conn, bool face, FirstFrame first) {
  // A page that reopens its stream replaces its oldest one rather than being refused.
  capStreams(peerAddress(conn->remote()));
  respond(conn, 200, "text/event-stream", TcpConnection::Bytes{}, false, {"Connection: keep-alive"});
  setPhase(conn, Phase::stream);
  (face ? faceSubscribers_ : subscribers_).push_back(conn);
  countStreams();
  // The first document goes to this stream alone and leaves lastPushed_ as it is.
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  first([weak, conn](std::string json) {
    if (auto self = weak.lock()) self->writeFrame(conn, dataFrame(json));
  });
}

void RemoteServer::firstStateFrame(std::function<void(std::string json)> done) {
  // Streams opened while a document is on its way all take that one: however fast streams are
  // opened, the main thread makes one document at a time for them, and a phone's command does
  // not wait behind a queue of them.
  firstFrameWaiters_.push_back(std::move(done));
  if (firstFrameWaiters_.size() > 1) return;
  snapshotJSON(false, [this](std::string json) {
    auto waiters = std::move(firstFrameWaiters_);
    firstFrameWaiters_.clear();
    for (auto& waiter : waiters) waiter(json);
  });
}

void RemoteServer::broadcastIfChanged(bool force) {
  auto store = store_.lock();
  if (!store) return;
  // The state document for a forced broadcast, else only when a phone follows the state (the
  // meter tick's broadcast then costs no document); the face cache needs its own inputs either
  // way. A stream opened since gets its first document when it opens.
  nlohmann::json document = force || stateStreams_.load() ? store->remoteSnapshot(false) : nlohmann::json();
  auto input = store->faceInput();
  auto media = store->faceMedia();
  if (!faceChanged(input, media) && !force && document.is_null()) return;
  onQueue([document = std::move(document), input = std::move(input), media = std::move(media),
           force](RemoteServer& self) {
    // The face cache hears every broadcast, so it stays current with no face page open.
    self.pushFace(input ? *input : FaceInput{}, media ? *media : FaceMedia{}, force);
    if (self.subscribers_.empty() || document.is_null()) return;
    auto text = stateText(document);
    if (!text) return;
    if (!force && *text == self.lastPushed_) return;
    self.lastPushed_ = std::move(*text);
    self.writeAll(dataFrame(self.lastPushed_));
  });
}

bool RemoteServer::faceChanged(const std::shared_ptr<const FaceInput>& input,
                               const std::shared_ptr<const FaceMedia>& media) {
  static const FaceInput noInput{};
  static const FaceMedia noMedia{};
  const FaceInput& i = input ? *input : noInput;
  const FaceMedia& m = media ? *media : noMedia;
  if (handedFace_ && handedFace_->first == i && handedFace_->second == m) return false;
  handedFace_.emplace(i, m);
  return true;
}

void RemoteServer::faceSnapshotJSON(std::function<void(std::string)> completion) {
  onMain([completion = std::move(completion)](RemoteServer& self, const std::shared_ptr<RemoteStore>& store) {
    auto input = store ? store->faceInput() : nullptr;
    auto media = store ? store->faceMedia() : nullptr;
    self.faceChanged(input, media);
    self.onQueue([input = std::move(input), media = std::move(media), completion](RemoteServer& s) {
      s.pushFace(input ? *input : FaceInput{}, media ? *media : FaceMedia{}, false);
      const FaceHost& host = *s.faceHost_;
      completion(FaceSnapshot::json(FaceSnapshot::compose(host.lastInput(), host.ledger(),
                                                          std::chrono::system_clock::now())));
    });
  });
}

void RemoteServer::pushFace(const FaceInput& input, const FaceMedia& media, bool force) {
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  auto snapshot = faceHost_->update(input, media, std::chrono::system_clock::now(), force, *encodeQueue_, *loop_,
                                    [weak] {
                                      if (auto self = weak.lock()) self->replayFace();
                                    });
  if (!snapshot) return;
  writeFaces(dataFrame(FaceSnapshot::json(*snapshot)));
}

void RemoteServer::replayFace() {
  // Copies: update() replaces the host's last input and media while reading them.
  const FaceInput input = faceHost_->lastInput();
  const FaceMedia media = faceHost_->lastMedia();
  pushFace(input, media, false);
}

void RemoteServer::pushFaceMeters(double voice, double left, double right, double ride, double master) {
  // With no face page open the tick posts nothing to the server queue (it would wake it for nothing).
  if (!faceStreams_.load()) return;
  onQueue([voice, left, right, ride, master](RemoteServer& self) {
    if (self.faceSubscribers_.empty()) return;
    self.writeFaces(metersFrame(voice, left, right, ride, master));
  });
}

std::string RemoteServer::metersFrame(double voice, double left, double right, double ride, double master) {
  return Text::format("event: meters\ndata: {\"v\":%.3f,\"l\":%.3f,\"r\":%.3f,\"g\":%.1f,\"m\":%.2f}\n\n", voice,
                      left, right, ride, master);
}

void RemoteServer::heartbeat() {
  writeAll(kHeartbeatFrame);
  writeFaces(kHeartbeatFrame);
}

void RemoteServer::writeAll(const std::string& frame) {
  // A failed write leaves the list while it is walked: walk a copy.
  const auto streams = subscribers_;
  for (const auto& conn : streams) writeFrame(conn, frame);
}

void RemoteServer::writeFaces(const std::string& frame) {
  const auto streams = faceSubscribers_;
  for (const auto& conn : streams) writeFrame(conn, frame);
}
