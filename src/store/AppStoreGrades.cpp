// The store's side of grading: the device and node samples filled from the engine, the node
// telemetry and the store's own facts (mic arrival, video-mode parking, scene newcomers, link
// holds), and the video-mode stash those facts read.
#include <cmath>
#include <nlohmann/json.hpp>

#include "engine/RealAudioEngine.hpp"
#include "model/NodeUid.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/Zone.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"

namespace {

constexpr char kStashKey[] = "videoStash";
constexpr int kFallbackNodeLatencyMs = 560;

// Fills the node parts of a sample: telemetry, zone lag in force and jitter margin in force.
void addNodeParts(GradeSample& sample, const std::string& uid) {
  sample.node = AppStore::nodeSample(uid);
  if (NetNode::isZone(uid)) sample.zoneLagMs = RealAudioEngine::zoneLagInForce(uid);
  const NetNodeSender::Margin margin = NetNodeSender::jitterMarginMs(uid);
  sample.jitterMs = margin.live ? margin.ms : NetNode::jitterMarginMs(uid, NetNodeProbe::forNode(uid)->facts());
}

}  // namespace

AppStore::GradeSample AppStore::linkSample(const SpeakerDevice& device) {
  GradeSample sample;
  sample.conn = device.conn;
  sample.lat = device.lat;
  sample.isNet = isNodeUid(device.id);
  sample.lost = device.status == DeviceStatus::lost;
  if (sample.isNet) addNodeParts(sample, device.id);
  return sample;
}

AppStore::Grade AppStore::grade(const SpeakerDevice& device) const {
  GradeSample sample = linkSample(device);
  if (!sample.isNet) sample.micArrivalMs = engine->heldMeasurement(device.id).measuredArrivalMs;
  sample.parked = videoMode && videoStash().count(device.id) > 0;
  sample.unrouted = sample.isNet && !device.isRouted();
  if (const auto& watch = sceneWatch.get(); watch && watch->newcomers.count(device.id)) sample.sceneName = watch->name;
  if (sample.isNet && linkHold->count(device.id) && !device.isRouted() && device.status != DeviceStatus::lost) {
    sample.linkHold = linkHoldNumbers(device.id);
  }
  return AppStoreRules::grade(sample);
}

double AppStore::nodeLatencyMs(std::optional<double> selfTimedMs, std::optional<double> nodeDefaultMs,
                               std::optional<double> baseDefaultMs) {
  auto usable = [](std::optional<double> v) { return v && std::isfinite(*v) && *v >= 0; };
  if (selfTimedMs && std::isfinite(*selfTimedMs)) return *selfTimedMs;
  if (usable(nodeDefaultMs)) return *nodeDefaultMs;
  if (usable(baseDefaultMs)) return *baseDefaultMs;
  return kFallbackNodeLatencyMs;
}

double AppStore::nodeLatencyMs(const std::string& uid, const NetNodeProbe& probe) {
  Settings& s = Settings::standard();
  return nodeLatencyMs(probe.selfTimedLatencyMs(), s.doubleValue("netnode.base.ms." + uid),
                       s.doubleValue("netnode.base.ms"));
}

AppStore::Grade AppStore::gradeForNode(const std::string& nodeUID) const {
  for (const auto& d : speakers.get()) {
    if (d.id == nodeUID) return grade(d);
  }
  auto probe = NetNodeProbe::forNode(nodeUID);
  GradeSample sample;
  sample.conn = probe->transport().value_or("Wi-Fi node");
  // Rounded half away from zero; clamped first so the conversion cannot overflow.
  sample.lat = std::llround(std::clamp(nodeLatencyMs(nodeUID, *probe), -1e12, 1e12));
  sample.isNet = true;
  addNodeParts(sample, nodeUID);
  return AppStoreRules::grade(sample);
}

bool AppStore::isZone(const SpeakerDevice& device) const { return NetNode::isZone(device.id); }

// ---- the video-mode stash ----

AppStore::RoleCodesMap AppStore::videoStash() const {
  auto bytes = Settings::standard().dataValue(kStashKey);
  if (!bytes) return {};
  return decodeRoleCodesMap(*bytes).value_or(RoleCodesMap{});
}

void AppStore::setVideoStash(const RoleCodesMap& stash) {
  Settings::standard().setData(kStashKey, encodeRoleCodesMap(stash));
}
