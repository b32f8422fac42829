#pragma once
// PlayingRow: one row of the engine's what-is-playing report for a device: `code` (a role or bed
// channel, "C", "TL", "L"), `detail` (plain words; contains "height" for a top channel played as
// height) and `share` (e.g. "1×", a digit and U+00D7). Pure value; any thread but real-time.
#include <string>

struct PlayingRow {
  std::string code;
  std::string detail;
  std::string share;

  bool operator==(const PlayingRow&) const = default;
};
