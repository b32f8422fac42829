/*
 * Holds the process's single calibration session and the handshake between the task that measures
 * and the thread that serves the phone. A session is claimed into the slot, marked ready, given a
 * recording and closed with an outcome. Each of the last three steps changes state under the
 * session's mutex and then notifies its condition variable. Once an outcome is set, uploads are
 * refused and the slot may be claimed again.
 */
#include "measure/RemoteCalSession.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/HostClock.hpp"
#include "platform/Identifiers.hpp"

namespace {

std::mutex& slotLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<RemoteCalSession>& slot() {
  static std::shared_ptr<RemoteCalSession> s;
  return s;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

double oneDecimal(double v) { return std::round(v * 10.0) / 10.0; }

}  // namespace

nlohmann::json RemoteCalSession::Outcome::json() const {
  nlohmann::json j = nlohmann::json::object();
  j["ok"] = ok;
  j["message"] = message;
  if (!ok) j["error"] = message;
  if (offsetMs) j["offsetMs"] = oneDecimal(*offsetMs);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [speaker, ms] : speakers) list.push_back({{"name", speaker}, {"arrivalMs", oneDecimal(ms)}});
  j["speakers"] = list;
  return j;
}

RemoteCalSession::RemoteCalSession(std::string uid_, std::string name_, bool control_,
                                   std::optional<double> offsetMs_, int sampleRate_)
    : id(Identifiers::newUUID()),
      uid(std::move(uid_)),
      name(std::move(name_)),
      control(control_),
      offsetMs(offsetMs_),
      sampleRate(sampleRate_) {}

bool RemoteCalSession::claim(const std::shared_ptr<RemoteCalSession>& session) {
  // Lock order is slot first, then session. Taking them the other way round elsewhere could
  // deadlock.
  std::lock_guard<std::mutex> guard(slotLock());
  auto& cur = slot();
  if (cur) {
    std::lock_guard<std::mutex> g(cur->mutex);
    if (!cur->outcome) return false;
  }
  // The old session's mutex is already released here; this assignment may drop the last reference
  // and destroy it.
  cur = session;
  return true;
}

std::shared_ptr<RemoteCalSession> RemoteCalSession::current(const std::string& uid) {
  std::lock_guard<std::mutex> guard(slotLock());
  const auto& cur = slot();
  if (!cur) return nullptr;
  // The uid is const, so the slot lock alone is enough to compare it.
  if (cur->uid == uid || lower(cur->uid) == lower(uid)) return cur;
  return nullptr;
}

bool RemoteCalSession::deliver(std::vector<float> samples, int rate) {
  {
    std::lock_guard<std::mutex> g(mutex);
    if (recording || outcome) return false;
    recording = std::move(samples);
    recordingRate = rate;
  }
  cond.notify_all();
  return true;
}

RemoteCalSession::Ready RemoteCalSession::markReady(int leadMs, double programmeSeconds) {
  return markReady(leadMs, programmeSeconds, HostClock::now(), HostClock::wallNow());
}

RemoteCalSession::Ready RemoteCalSession::markReady(int leadMs, double programmeSeconds, uint64_t hostNow,
                                                    double wallNowSeconds) {
  Ready r;
  r.leadMs = leadMs;
  // With a lead of 1500 ms and a 10 s programme this gives 11.5 s.
  r.seconds = programmeSeconds + leadMs / 1000.0;
  r.startAtEpochMs = static_cast<int64_t>(std::llround(wallNowSeconds * 1000.0)) + leadMs;
  r.host = hostNow;
  {
    std::lock_guard<std::mutex> g(mutex);
    ready = r;
  }
  cond.notify_all();
  return r;
}

void RemoteCalSession::finish(Outcome o) {
  {
    std::lock_guard<std::mutex> g(mutex);
    // A second call replaces the earlier outcome.
    outcome = std::move(o);
  }
  cond.notify_all();
}
