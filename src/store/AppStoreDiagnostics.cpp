// The diagnostics export: every routed speaker's measurement, capability, tuning curve and
// recent sync trims, and the activity log, as one pretty-printed JSON file in Downloads.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Paths.hpp"
#include "platform/Stamps.hpp"
#include "store/AppStore.hpp"

namespace {

using nlohmann::json;

constexpr unsigned kFileMode = 0644;
constexpr int kIndent = 2;

json numberOrNull(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// One speaker's figures as the file holds them.
struct DeviceDump {
  std::string name;
  DeviceMeasurement measurement;
  std::optional<MeasureDSP::DeviceCapability> capability;
  std::optional<TuneCurve> curve;
  std::optional<std::vector<double>> syncTrimRing;

  json toJson() const {
    // The six measurement figures; a missing one is null and its key stays.
    json o = {{"name", name},
              {"measurement",
               {{"measuredArrivalMs", numberOrNull(measurement.measuredArrivalMs)},
                {"reportedMs", numberOrNull(measurement.reportedMs)},
                {"levelTrimDB", numberOrNull(measurement.levelTrimDB)},
                {"eqSections", measurement.eqSections},
                {"syncTrimMs", measurement.syncTrimMs},
                {"clockPPM", numberOrNull(measurement.clockPPM)}}}};
    if (capability) o["capability"] = MeasureDSP::toJson(*capability);
    if (curve) {
      o["curveFreq"] = curve->freq;
      o["curveMeasured"] = curve->measured;
      o["curveCorrection"] = curve->correction;
    }
    if (syncTrimRing) o["syncTrimRing"] = *syncTrimRing;
    return o;
  }
};

// The whole file: the routed speakers by id and the activity log's rows, oldest first.
struct ExportBundle {
  std::map<std::string, DeviceDump> devices;
  std::vector<std::string> events;

  json toJson() const {
    json byID = json::object();
    for (const auto& [id, dump] : devices) byID[id] = dump.toJson();
    return {{"devices", std::move(byID)}, {"events", events}};
  }
};

}  // namespace

void AppStore::exportDiagnostics() {
  ExportBundle bundle;
  for (const auto& d : speakers.get()) {
    if (!d.isRouted()) continue;
    DeviceDump dump{d.name, engine->measurement(d.id), engine->capability(d.id), engine->tuneCurve(d.id), std::nullopt};
    if (auto ring = syncTrimHistory->find(d.id); ring != syncTrimHistory->end()) dump.syncTrimRing = ring->second;
    bundle.devices[d.id] = std::move(dump);
  }
  // The activity log keeps its newest row first; the file lists the oldest first.
  for (auto row = activityLog->rbegin(); row != activityLog->rend(); ++row) {
    bundle.events.push_back(Stamps::iso8601UTC(row->date) + " " + row->text);
  }

  std::string stamp = Stamps::iso8601UTC(wallNow());
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  // A number that is not finite (a clock drift never measured cleanly) is written as null, so
  // one bad figure never stops the export. Text that is not UTF-8 is written with replacement
  // characters for the same reason.
  const std::string text = bundle.toJson().dump(kIndent, ' ', false, json::error_handler_t::replace);

  std::string error;
  const auto file = Paths::downloadsDir() / ("quillary-diagnostics-" + stamp + ".json");
  if (Paths::writeFileAtomically(file, text, kFileMode, &error)) {
    showToast("Diagnostics exported to Downloads.");
  } else {
    showToast("Export failed: " + error);
  }
}
