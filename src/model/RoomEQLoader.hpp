#pragma once
// RoomEQLoader: readers of the room-correction files. A row is an array of six numbers
// [b0, b1, b2, a0, a1, a2]: one biquad section. This header holds the row parsing that every
// reader shares and the reader of the legacy single-file format ("speaker_eq.json", keys "mac"
// and "jbl"). Nothing here throws: a file that cannot be read or parsed gives an empty result.
// Any thread but the real-time ones (they read files and allocate).
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/RoomEQProfile.hpp"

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

}  // namespace RoomEQLoader
