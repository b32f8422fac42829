#pragma once
// RoomEQLoader: the room-correction store. A row is an array of six numbers
// [b0, b1, b2, a0, a1, a2]: one biquad section. "room_eq_v2.json" in the support folder holds,
// per device uid, the rows under "profiles" and the measured response they were fitted to under
// "responses" ({"freq": [...], "db": [...]}), with "version": 2. The legacy single-file format
// ("speaker_eq.json", keys "mac" and "jbl") is only read. Every reader shares one row parser.
// Nothing here throws: a file that cannot be read or parsed gives an empty result; writers
// replace the file whole through a temporary file, so a failed write leaves the old one.
// Any thread but the real-time ones (they read files and allocate); no locks.
#include <array>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/RoomEQProfile.hpp"
#include "model/TuneCurve.hpp"

namespace RoomEQLoader {

// At most this many rows of one device are read; later rows are ignored.
inline constexpr size_t kMaxRows = 16;

// Whether v is an array whose every element is an array (the shape a device's rows must have).
bool isArrayOfArrays(const nlohmann::json& v);

// Row parsing for one device's array of rows: of the first kMaxRows rows, keep from each row
// only the entries that are numbers, in order; a row whose count of numbers is not exactly 6,
// whose fourth number (a0) is 0, or whose section does not fit single precision, is dropped; a
// kept row becomes the section (b0, b1, b2, a1, a2) / a0, divided in double precision and
// stored in single. The sections
// come back in row order (empty when none survives or rows is not an array).
std::vector<BiquadCoeffs> sectionsFromRows(const nlohmann::json& rows);

// The profile of one device's rows: RoomEQProfile::make of the parsed sections, or none when no
// section survives.
std::optional<RoomEQProfile> profileFromRows(const nlohmann::json& rows, double sampleRate);

// The legacy reader: the file at path as one JSON object; for "mac" and then "jbl", when the key
// holds an array of arrays, the profile of its rows under that key. A missing file, a file that
// is not JSON or a root that is not an object gives an empty map.
std::map<std::string, RoomEQProfile> load(const std::string& path, double sampleRate);

// ---- "room_eq_v2.json" ----------------------------------------------------------------------

// One stored row, as written: [b0, b1, b2, a0, a1, a2].
using Row = std::array<double, 6>;
using Rows = std::vector<Row>;
// One stored response: "freq" and "db" to their numbers.
using Response = std::map<std::string, std::vector<double>>;

// The uid of a built-in speaker, whose stored entries a start scrubs.
inline constexpr const char* kBuiltInSpeakerUID = "BuiltInSpeakerDevice";

// The full path of "room_eq_v2.json" in the support folder. Computing it creates nothing.
std::string v2Path();
// The legacy file: "speaker/speaker_eq.json" in the user's Desktop folder (Paths::desktopDirPath).
std::string legacyPath();

// The profiles of the file by uid (at most kMaxRows sections each). A missing or unparsable
// file, a root that is not an object, or a "profiles" value that is not wholly an object of
// arrays of arrays gives nothing at all; "responses" is not read.
std::map<std::string, RoomEQProfile> loadV2(const std::string& path, double sampleRate);

// A device's stored response and rows.
struct V2Curve {
  std::vector<double> freq;
  std::vector<double> db;
  Rows rows;  // every six-number row, unnormalised, in order
};
// None unless "responses" is an object of objects of arrays holding the uid with "freq" and "db",
// and more than 8 frequencies with as many levels (other entries skipped). The rows come from
// "profiles" when it is wholly an object of arrays of arrays and holds the uid, else none.
std::optional<V2Curve> loadV2Curve(const std::string& uid, const std::string& path);

// Merges by uid into the file at path: the given devices' rows and responses replace theirs,
// the others stay; the root becomes {"version": 2, "profiles", "responses"} as compact JSON and
// any other top-level key is dropped. Creates the folder. True when the file was replaced; on
// any failure the previous file stays as it was.
bool saveV2(const std::map<std::string, Rows>& profiles, const std::map<std::string, Response>& responses,
            const std::string& path = v2Path());

// Removes the built-in speaker's entries from "profiles" (and "responses" when an object),
// rewriting the file only when "profiles" held one; other keys stay. Failures are ignored.
void scrubBuiltIns(const std::string& path);

// A device's correction curve: the stored frequencies and levels and, per frequency f, the sum
// over the rows of 20 log10(|b0 + b1 z^-1 + b2 z^-2| / max(|1 + a1 z^-1 + a2 z^-2|, 1e-15) + 1e-12)
// at z = e^(j 2 pi f / sampleRate) (the stored a0 is not used); all zeros with no rows. None when
// loadV2Curve gives none.
std::optional<TuneCurve> correctionCurve(const std::string& uid, double sampleRate, const std::string& path = v2Path());

}  // namespace RoomEQLoader
