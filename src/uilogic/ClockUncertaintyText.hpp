#pragma once
// How far the host's clock line for a node may be off, as the user reads it beside the node:
// "±0.6 µs" below 10 µs, "±85 µs" below 1 ms, "±2.6 ms" above (a relock, or a link whose every
// packet waits). Numbers in the C locale. Any thread but real-time.
#include <cstdio>
#include <string>

inline std::string clockUncertaintyText(double us) {
  char text[32];
  if (!(us >= 0)) us = 0;
  if (us < 9.95) std::snprintf(text, sizeof text, "\u00b1%.1f \u00b5s", us);
  else if (us < 999.5) std::snprintf(text, sizeof text, "\u00b1%.0f \u00b5s", us);
  else std::snprintf(text, sizeof text, "\u00b1%.1f ms", us / 1000);
  return text;
}
