// Node registration and the phone calibration rendezvous.
#include <chrono>
#include <cmath>
#include <map>

#include "measure/CalAnalysis.hpp"
#include "remote/ReplyBytes.hpp"
#include "measure/RemoteCalSession.hpp"
#include "model/LifecycleNote.hpp"
#include "nodes/NetNodeHello.hpp"
#include "nodes/NetNodeHelloClaim.hpp"
#include "nodes/NetNodeIds.hpp"
#include "nodes/NetNodeProbe.hpp"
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

// Whether a hello refusal says something new: the same sentence for the same node from the same
// address is logged and shown once (a node that is refused at every start, or its retries, would
// otherwise write a line each time). Main thread.
bool newRefusal(const std::string& uid, const std::string& ip, const std::string& message) {
  static std::map<std::string, std::string> last;
  const std::string key = uid + " " + ip;
  if (auto it = last.find(key); it != last.end() && it->second == message) return false;
  // Only refusals fill it; past the limit it starts afresh (a refusal is then said once more).
  if (last.size() >= 256) last.clear();
  last[key] = message;
  return true;
}

using SteadyClock = std::chrono::steady_clock;
SteadyClock::time_point deadlineIn(double seconds) {
  return SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- POST /hello ----

void RemoteServer::nodeHello(const std::vector<uint8_t>& body, const Connection& conn, bool tokenShown) {
  auto parsed = RemoteNodeBodies::Hello::parse(body.data(), body.size());
  if (!parsed) {
    respond(conn, 400, kJSON, bytesOf(failureBody("hello needs a JSON body with \"uid\"")));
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
    LifecycleNote::write("hello refused for " + oneLine(parsed->uid) + " from " + *ip + ": " + why);
    respond(conn, 403, kJSON, bytesOf(failureBody(why)));
    return;
  }
  onMain([conn, h = std::move(*parsed), ip = *ip, tokenShown](RemoteServer& self,
                                                              const std::shared_ptr<RemoteStore>& store) {
    NetNode::HelloResult result;
    if (!store) {
      result.uid = h.uid;
      result.host = ip;
      result.port = h.port;
      result.message = kNotReady;
    } else {
      result = NetNode::helloClaimed(h.uid, h.name, ip, h.port, h.zone, h.zoneLagMs, h.jitterMs, h.proof, tokenShown);
      std::string notice;
      if (result.ok) {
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
        notice = oneLine(result.message + "." + store->helloNoticeNote(result.uid));
      } else if (newRefusal(h.uid, ip, result.message)) {
        LifecycleNote::write("hello refused for " + h.uid + " from " + ip + ": " + result.message);
        notice = oneLine("A node from " + ip + " was refused: " + result.message);
      }
      if (!notice.empty()) store->showToast(notice, "toast", std::nullopt, {});
    }
    self.broadcastIfChanged(true);
    self.onQueue([conn, result](RemoteServer& s) {
      s.respond(conn, result.ok ? 200 : result.refusal == "token" ? 401 : 403, kJSON, bytesOf(written(result.json())));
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
