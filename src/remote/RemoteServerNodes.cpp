// Node registration and the phone calibration rendezvous.
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

#include "measure/CalAnalysis.hpp"
#include "remote/ReplyBytes.hpp"
#include "measure/RemoteCalSession.hpp"
#include "model/LifecycleNote.hpp"
#include "nodes/hello/Hello.hpp"
#include "nodes/hello/HelloCheck.hpp"
#include "nodes/hello/HelloClaim.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/trust/Ids.hpp"
#include "nodes/trust/Pairing.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/WorkPool.hpp"
#include "remote/RemoteNodeBodies.hpp"
#include "remote/RemoteServer.hpp"

namespace {

constexpr const char* kNotReady = "Quillary is not ready on the computer. Open it and try again.";

std::string written(const nlohmann::json& document) {
  try {
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception&) {
    return kNotOk;
  }
}

std::string failureBody(const std::string& message) { return written({{"ok", false}, {"message", message}}); }

// The refusal of a begin and the failure of an upload carry the sentence twice.
std::string refusalBody(const std::string& message, std::optional<bool> needsControl) {
  nlohmann::json body = {{"ok", false}, {"error", message}, {"message", message}};
  if (needsControl) body["needsControl"] = *needsControl;
  return written(body);
}

std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

// What follows an accepted hello: the time, a fresh status poller asked at once, the lifecycle
// line and the device rescan; the notice text. Main thread.
std::string acceptedHello(const std::shared_ptr<RemoteStore>& store, const NetNode::HelloResult& result,
                          const RemoteNodeBodies::Hello& h, const std::string& ip) {
  store->setHelloAt(result.uid, std::chrono::system_clock::now());
  NetNodeProbe::rebind(result.uid);
  // A node says hello at every start, with a new run's nonce: its status is asked for at
  // once, not at the next round of polls (the answer's nonce is taken only once proved).
  std::weak_ptr<RemoteStore> weakStore = store;
  NetNodeProbe::forNode(result.uid)->prompt([weakStore] {
    if (auto s = weakStore.lock()) s->refreshDevices();
  });
  // The key itself never reaches a log line, a notice or the event log.
  std::string line = "hello " + result.uid + " " + ip + ":" + std::to_string(h.port);
  if (!h.advert.empty()) line += " advert \"" + h.advert + "\"";
  if (h.lanes >= 1) line += " lanes " + std::to_string(h.lanes);
  if (h.zone == true) line += " zone " + std::to_string(h.zoneLagMs.value_or(400)) + " ms";
  line += result.keyHex ? " key issued" : result.paired ? " keyed" : " unsigned";
  if (result.movedFrom) line += " moved from " + *result.movedFrom;
  LifecycleNote::write(line);
  store->refreshDevices();
  return oneLine(result.message + "." + store->helloNoticeNote(result.uid));
}

// The newest move check asked for each uid (main thread): an older check's answer moves nothing.
std::map<std::string, uint64_t>& moveChecks() {
  static std::map<std::string, uint64_t> newest;
  return newest;
}

using SteadyClock = std::chrono::steady_clock;
SteadyClock::time_point deadlineIn(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- POST /hello ----

void RemoteServer::nodeHello(const std::vector<uint8_t>& body, const Connection& conn, bool tokenShown,
                             std::shared_ptr<const NoiseProto::Handshake> paired) {
  auto parsed = RemoteNodeBodies::Hello::parse(body.data(), body.size());
  if (!parsed) {
    respond(conn, 400, kJSON, bytesOf(failureBody("hello needs a JSON body with \"uid\"")));
    return;
  }
  // Bounded before anything writes it down.
  if (parsed->uid.size() > NetNode::kMaxUIDBytes) {
    respond(conn, 400, kJSON, bytesOf(failureBody("a node id may be at most 128 bytes")));
    return;
  }
  const auto ip = options_.peerIPv4 ? options_.peerIPv4(conn->remote()) : remoteIPv4(conn->remote());
  if (!ip) {
    respond(conn, 400, kJSON,
            bytesOf(failureBody("hello must arrive over IPv4 (the node's address is taken from the connection)")));
    return;
  }
  if (!isLAN(*ip)) {
    const std::string why = *ip + " is not a LAN address";
    if (tokenShown)
      LifecycleNote::write("hello refused for " + oneLine(parsed->uid) + " from " + *ip + ": " + why);
    else
      helloRefusals_.countKeyed(parsed->uid, *ip, why);
    respond(conn, 403, kJSON, bytesOf(failureBody(why)));
    return;
  }
  // Where the node reached this computer: a keyed hello's proof names it.
  const auto local = conn->local() ? remoteIPv4(*conn->local()) : std::nullopt;
  const std::string reachedAt = local ? *local + ":" + std::to_string(conn->local()->port) : std::string();
  onMain([conn, h = std::move(*parsed), ip = *ip, tokenShown, reachedAt, paired](
             RemoteServer& self, const std::shared_ptr<RemoteStore>& store) {
    NetNode::HelloResult result;
    if (!store) {
      result.uid = h.uid;
      result.host = ip;
      result.port = h.port;
      result.message = kNotReady;
      result.refusal = "not_ready";
    } else {
      // Only a pairing handshake pairs: the token route lists a node without a key (a key it
      // issued could reach the node only by crossing the network).
      NetNode::KeyGrant grant;
      grant.allowed = paired != nullptr || !tokenShown;
      if (paired) {
        const auto key = NetNode::Pairing::pairingKey(*paired);
        grant.key = std::vector<uint8_t>(key.begin(), key.end());
      }
      result = NetNode::helloClaimed(h.fields(), ip, h.proof, tokenShown, reachedAt, grant);
      if (paired && result.keyHex && paired->remoteStatic())
        NetNode::Pairing::keepNodeStatic(result.uid, *paired->remoteStatic());
      std::string notice;
      if (result.ok && result.checkAt) {
        // A keyed node's proven hello names a new place: the move waits for its answer there.
        LifecycleNote::write("hello " + result.uid + " " + ip + ":" + std::to_string(h.port) +
                             " keyed: asks it at its new place before the move");
        self.confirmMove(h, ip, result.uid);
      } else if (result.ok) {
        notice = acceptedHello(store, result, h, ip);
      } else if (!tokenShown) {
        self.helloRefusals_.countKeyed(h.uid, ip, result.message);
      } else if (self.helloRefusals_.isNew(h.uid, ip, result.message)) {
        LifecycleNote::write("hello refused for " + h.uid + " from " + ip + ": " + result.message);
        notice = oneLine("A node from " + ip + " was refused: " + result.message);
      }
      if (!notice.empty()) store->showToast(notice, "toast", std::nullopt, {});
    }
    self.broadcastIfChanged(true);
    // A pairing's answer goes sealed under its handshake: only the node that proved the token
    // reads it, and it knows the answer came from the host that took its pairing.
    std::string answer = written(result.json());
    if (paired) {
      const auto sealed = NetNode::Pairing::sealAnswer(*paired, answer);
      answer = sealed ? written({{"sealed", *sealed}}) : failureBody("the pairing answer could not be sealed");
    }
    self.onQueue([conn, result, answer](RemoteServer& s) {
      s.respond(conn, result.ok ? 200 : result.refusal == "token" ? 401 : 403, kJSON, bytesOf(answer));
    });
  });
}

// ---- POST /hello/pair ----

namespace {

// The one-time upgrade of a node paired before the pairing handshake, whose old key read its
// pairing: only for that node's own uid. The new pairing key takes the old one's place, the
// node's static is kept, and the lifecycle line says that pairing afresh is advised. Main thread.
// Whether it was kept, and the answer's body (sealed under the pairing).
std::pair<bool, std::string> upgradePairing(const NetNode::Pairing::Desk::Finished& finished, const std::string& uid,
                                            const std::string& ip, HelloRefusals& refusals) {
  const auto hello = RemoteNodeBodies::Hello::parse(finished.body.data(), finished.body.size());
  const auto& node = finished.handshake->remoteStatic();
  const auto key = NetNode::Pairing::pairingKey(*finished.handshake);
  const bool upgraded = hello && NetNode::canonicalUID(hello->uid) == uid && node &&
                        NetNode::Pairing::keepNodeStatic(uid, *node) &&
                        NetNode::replaceKey(uid, NetNode::KeyBytes(key.begin(), key.end()));
  std::string message;
  if (upgraded) {
    message = uid + " upgraded its pairing: its key now never crossed the network (pair it afresh if its first "
                    "pairing may have been seen)";
    LifecycleNote::write("hello " + uid + " " + ip + " key issued (the one-time upgrade of an older pairing; "
                         "pairing it afresh is advised if its first pairing may have been seen)");
    NetNodeProbe::rebind(uid);
  } else {
    message = uid + ": the upgrade of its pairing could not be kept; it keeps its key";
    refusals.countKeyed(uid, ip, message);
  }
  const std::string answer = written({{"ok", upgraded},
                                      {"paired", upgraded},
                                      {"key_issued", upgraded},
                                      {"upgraded", upgraded},
                                      {"message", message}});
  const auto sealed = NetNode::Pairing::sealAnswer(*finished.handshake, answer);
  return {upgraded && sealed,
          sealed ? written({{"sealed", *sealed}}) : failureBody("the pairing answer could not be sealed")};
}

// The two requests of a pairing as sent: message 1 alone, or message 3 with its pairing's id.
struct PairingAsk {
  std::vector<uint8_t> noise;
  std::optional<std::string> id;
};
std::optional<PairingAsk> pairingAsk(const std::vector<uint8_t>& body) {
  const nlohmann::json j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  const auto text = [&](const char* name) -> std::optional<std::string> {
    if (!j.is_object() || !j.contains(name) || !j[name].is_string()) return std::nullopt;
    return j[name].get<std::string>();
  };
  const auto noiseHex = text("noise");
  auto noise = noiseHex ? NetNode::Pairing::unhex(*noiseHex, 4096) : std::nullopt;
  auto id = text("pairing");
  if (!noise || (j.contains("pairing") && !id)) return std::nullopt;
  return PairingAsk{std::move(*noise), std::move(id)};
}

// The keys a message 3 may read under: the token's, then the old keys of the nodes paired before
// the pairing handshake (no static kept for them), each with the token too: one of those
// upgrades that node once. upgrades[i] is the uid of psks[i], empty for the token's.
struct PairingKeys {
  std::vector<NoiseProto::Key> psks;
  std::vector<std::string> upgrades;
};
PairingKeys pairingKeys(const std::string& token) {
  PairingKeys keys;
  if (token.empty()) return keys;
  keys.psks.push_back(NetNode::Pairing::tokenPsk(token));
  keys.upgrades.emplace_back();
  for (const auto& e : NetNode::configuredNodes()) {
    const auto held = NetNode::key(e.uid);
    if (held.kind != NetNode::KeyState::Kind::present || NetNode::Pairing::nodeStatic(e.uid)) continue;
    keys.psks.push_back(NetNode::Pairing::upgradePsk(held.key, token));
    keys.upgrades.push_back(e.uid);
  }
  return keys;
}

// The host's pending pairings (main thread only).
NetNode::Pairing::Desk& pairingDesk() {
  static NetNode::Pairing::Desk desk;
  return desk;
}

const std::string kPairingBusy = written(
    {{"ok", false},
     {"refusal", "busy"},
     {"message", "the host's pairing desk is full of other pairings under way; this node tries again shortly"}});
const std::string kPairingLost = written(
    {{"ok", false},
     {"refusal", "pairing_lost"},
     {"message", "this pairing no longer waits on the host (it waited too long, or was finished already); "
                 "this node begins again"}});
const std::string kPairingElsewhere =
    written({{"ok", false}, {"refusal", "relay"}, {"message", "this pairing began at another address; nothing was paired"}});
const std::string kPairingToken = written(
    {{"ok", false},
     {"refusal", "token"},
     {"message", "this pairing does not prove the remote's token; nothing was paired"}});

}  // namespace

void RemoteServer::nodePair(const std::vector<uint8_t>& body, const Connection& conn) {
  // {"noise": hex} opens a pairing; {"pairing": id, "noise": hex} finishes it.
  auto ask = pairingAsk(body);
  if (!ask) {
    respond(conn, 400, kJSON, bytesOf(failureBody("a pairing needs a JSON body with \"noise\" in hex")));
    return;
  }
  const auto ip = options_.peerIPv4 ? options_.peerIPv4(conn->remote()) : remoteIPv4(conn->remote());
  if (!ip || !isLAN(*ip)) {
    respond(conn, 403, kJSON, bytesOf(failureBody("a pairing must come from a LAN address over IPv4")));
    return;
  }
  onMain([conn, ask = std::move(*ask), ip = *ip](RemoteServer& self, const std::shared_ptr<RemoteStore>& store) {
    if (!store) {
      self.onQueue([conn](RemoteServer& s) {
        s.respond(conn, 503, kJSON,
                  bytesOf(written({{"ok", false}, {"message", kNotReady}, {"refusal", "not_ready"}})));
      });
      return;
    }
    if (!ask.id) self.openPairing(conn, ask.noise, ip);
    else self.finishPairing(conn, *ask.id, ask.noise, ip);
  });
}

void RemoteServer::openPairing(const Connection& conn, const std::vector<uint8_t>& message1, const std::string& ip) {
  bool busy = false;
  const auto opened = pairingDesk().open(ip, message1, NetNode::Pairing::Desk::Clock::now(), &busy);
  const int status = opened ? 200 : busy ? 503 : 400;
  const std::string answer =
      opened ? written({{"pairing", opened->id}, {"noise", NetNode::Pairing::hex(opened->message)}})
      : busy ? kPairingBusy
             : failureBody("this pairing cannot begin (a malformed opening, or no static key on this computer)");
  onQueue([conn, status, answer](RemoteServer& s) { s.respond(conn, status, kJSON, bytesOf(answer)); });
}

void RemoteServer::finishPairing(const Connection& conn, const std::string& id, const std::vector<uint8_t>& message3,
                                 const std::string& ip) {
  const auto keys = pairingKeys(token());
  auto why = NetNode::Pairing::Desk::Failure::unread;
  auto finished = keys.psks.empty() ? std::nullopt
                                    : pairingDesk().finish(ip, id, message3, keys.psks,
                                                           NetNode::Pairing::Desk::Clock::now(), &why);
  if (!finished) {
    refusePairing(conn, why, ip);
    return;
  }
  if (!keys.upgrades[finished->psk].empty()) {
    auto answer = upgradePairing(*finished, keys.upgrades[finished->psk], ip, helloRefusals_);
    onQueue([conn, upgraded = answer.first, body = std::move(answer.second)](RemoteServer& s) { s.respond(conn, upgraded ? 200 : 403, kJSON, bytesOf(body)); });
    return;
  }
  onQueue([conn, finished = std::move(*finished)](RemoteServer& s) {
    s.nodeHello(finished.body, conn, true, finished.handshake);
  });
}

void RemoteServer::refusePairing(const Connection& conn, NetNode::Pairing::Desk::Failure why, const std::string& ip) {
  using Failure = NetNode::Pairing::Desk::Failure;
  // A pairing the desk no longer holds is begun again by its node; one that waits for another
  // address keeps waiting. Only a message 3 that does not read is about the token: nothing is
  // listed or kept, and its 401 is paced as a wrong token's.
  if (why == Failure::lost || why == Failure::elsewhere) {
    const int status = why == Failure::lost ? 409 : 403;
    const std::string& body = why == Failure::lost ? kPairingLost : kPairingElsewhere;
    onQueue([conn, status, &body](RemoteServer& s) { s.respond(conn, status, kJSON, bytesOf(body)); });
    return;
  }
  helloRefusals_.countKeyed("(pairing)", ip, "a pairing that does not prove the remote's token");
  onQueue([conn](RemoteServer& s) { s.pacedUnauthorized(conn, kPairingToken); });
}

void RemoteServer::confirmMove(const RemoteNodeBodies::Hello& h, const std::string& ip, const std::string& uid) {
  const auto held = NetNode::key(uid);
  if (held.kind != NetNode::KeyState::Kind::present) return;
  const uint64_t check = ++moveChecks()[uid];
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  WorkPool::userInitiated().async([weak, h, ip, uid, check, key = held.key] {
    const auto to = UdpAddress::parse(ip, h.port);
    const bool answered = to && NetNode::HelloCheck::confirm(key, h.uid, *to, NetNode::HelloCheck::kConfirmSeconds);
    auto self = weak.lock();
    if (!self) return;
    self->onMain([h, ip, uid, check, answered](RemoteServer& s, const std::shared_ptr<RemoteStore>& store) {
      if (!store || moveChecks()[uid] != check) return;
      const std::string place = ip + ":" + std::to_string(h.port);
      if (!answered) {
        const auto listed = NetNode::entry(uid);
        LifecycleNote::write("hello " + uid + ": no answer with its key at " + place + " within " +
                             std::to_string(int(NetNode::HelloCheck::kConfirmSeconds)) + " s, so it stays listed at " +
                             (listed ? listed->hostOrIP + ":" + std::to_string(listed->port) : std::string("no place")));
        return;
      }
      const auto result = NetNode::hello(h.uid, h.name, ip, h.port, h.zone, h.zoneLagMs, h.jitterMs);
      if (!result.ok) {
        LifecycleNote::write("hello refused for " + uid + " from " + ip + ": " + result.message);
        return;
      }
      store->showToast(acceptedHello(store, result, h, ip), "toast", std::nullopt, {});
      s.broadcastIfChanged(true);
    });
  });
}

// ---- POST /cal/begin ----

void RemoteServer::calBegin(const std::vector<uint8_t>& body, const Connection& conn) {
  auto parsed = RemoteNodeBodies::CalBegin::parse(body.data(), body.size());
  if (!parsed) {
    respond(conn, 400, kJSON, bytesOf(refusalBody("begin needs a JSON body with \"uid\"", false)));
    return;
  }
  onMain([conn, b = std::move(*parsed)](RemoteServer& self, const std::shared_ptr<RemoteStore>& store) {
    if (!store) {
      self.onQueue([conn](RemoteServer& s) {
        s.respond(conn, 503, kJSON, bytesOf(refusalBody("The computer isn't ready \u2014 try again.", false)));
      });
      return;
    }
    PhoneCalBegin begin = store->beginPhoneCalibration(b.uid, b.control, b.sampleRate);
    if (begin.kind != PhoneCalBegin::Kind::started || !begin.session) {
      const int status = begin.kind == PhoneCalBegin::Kind::started ? 503 : begin.status;
      self.onQueue([conn, status, message = begin.message, needs = begin.needsControl()](RemoteServer& s) {
        s.respond(conn, status, kJSON, bytesOf(refusalBody(message, needs)));
      });
      return;
    }
    self.broadcastIfChanged(true);
    std::weak_ptr<RemoteServer> weak = self.weak_from_this();
    const double wait = self.options_.calBeginWait;
    WorkPool::userInitiated().async([weak, conn, session = begin.session, wait] {
      std::optional<RemoteCalSession::Ready> ready;
      std::optional<RemoteCalSession::Outcome> outcome;
      {
        std::unique_lock<std::mutex> lock(session->mutex);
        session->cond.wait_until(lock, deadlineIn(wait), [&] { return session->ready || session->outcome; });
        ready = session->ready;
        outcome = session->outcome;
      }
      auto self = weak.lock();
      if (!self) return;
      std::string id = session->id;
      const bool control = session->control;
      const int rate = session->sampleRate;
      self->onQueue([conn, ready, outcome, id, control, rate](RemoteServer& s) {
        if (ready) {
          const double seconds = std::round(ready->seconds * 1000) / 1000;
          const nlohmann::json answer = {{"ok", true},          {"run", id},
                                         {"control", control},  {"leadMs", ready->leadMs},
                                         {"seconds", seconds},  {"recordSeconds", seconds + 1},
                                         {"startAt", ready->startAtEpochMs}, {"sampleRate", rate}};
          s.respond(conn, 200, kJSON, bytesOf(written(answer)));
        } else if (outcome) {
          s.respond(conn, 409, kJSON, bytesOf(refusalBody(outcome->message, false)));
        } else {
          s.respond(conn, 503, kJSON,
                    bytesOf(refusalBody("The computer took too long to get the speakers ready \u2014 try again.",
                                        false)));
        }
      });
    });
  });
}

// ---- POST /cal/upload ----

void RemoteServer::calUpload(const Request& request, std::vector<uint8_t> body, const Connection& conn) {
  const auto uid = request.query.find("uid");
  if (uid == request.query.end() || !RemoteNodeBodies::usableUid(uid->second)) {
    respond(conn, 400, kJSON, bytesOf(refusalBody("upload needs ?uid=", std::nullopt)));
    return;
  }
  auto session = RemoteCalSession::current(NetNode::normalizedUID(uid->second));
  if (!session) {
    respond(conn, 409, kJSON,
            bytesOf(refusalBody("No calibration is waiting for this phone \u2014 tap Calibrate from here again.",
                                std::nullopt)));
    return;
  }
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  const double wait = options_.calUploadWait;
  WorkPool::userInitiated().async([weak, conn, session, body = std::move(body), wait] {
    const auto answer = [&](int status, std::string text) {
      if (auto self = weak.lock())
        self->onQueue([conn, status, text = std::move(text)](RemoteServer& s) {
          s.respond(conn, status, kJSON, bytesOf(text));
        });
    };
    auto wav = CalAnalysis::parseWAV16(body);
    if (!wav) {
      answer(400, refusalBody("The recording isn't a 16-bit WAV file.", std::nullopt));
      return;
    }
    const bool accepted = session->deliver(std::move(wav->samples), wav->rate);
    std::optional<RemoteCalSession::Outcome> outcome;
    {
      std::unique_lock<std::mutex> lock(session->mutex);
      // Only the upload that handed over the recording waits; any other looks once.
      if (accepted) session->cond.wait_until(lock, deadlineIn(wait), [&] { return session->outcome.has_value(); });
      outcome = session->outcome;
    }
    if (!outcome && !accepted) {
      answer(409, refusalBody("This calibration already has its recording.", std::nullopt));
      return;
    }
    if (!outcome) {
      outcome = RemoteCalSession::Outcome{};
      outcome->message = "The computer is still analysing \u2014 look at the computer for the result.";
    }
    answer(200, written(outcome->json()));
  });
}
