// Speaker capability from measured responses, and role suggestions from capabilities.
#include <algorithm>
#include <cmath>

#include "measure/MeasureDSP.hpp"

namespace MeasureDSP {

// The quiet response drives everything here except compLFDB, which also needs the loud one.
// Indexing by i assumes that responses and grid line up point by point.
DeviceCapability capability(const std::vector<double>& respQuiet,
                            const std::vector<double>* respLoud, const std::vector<double>& grid,
                            double relSensDB, const std::string& transport) {
  const std::size_t n = std::min(respQuiet.size(), grid.size());
  DeviceCapability cap;
  std::vector<double> mid;
  for (std::size_t i = 0; i < n; ++i)
    if (grid[i] >= 300 && grid[i] <= 10000) mid.push_back(respQuiet[i]);
  // The median level of 300 ... 10000 Hz is the reference that the low limit and dirSensDB are
  // measured against.
  const double ref = medianOf(mid);

  // Low-frequency limit: walk down from the last point below 300 Hz while within 6 dB.
  cap.fLo = 300;
  // n means that no grid point lies below 300 Hz, in which case fLo stays at 300.
  std::size_t start = n;
  for (std::size_t i = 0; i < n; ++i)
    if (grid[i] < 300) start = i;
  if (start < n) {
    // The condition tests i before lowering it, so the walk reaches index 0 without the unsigned
    // counter wrapping.
    for (std::size_t i = start + 1; i-- > 0;) {
      // Stops at the first dip, even if the response recovers below it. With ref 80, levels of 76
      // at 80 Hz, 73 at 63 Hz and 75 at 50 Hz give fLo = 80.
      if (respQuiet[i] < ref - 6) break;
      cap.fLo = grid[i];
    }
  }

  // Narrow-band deviation over half-octave bands.
  double nbdSum = 0;
  int bands = 0;
  for (double h = 100; h < 12000; h *= std::sqrt(2.0)) {
    std::vector<double> v;
    for (std::size_t i = 0; i < n; ++i)
      if (grid[i] >= h && grid[i] < h * std::sqrt(2.0)) v.push_back(respQuiet[i]);
    // A single point has no deviation from its own mean and would pull the average down, so such a
    // band does not count.
    if (v.size() < 2) continue;
    double mean = 0;
    for (double x : v) mean += x;
    mean /= static_cast<double>(v.size());
    double dev = 0;
    for (double x : v) dev += std::fabs(x - mean);
    nbdSum += dev / static_cast<double>(v.size());
    ++bands;
  }
  cap.nbd = bands > 0 ? nbdSum / bands : 0.0;

  // Smoothness: squared correlation of the response with log frequency over 100 ... 16000 Hz.
  std::vector<double> xs, ys;
  for (std::size_t i = 0; i < n; ++i)
    if (grid[i] >= 100 && grid[i] <= 16000) {
      xs.push_back(std::log10(grid[i]));
      ys.push_back(respQuiet[i]);
    }
  if (xs.size() <= 4) {
    cap.sm = 0;
  } else {
    const double lo = *std::min_element(ys.begin(), ys.end()), hi = *std::max_element(ys.begin(), ys.end());
    // A flat response has no variance and its correlation would be 0 / 0; it is given the best
    // value instead.
    if (hi - lo <= 1e-9) {
      cap.sm = 1;
    } else {
      const double c = static_cast<double>(xs.size());
      double mx = 0, my = 0;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        mx += xs[i];
        my += ys[i];
      }
      mx /= c;
      my /= c;
      double sxy = 0, sxx = 0, syy = 0;
      for (std::size_t i = 0; i < xs.size(); ++i) {
        sxy += (xs[i] - mx) * (ys[i] - my);
        sxx += (xs[i] - mx) * (xs[i] - mx);
        syy += (ys[i] - my) * (ys[i] - my);
      }
      // Squaring drops the sign, so a straight tilt up or down in log frequency both give 1.
      cap.sm = sxx > 0 && syy > 0 ? (sxy * sxy) / (sxx * syy) : 0.0;
    }
  }

  // Reach below 20 Hz earns nothing further.
  cap.lfx = std::log10(std::max(cap.fLo, 20.0));
  // For example, nbd 0.5, fLo 100 (lfx 2) and sm 0.8 give 12.69 - 1.245 - 1.495 - 8.62 + 1.856 =
  // 3.186.
  cap.score = std::clamp(12.69 - 2.49 * cap.nbd - 2.99 * cap.nbd - 4.31 * cap.lfx + 2.32 * cap.sm, 0.0, 10.0);

  cap.compLFDB = 0;
  if (respLoud) {
    // Keeps the largest drop from quiet to loud over 60 ... 200 Hz; starting from 0, it never goes
    // negative.
    for (std::size_t i = 0; i < n && i < respLoud->size(); ++i)
      if (grid[i] >= 60 && grid[i] <= 200) cap.compLFDB = std::max(cap.compLFDB, respQuiet[i] - (*respLoud)[i]);
  }
  cap.relSensDB = relSensDB;
  cap.transport = transport;
  double sum = 0;
  int count = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (grid[i] >= 1000 && grid[i] <= 4000) {
      sum += respQuiet[i];
      ++count;
    }
  // Moves the sensitivity by how far the 1 ... 4 kHz mean lies from the reference: -2 with a mean
  // of 83 and a ref of 80 gives 1.
  if (count > 0) cap.dirSensDB = relSensDB + sum / count - ref;
  return cap;
}

// Roles are handed out in turn: SUB, then C, then the rest by score. Each step works only on
// speakers still without a role, so the order decides who is left.
std::map<std::string, std::string> suggestRoles(const std::map<std::string, DeviceCapability>& devices) {
  std::map<std::string, std::string> roles;
  if (devices.size() < 2) {
    for (const auto& [name, cap] : devices) roles[name] = "LR";
    return roles;
  }
  // Entries in key order; both orders below are stable sorts of it.
  std::vector<const std::pair<const std::string, DeviceCapability>*> entries;
  for (const auto& e : devices) entries.push_back(&e);

  const auto* deepest = entries.front();
  for (const auto* e : entries)
    if (e->second.fLo < deepest->second.fLo) deepest = e;
  // At least three speakers are required, so that two remain for L and R.
  if (deepest->second.fLo < 80 && entries.size() >= 3) roles[deepest->first] = "SUB";

  auto unassigned = [&] {
    std::vector<const std::pair<const std::string, DeviceCapability>*> rest;
    for (const auto* e : entries)
      if (!roles.count(e->first)) rest.push_back(e);
    return rest;
  };
  auto rest = unassigned();
  // A centre needs two more speakers beside it. Three devices thus become SUB, L, R when one
  // reaches below 80 Hz, and C, L, R otherwise.
  if (rest.size() > 2) {
    // The 2.5 point handicap for "bt" counts only in choosing the centre; the sort for the other
    // roles uses the plain score.
    auto penalised = [](const DeviceCapability& c) { return c.score - (c.transport == "bt" ? 2.5 : 0.0); };
    std::stable_sort(rest.begin(), rest.end(),
                     [&](const auto* a, const auto* b) { return penalised(a->second) > penalised(b->second); });
    roles[rest.front()->first] = "C";
  }
  rest = unassigned();
  std::stable_sort(rest.begin(), rest.end(),
                   [](const auto* a, const auto* b) { return a->second.score > b->second.score; });
  static const char* const kOrder[] = {"L", "R", "RL"};
  // The fourth speaker and any after it share "RR".
  for (std::size_t i = 0; i < rest.size(); ++i) roles[rest[i]->first] = i < 3 ? kOrder[i] : "RR";
  return roles;
}

}  // namespace MeasureDSP
