// The diagnostics export: every routed speaker's measurement, capability, tuning curve and
// recent sync trims, and the activity log, as one pretty-printed JSON file in Downloads.
#include <nlohmann/json.hpp>

#include "platform/Paths.hpp"
#include "platform/Stamps.hpp"
#include "store/AppStore.hpp"

namespace {

using nlohmann::json;

constexpr unsigned kFileMode = 0644;
constexpr int kIndent = 2;

json numberOrNull(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

// The six measurement figures; a missing one is null and its key stays.
json measurementObject(const DeviceMeasurement& m) {
  return {{"measuredArrivalMs", numberOrNull(m.measuredArrivalMs)},
          {"reportedMs", numberOrNull(m.reportedMs)},
          {"levelTrimDB", numberOrNull(m.levelTrimDB)},
          {"eqSections", m.eqSections},
          {"syncTrimMs", m.syncTrimMs},
          {"clockPPM", numberOrNull(m.clockPPM)}};
}

}  // namespace

void AppStore::exportDiagnostics() {
  json devices = json::object();
  for (const auto& d : speakers.get()) {
    if (!d.isRouted()) continue;
    json dump = {{"name", d.name}, {"measurement", measurementObject(engine->measurement(d.id))}};
    if (auto capability = engine->capability(d.id)) dump["capability"] = MeasureDSP::toJson(*capability);
    if (auto curve = engine->tuneCurve(d.id)) {
      dump["curveFreq"] = curve->freq;
      dump["curveMeasured"] = curve->measured;
      dump["curveCorrection"] = curve->correction;
    }
    if (auto ring = syncTrimHistory->find(d.id); ring != syncTrimHistory->end()) dump["syncTrimRing"] = ring->second;
    devices[d.id] = std::move(dump);
  }

  // The activity log keeps its newest row first; the file lists the oldest first.
  json events = json::array();
  for (auto row = activityLog->rbegin(); row != activityLog->rend(); ++row) {
    events.push_back(Stamps::iso8601UTC(row->date) + " " + row->text);
  }

  std::string stamp = Stamps::iso8601UTC(wallNow());
  for (char& c : stamp) {
    if (c == ':') c = '-';
  }
  const json bundle = {{"devices", std::move(devices)}, {"events", std::move(events)}};
  // A number that is not finite (a clock drift never measured cleanly) is written as null, so
  // one bad figure never stops the export. Text that is not UTF-8 is written with replacement
  // characters for the same reason.
  const std::string text = bundle.dump(kIndent, ' ', false, json::error_handler_t::replace);

  std::string error;
  const auto file = Paths::downloadsDir() / ("quillary-diagnostics-" + stamp + ".json");
  if (Paths::writeFileAtomically(file, text, kFileMode, &error)) {
    showToast("Diagnostics exported to Downloads.");
  } else {
    showToast("Export failed: " + error);
  }
}
