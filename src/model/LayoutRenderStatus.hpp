#pragma once
// LayoutRenderStatus: the positional layout renderer's state as the panels and the web remote
// read it, passed through the engine unchanged. A render plan keeps an optional one; no
// fingerprint reads it. Pure value; any thread but real-time.
#include <map>
#include <string>
#include <vector>

struct LayoutRenderStatus {
  // One device's azimuths: 0-based output channel index → degrees (negative = left), and where
  // they come from ("drawn", "role", …).
  struct Device {
    std::map<int, double> azimuthDeg;
    std::string source;

    bool operator==(const Device&) const = default;
  };

  bool switchOn = false;
  bool additive = false;
  bool canonical = false;
  bool canonicalHeld = false;
  std::vector<double> cover;  // one per sector direction
  double coverMin = 0.0;
  bool gateOpen = false;
  bool gateHeld = false;
  bool engaged = false;
  std::map<std::string, Device> devices;  // by device uid

  bool operator==(const LayoutRenderStatus&) const = default;
};
