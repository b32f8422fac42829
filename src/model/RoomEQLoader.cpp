/*
 * Reads and writes room correction files in JSON and turns their rows into filter sections or
 * display curves. Every read goes through readRoot, then a shape check, then row filtering, so a
 * bad file yields an empty result instead of an exception. Profiles for playback come from
 * sectionsFromRows, while correctionCurve works on the stored rows that loadV2Curve returns.
 * saveV2 and scrubBuiltIns both read the file, change it in memory and write it back whole, so
 * concurrent writers could lose each other's changes.
 */
#include "model/RoomEQLoader.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/Paths.hpp"

namespace RoomEQLoader {

// An empty array passes too; it later yields no sections and so no profile.
bool isArrayOfArrays(const nlohmann::json& v) {
  if (!v.is_array()) return false;
  for (const auto& row : v)
    if (!row.is_array()) return false;
  return true;
}

std::vector<BiquadCoeffs> sectionsFromRows(const nlohmann::json& rows) {
  std::vector<BiquadCoeffs> sections;
  if (!rows.is_array()) return sections;
  size_t taken = 0;
  for (const auto& row : rows) {
    // Counts rows looked at, not rows accepted, so malformed rows also use up the limit.
    if (taken++ >= kMaxRows) break;
    if (!row.is_array()) continue;
    double n[6];
    size_t count = 0;
    for (const auto& entry : row) {
      if (!entry.is_number()) continue;  // booleans, texts, nulls and containers are skipped
      if (count < 6) n[count] = entry.get<double>();
      // Keeps counting past six, so a row of seven numbers is rejected instead of being cut to its
      // first six.
      ++count;
    }
    // n[3] is the divisor for the other five, so zero cannot be used.
    if (count != 6 || n[3] == 0.0) continue;
    const double a0 = n[3];
    // The row 2, 0, 0, 2, 1, 0 becomes 1, 0, 0, 0.5, 0.
    const double q[5] = {n[0] / a0, n[1] / a0, n[2] / a0, n[4] / a0, n[5] / a0};
    // A coefficient beyond single precision would reach the filters as infinity.
    constexpr double kMax = std::numeric_limits<float>::max();
    // NaN fails this comparison as well, so such a row is dropped along with the infinite ones.
    if (!std::all_of(std::begin(q), std::end(q), [](double v) { return std::fabs(v) <= kMax; })) continue;
    sections.push_back(BiquadCoeffs{float(q[0]), float(q[1]), float(q[2]), float(q[3]), float(q[4])});
  }
  return sections;
}

std::optional<RoomEQProfile> profileFromRows(const nlohmann::json& rows, double sampleRate) {
  std::vector<BiquadCoeffs> sections = sectionsFromRows(rows);
  // With no usable row the caller gets none and leaves the uid out, instead of storing an empty
  // profile.
  if (sections.empty()) return std::nullopt;
  return RoomEQProfile::make(std::move(sections), sampleRate);
}

namespace {

// The file's root when it reads and parses to an object; none otherwise.
std::optional<nlohmann::json> readRoot(const std::string& path) {
  std::string text;
  if (!Paths::readFile(path, text)) return std::nullopt;
  nlohmann::json root = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::nullopt;  // also the discarded value of a parse error
  return root;
}

// The numbers of an array, in order (booleans, texts, nulls and containers skipped).
std::vector<double> numbersOf(const nlohmann::json& array) {
  std::vector<double> out;
  for (const auto& v : array)
    if (v.is_number()) out.push_back(v.get<double>());
  return out;
}

// Whether v is an object whose every value satisfies pred.
template <class Pred>
bool objectOf(const nlohmann::json& v, Pred pred) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items())
    if (!pred(value)) return false;
  return true;
}

// One entry of the wrong shape fails the whole object, even when the others are well formed.
bool profilesShape(const nlohmann::json& root) {
  const auto it = root.find("profiles");
  return it != root.end() && objectOf(*it, [](const nlohmann::json& rows) { return isArrayOfArrays(rows); });
}

// The named object of the root, or an empty one.
nlohmann::json objectAt(const nlohmann::json& root, const char* key) {
  const auto it = root.find(key);
  return it != root.end() && it->is_object() ? *it : nlohmann::json::object();
}

bool writeCompact(const std::string& path, const nlohmann::json& root) {
  std::string text;
  try {
    text = root.dump();  // throws on text that is not UTF-8: the file is then left untouched
  } catch (...) {
    return false;
  }
  return Paths::writeFileAtomically(path, text, 0600);
}

}  // namespace

std::map<std::string, RoomEQProfile> load(const std::string& path, double sampleRate) {
  std::map<std::string, RoomEQProfile> result;
  try {
    const auto read = readRoot(path);
    if (!read) return result;
    const nlohmann::json& root = *read;
    for (const char* key : {"mac", "jbl"}) {
      const auto it = root.find(key);
      // The two keys are judged separately: a missing or malformed "mac" does not stop "jbl" from
      // loading.
      if (it == root.end() || !isArrayOfArrays(*it)) continue;
      if (auto profile = profileFromRows(*it, sampleRate)) result.emplace(key, std::move(*profile));
    }
  } catch (...) {
    // Nothing here throws by design; a failure of any kind (memory included) gives no profiles.
    result.clear();
  }
  return result;
}

// ---- "room_eq_v2.json" ----------------------------------------------------------------------

std::string v2Path() { return (Paths::supportDirLocation() / "room_eq_v2.json").string(); }

std::string legacyPath() { return (Paths::desktopDirPath() / "speaker" / "speaker_eq.json").string(); }

std::map<std::string, RoomEQProfile> loadV2(const std::string& path, double sampleRate) {
  std::map<std::string, RoomEQProfile> result;
  try {
    const auto root = readRoot(path);
    if (!root || !profilesShape(*root)) return result;
    for (const auto& [uid, rows] : root->at("profiles").items()) {
      if (auto profile = profileFromRows(rows, sampleRate)) result.emplace(uid, std::move(*profile));
    }
  } catch (...) {
    // Drops entries already added, so a failure midway never returns a partial set.
    result.clear();
  }
  return result;
}

std::optional<V2Curve> loadV2Curve(const std::string& uid, const std::string& path) {
  try {
    const auto root = readRoot(path);
    if (!root) return std::nullopt;
    const auto responses = root->find("responses");
    // Every response of every uid must be an array, not just those of the uid asked for.
    if (responses == root->end() ||
        !objectOf(*responses, [](const nlohmann::json& r) { return objectOf(r, [](const nlohmann::json& a) { return a.is_array(); }); })) {
      return std::nullopt;
    }
    const auto entry = responses->find(uid);
    if (entry == responses->end() || !entry->contains("freq") || !entry->contains("db")) return std::nullopt;
    V2Curve curve;
    curve.freq = numbersOf(entry->at("freq"));
    curve.db = numbersOf(entry->at("db"));
    // At least nine points are needed. numbersOf skips entries that are not numbers, so a null in
    // just one list makes the lengths differ and the curve is refused.
    if (curve.freq.size() <= 8 || curve.freq.size() != curve.db.size()) return std::nullopt;
    // Rows are optional here: without well-formed profiles the measured curve is still returned,
    // with no rows.
    if (profilesShape(*root)) {
      const auto& profiles = root->at("profiles");
      if (const auto rows = profiles.find(uid); rows != profiles.end()) {
        for (const auto& row : *rows) {
          const std::vector<double> n = numbersOf(row);
          if (n.size() == 6) curve.rows.push_back(Row{n[0], n[1], n[2], n[3], n[4], n[5]});
        }
      }
    }
    return curve;
  } catch (...) {
    return std::nullopt;
  }
}

bool saveV2(const std::map<std::string, Rows>& profiles, const std::map<std::string, Response>& responses,
            const std::string& path) {
  try {
    std::error_code ec;
    // The error_code form reports failure without throwing; the function's result then rests on
    // the write.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    nlohmann::json storedProfiles = nlohmann::json::object(), storedResponses = nlohmann::json::object();
    // Entries of uids not being saved are carried over. If the old file cannot be read as an
    // object, both maps start empty.
    if (const auto old = readRoot(path)) {
      storedProfiles = objectAt(*old, "profiles");
      storedResponses = objectAt(*old, "responses");
    }
    for (const auto& [uid, rows] : profiles) {
      nlohmann::json array = nlohmann::json::array();
      for (const Row& r : rows) array.push_back(nlohmann::json(r));
      // Replaces the uid's earlier rows as a whole; they are not merged.
      storedProfiles[uid] = std::move(array);
    }
    for (const auto& [uid, response] : responses) storedResponses[uid] = response;
    // The root is built anew, so other top-level keys of the old file are not carried over.
    nlohmann::json root = nlohmann::json::object();
    root["version"] = 2;
    root["profiles"] = std::move(storedProfiles);
    root["responses"] = std::move(storedResponses);
    return writeCompact(path, root);
  } catch (...) {
    return false;
  }
}

void scrubBuiltIns(const std::string& path) {
  try {
    auto root = readRoot(path);
    if (!root) return;
    const auto profiles = root->find("profiles");
    // Without a built-in profile nothing is written, even if a response for that uid exists.
    if (profiles == root->end() || !profiles->is_object() || !profiles->contains(kBuiltInSpeakerUID)) return;
    profiles->erase(kBuiltInSpeakerUID);
    if (const auto responses = root->find("responses"); responses != root->end() && responses->is_object()) {
      responses->erase(kBuiltInSpeakerUID);
    }
    // Writes the root that was read, so its other keys are kept.
    writeCompact(path, *root);
  } catch (...) {
    // A file that cannot be rewritten keeps its entries; the start goes on.
  }
}

std::optional<TuneCurve> correctionCurve(const std::string& uid, double sampleRate, const std::string& path) {
  auto stored = loadV2Curve(uid, path);
  if (!stored) return std::nullopt;
  // A zero or negative rate falls back to 48000 Hz to keep the division below valid.
  const double fs = sampleRate > 0 ? sampleRate : 48000.0;
  TuneCurve curve;
  curve.freq = stored->freq;
  curve.measured = stored->db;
  curve.correction.reserve(stored->freq.size());
  for (double f : stored->freq) {
    // Angle per sample: 12000 Hz at 48000 Hz gives pi / 2. z1 and z2 are the one- and two-sample
    // delays at that angle.
    const double w = 2.0 * M_PI * f / fs;
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = std::polar(1.0, -2.0 * w);
    double sum = 0;
    for (const Row& r : stored->rows) {
      const double num = std::abs(r[0] + r[1] * z1 + r[2] * z2);
      const double den = std::max(std::abs(1.0 + r[4] * z1 + r[5] * z2), 1e-15);
      // Sections run in series, so their gains in dB add up. The small term keeps the logarithm
      // finite: a zero numerator gives -240 dB. With no rows the correction is 0 dB everywhere.
      sum += 20.0 * std::log10(num / den + 1e-12);
    }
    curve.correction.push_back(sum);
  }
  return curve;
}

}  // namespace RoomEQLoader
