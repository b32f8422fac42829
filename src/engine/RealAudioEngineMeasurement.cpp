// RealAudioEngine's measurement support for the Calibrate and Tune tasks: the layout a
// measurement plays through, the calibration chirp sent to a network node from a socket of its
// own, the commitment of the wired speakers' measured arrivals, and the rule that accepts a
// node's measured arrival. Task worker threads (the chirp sender on its own work item).
#include <time.h>

#include <algorithm>
#include <cmath>

#include "engine/EngineSelection.hpp"
#include "model/NodeUid.hpp"
#include "engine/RealAudioEngine.hpp"
#include "engine/RealEngineHAL.hpp"
#include "nodes/trust/Ids.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Sign.hpp"
#include "nodes/link/TierBook.hpp"
#include "nodes/clock/ClockFit.hpp"
#include "nodes/trust/Wire.hpp"
#include "platform/HostClock.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "platform/UdpSocket.hpp"

namespace {

// ---- The node chirp ----
constexpr int kChirpBurstRequests = 8;
constexpr double kChirpTailSeconds = 0.4;
constexpr double kChirpScale = 0.5 * 32767.0;
constexpr int kChirpLanes = 4;  // the chirp plays on the first four lanes; five and six stay silent
constexpr long kPacingSleepNs = 500'000;

// ---- Arrival commitment ----
constexpr double kSpreadLimitMs = 150;
constexpr double kSpreadLimitBluetoothMs = 400;
constexpr double kLevelMatchMinSNR = 150;
constexpr double kMinLevelTrimDB = -6;
constexpr size_t kUIDTailCharacters = 24;

// ---- Node arrival acceptance (ms above the node's buffer floor) ----
constexpr double kCollisionFloorMs = 80;
constexpr double kImpossibleBelowMs = 60;
constexpr double kCeilingMs = 320;

// Rounds halves away from zero.
int64_t roundedFrames(double seconds, double fs) { return int64_t(std::llround(seconds * fs)); }

double monotonicSeconds() { return double(HostClock::now()) / 1e9; }

// The last n characters (code points) of text.
std::string lastCharacters(const std::string& text, size_t n) {
  const size_t count = Text::characterCount(text);
  if (count <= n) return text;
  size_t skip = count - n, at = 0;
  while (skip > 0 && at < text.size()) {
    at += std::max<size_t>(1, Text::utf8SequenceLength(text, at));
    --skip;
  }
  return text.substr(at);
}

// Releases a chirp's semaphore once, on every path out of the sender.
struct ReleaseOnExit {
  RealAudioEngine::ChirpDone& done;
  ~ReleaseOnExit() { done.release(); }
};

}  // namespace

AggregateLayout RealAudioEngine::measurementLayout(const EngineState& state) {
  // 1.
  const auto routed = EngineSelection::routedDevices(state);
  std::vector<std::string> wired;
  for (const auto& uid : routed) {
    if (!isNodeUid(uid)) wired.push_back(uid);
  }
  // 2.
  if (wired.empty()) {
    if (!routed.empty()) {
      throw TaskFail("Only the Wi-Fi node is routed \u2014 the mic tasks need at least one wired or Bluetooth speaker.");
    }
    throw TaskFail("Nothing routed \u2014 assign channel roles first.");
  }
  // 3. Reuse the last layout when it still covers every wired device.
  std::optional<AggregateLayout> last = lastLayout();
  const bool covers = last && !last->channelOffset.empty() &&
                      std::all_of(wired.begin(), wired.end(), [&](const auto& uid) { return last->channelOffset.count(uid); });
  if (covers) {
    AggregateLayout layout = *last;
    const double rate = RealEngineHAL::nominalRate(layout.aggregateID);
    if (std::abs(rate - layout.sampleRate) > 1) {
      layout.sampleRate = rate;
      BuildLockGuard l(buildLock_);
      lastLayout_ = layout;
    }
    std::erase_if(layout.channelOffset, [](const auto& entry) { return isNodeUid(entry.first); });
    return layout;
  }
  // 4. Otherwise a new array device over the wired devices, adopted.
  auto tapUID = RealEngineHAL::findTapUID();
  if (!tapUID) throw EngineError::tapMissing();
  auto build = manager_->build(*tapUID, wired);
  if (!build.ok()) throw TaskFail(build.error);
  BuildLockGuard l(buildLock_);
  lastLayout_ = *build.layout;
  return *build.layout;
}

void RealAudioEngine::streamNodeChirp(const std::string& uid, const std::vector<float>& chirp, double fs,
                                      double leadSeconds, const std::function<void(uint64_t, int)>& sendHostOut,
                                      ChirpDone& done) {
  ReleaseOnExit release{done};
  // 1. A socket of its own (closed on every way out).
  auto socket = UdpSocket::open();
  if (!socket) return;
  // 2.
  const auto hostPort = NetNode::hostPortFor(uid);
  const auto address = NetNodeProbe::resolve(hostPort.host, hostPort.port);
  if (!address) return;
  const sockaddr_in to = address->toSockaddr();
  const std::string name = displayName(uid);
  auto probe = NetNodeProbe::forNode(uid);
  // 3. Lanes: the tier being sent, else the probe's offer.
  int lanes = 0;
  if (auto tier = NetNode::sentTier(uid)) {
    lanes = tier->lanes;
  } else {
    lanes = NetNodeProbe::negotiate(probe->statusLine()).lanes;
  }
  lanes = std::clamp(lanes, 1, NodeWire::kMaxLanes);
  // 4. Keys fail closed: a key file that does not read withholds the chirp.
  // A keyed node's chirp goes under the session the probe agreed with its run (none yet: withheld).
  std::optional<NodeSession::Keys> signing;
  const NetNode::KeyState key = NetNode::key(uid);
  if (key.kind == NetNode::KeyState::Kind::unusable) {
    taskBreadcrumb("node chirp: key file malformed \u2014 chirp withheld (fail closed)");
    notify("Calibrate skipped " + name + ": its key file is malformed \u2014 fix or remove " +
           NetNode::effectiveKeysDir() + "/" + uid + ".key");
    return;
  }
  const bool keyed = key.kind == NetNode::KeyState::Kind::present;
  if (keyed) signing = probe->sessionKeys();
  // 5. A quick clock fit on this socket (none for a keyed node without a session).
  const auto fit = keyed && !signing ? std::nullopt
                                     : NodeClockFit::burst(socket->fd(), to, kChirpBurstRequests,
                                                           signing ? &*signing : nullptr);
  const double playout = fit ? fit->playoutUs() : 0;
  const bool timed = fit && playout > 0;
  const int margin = marginNowMs(uid);
  // 6. A keyed node is never sent an unsigned chirp.
  if (keyed && !timed) {
    taskBreadcrumb("node chirp: keyed node did not answer TIMS (unpaired or unreachable) \u2014 chirp withheld (never "
                   "sent unsigned)");
    const auto auth = probe->telemetry().auth;
    const std::string reason =
        !auth ? "this node\u2019s software is out of date (it predates pairing); update the node, then calibrate again"
        : *auth ? "the keys may differ, or it is unreachable"
                : "it is not keyed yet (STAT auth=0); pair it, then calibrate again";
    notify("Calibrate skipped " + name + ": it did not answer signed time sync \u2014 " + reason);
    return;
  }
  if (timed) {
    taskBreadcrumb(Text::format("node chirp: clock burst ok (rtt floor %.0f \u00b5s, playout %.0f ms)", fit->rttFloorUs(),
                                playout / 1000.0));
  } else {
    taskBreadcrumb("node chirp: clock burst FAILED \u2014 fill-steered fallback (cal may wander \u00b15 ms)");
  }
  // 7. One packet buffer and one sample buffer for the whole programme.
  const NodeWire::PacketKind kind = timed ? NodeWire::PacketKind::twk2 : NodeWire::PacketKind::twkn;
  std::vector<uint8_t> packet(NodeWire::packetBytes(kind, lanes, signing.has_value()));
  std::vector<int16_t> pcm(size_t(NodeWire::kFramesPerPacket) * size_t(lanes), 0);
  // A keyed node takes audio only sealed under the session.
  NodeRecord::Cipher cipher;
  const NodeWire::Seal sealer{&cipher, signing ? &signing->sealToNode : nullptr};
  const NodeWire::Seal* seal = signing && kind != NodeWire::PacketKind::twkn ? &sealer : nullptr;
  // 8. The timing base: host time is the monotonic clock.
  const double startSeconds = monotonicSeconds();
  const double hostStartUs = double(HostClock::now()) / 1000.0;
  int64_t framesSent = 0;
  uint32_t sequence = 0;
  auto send = [&](bool restart) {
    NodeWire::AudioHeader header;
    header.sequence = sequence++;
    header.lanes = lanes;
    header.restart = restart;
    if (timed) {
      const double nominalUs = hostStartUs + double(framesSent) / fs * 1e6;
      if (auto offset = fit->predictOffset(nominalUs)) {
        const double at = double(margin) * 1000.0 + playout + nominalUs + *offset;
        if (at > 0) {
          header.timed = true;
          header.playoutUs = uint64_t(at);
        }
      }
    }
    const size_t length = NodeWire::writeAudioPacket16(packet, kind, header, pcm, seal);
    UdpFd::sendTo(socket->fd(), to, std::span<const uint8_t>(packet.data(), length));
    // 10. An absolute schedule: after a delay, packets go out unpaced until it is met again.
    framesSent += NodeWire::kFramesPerPacket;
    const double due = startSeconds + double(framesSent) / fs;
    const timespec step{0, kPacingSleepNs};
    while (monotonicSeconds() < due) clock_nanosleep(CLOCK_MONOTONIC, 0, &step, nullptr);
  };
  auto silence = [&](int64_t packets, bool flagFirst) {
    std::fill(pcm.begin(), pcm.end(), int16_t(0));
    for (int64_t p = 0; p < packets; ++p) send(flagFirst && p == 0);
  };
  // 9a. Lead.
  const int64_t lead = roundedFrames(leadSeconds, fs);
  if (lead >= NodeWire::kFramesPerPacket) silence(lead / NodeWire::kFramesPerPacket, true);
  // 9b.
  if (sendHostOut) sendHostOut(HostClock::now(), timed ? margin : -1);
  // 9c. The chirp on the first four lanes (all lanes when there are fewer).
  const int chirpLanes = std::min(lanes, kChirpLanes);
  const size_t chirpPackets = (chirp.size() + NodeWire::kFramesPerPacket - 1) / NodeWire::kFramesPerPacket;
  for (size_t p = 0; p < chirpPackets; ++p) {
    std::fill(pcm.begin(), pcm.end(), int16_t(0));
    for (int j = 0; j < NodeWire::kFramesPerPacket; ++j) {
      const size_t at = p * NodeWire::kFramesPerPacket + size_t(j);
      if (at >= chirp.size()) break;
      const double scaled = std::clamp(double(chirp[at]) * kChirpScale, -32768.0, 32767.0);
      for (int lane = 0; lane < chirpLanes; ++lane) pcm[size_t(j) * size_t(lanes) + size_t(lane)] = int16_t(scaled);
    }
    send(false);
  }
  // 9d. Tail.
  const int64_t tail = roundedFrames(kChirpTailSeconds, fs);
  if (tail >= NodeWire::kFramesPerPacket) silence(tail / NodeWire::kFramesPerPacket, false);
}

std::string RealAudioEngine::calLabel(const std::string& uid) {
  return uid.rfind("net:", 0) == 0 ? displayName(uid) : lastCharacters(uid, kUIDTailCharacters);
}

RealAudioEngine::ArrivalCommit RealAudioEngine::commitWiredArrivals(const std::vector<CalAnalysis::Arrival>& arrivals,
                                                                   bool anyBT) {
  // 1.
  double minMs = 0, maxMs = 0;
  if (!arrivals.empty()) {
    const auto [lo, hi] = std::minmax_element(arrivals.begin(), arrivals.end(),
                                              [](const auto& a, const auto& b) { return a.ms < b.ms; });
    minMs = lo->ms;
    maxMs = hi->ms;
  }
  const double spread = maxMs - minMs;
  // 2.
  std::string line;
  for (const auto& a : arrivals) {
    if (!line.empty()) line += " | ";
    line += Text::format("%s %.1f ms (snr %.0f)", lastCharacters(a.uid, kUIDTailCharacters).c_str(), a.ms, a.snr);
  }
  taskBreadcrumb("cal arrivals: " + line);
  // 3. Nothing is written before the spread check.
  if (spread > (anyBT ? kSpreadLimitBluetoothMs : kSpreadLimitMs)) {
    throw TaskFail(
        Text::format("Measured spread %.0f ms is implausible \u2014 likely an echo or noise. Nothing changed.", spread));
  }
  // 4. Level matching needs two or more external speakers, every one heard well.
  std::vector<bool> builtIn;
  double reference = 0;
  int external = 0;
  bool allLoud = true;
  for (const auto& a : arrivals) {
    builtIn.push_back(RealEngineHAL::isBuiltInSpeaker(a.uid));
    if (builtIn.back()) continue;
    reference = external == 0 ? a.rms : std::min(reference, a.rms);
    ++external;
    allLoud = allLoud && a.snr >= kLevelMatchMinSNR;
  }
  const bool matchLevels = external >= 2 && allLoud;
  // 5.
  std::string signature;
  {
    BuildLockGuard l(buildLock_);
    for (size_t i = 0; i < arrivals.size(); ++i) {
      const auto& a = arrivals[i];
      calArrivalMs_[a.uid] = a.ms - minMs;
      if (builtIn[i]) {
        calLevelDB_.erase(a.uid);
      } else if (matchLevels) {
        // Only the louder speakers are turned down, by at most 6 dB.
        calLevelDB_[a.uid] = std::clamp(20.0 * std::log10(reference / std::max(a.rms, 1e-9)), kMinLevelTrimDB, 0.0);
      }
    }
    syncTrimMs_.clear();
    lastSyncResiduals_.clear();
    // The speaker set of this task's own request: the sync tracker's signature is always empty
    // while a task runs (the array is stopped), so it cannot name the stored trims to clear.
    if (lastState_) signature = EngineSelection::routedSetSignature(EngineSelection::routedDevices(*lastState_));
  }
  // 6.
  if (!signature.empty()) Settings::standard().remove("sync.trims." + signature);
  // 7.
  std::string summary;
  for (const auto& a : arrivals) {
    if (!summary.empty()) summary += " / ";
    summary += Text::format("%.0f ms", a.ms - minMs);
  }
  summary += matchLevels ? "; levels matched" : "; room too noisy for level matching";
  return {minMs, summary};
}

std::optional<double> RealAudioEngine::acceptNodeArrival(const std::string& nodeName, double arrival, double snr,
                                                         double bridge, double minMs, int marginMs) {
  const double floor = std::max(marginMs, 0);
  // 1.
  if (arrival <= floor + kCollisionFloorMs) {
    taskBreadcrumb(Text::format("node cal (%s): arrival %.1f ms is below the buffer floor \u2014 collision rejected; "
                                "previous figure kept",
                                nodeName.c_str(), arrival));
    return std::nullopt;
  }
  // 2.
  const double relative = arrival + bridge - minMs;
  // 3.
  if (relative <= floor + kImpossibleBelowMs) {
    taskBreadcrumb(Text::format("node cal (%s): relative arrival %.1f ms (canary bridge %.1f) is physically impossible "
                                "\u2014 if this is ~minus the era figure, the aggregate re-coupled to the MAIN tap; check "
                                "the mirror. Previous figure kept",
                                nodeName.c_str(), relative, bridge));
    notify(nodeName + ": measured arrival is physically impossible \u2014 was it audible during the chirp? It keeps its "
                      "previous figure.");
    return std::nullopt;
  }
  // 4.
  if (relative >= floor + kCeilingMs) {
    taskBreadcrumb(Text::format("node cal (%s): relative arrival %.1f ms (canary bridge %.1f) exceeds the physical "
                                "ceiling %.0f ms (%.0f + %d ms margin) \u2014 anchor rejected; previous figure kept",
                                nodeName.c_str(), relative, bridge, floor + kCeilingMs, kCeilingMs, marginMs));
    notify(nodeName + ": measured arrival is physically impossible \u2014 it keeps its previous figure.");
    return std::nullopt;
  }
  // 5.
  taskBreadcrumb(Text::format("node cal (%s): arrival %.1f ms (snr %.0f), canary bridge %.1f, margin %d, rel %.1f ms",
                              nodeName.c_str(), arrival, snr, bridge, marginMs, relative));
  return relative;
}
