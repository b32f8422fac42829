/*
 * Turns the device states into front lanes, then decides from the sounding ones whether the room
 * is rendered by position. The lanes are built first because coverage, the canonical test, the
 * weights and the pair signs all read them by row index. Weights and signs are worked out whether
 * or not the decision engages, so the rows are complete either way. The memory supplies the
 * previous state for the wider exit thresholds and is rewritten last, once its old values have
 * been read.
 */
#include "render/LayoutDecision.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "model/AzimuthSource.hpp"
#include "render/LayoutDiffuse.hpp"

namespace LayoutLaw {
double tOf(double azimuthDeg) {
  return std::tan(azimuthDeg * M_PI / 180.0) / std::tan(30.0 * M_PI / 180.0);
}
double a16() { return std::atan(std::tan(30.0 * M_PI / 180.0) / 2.0) * 180.0 / M_PI; }
}  // namespace LayoutLaw

namespace {

using namespace LayoutLaw;

// The azimuth a role implies when the device has none drawn.
bool roleAzimuth(const RoleSet& roles, double& deg) {
  if (roles.contains(Role::L)) deg = -30;
  else if (roles.contains(Role::C)) deg = 0;
  else if (roles.contains(Role::R)) deg = 30;
  else if (roles.contains(Role::RL)) deg = -110;
  else if (roles.contains(Role::RR)) deg = 110;
  else return false;
  return true;
}

bool frontRoles(const RoleSet& roles) {
  return roles.empty() || roles.contains(Role::L) || roles.contains(Role::C) ||
         roles.contains(Role::R);
}

// A C lane, or a role-less lane nearer the centre than the inner directions (derived C).
bool centreRole(const RoleSet& roles, double t) {
  return roles.contains(Role::C) || (roles.empty() && std::fabs(t) <= 0.25);
}

double distanceToCanonical(double deg) {
  return std::min({std::fabs(deg), std::fabs(deg - 30.0), std::fabs(deg + 30.0)});
}

std::string laneName(const LayoutLaneRow& r) { return r.uid + "#" + std::to_string(r.index); }

}  // namespace

LayoutPlanDecision layoutDecide(const EngineState& state, const std::set<std::string>& failedOver,
                                bool additive, bool force, LayoutMemory* memory,
                                double coverFloor) {
  LayoutPlanDecision d;
  d.state = state;
  // A fresh memory counts as none, so a first decision uses the entry thresholds.
  const bool held = memory && !memory->fresh;
  LayoutRenderStatus& st = d.status;
  st.switchOn = true;
  st.additive = additive;

  // Lanes, in device order then channel order.
  for (const DeviceRenderState& dev : state.devices) {
    if (dev.channels.empty()) continue;
    LayoutRenderStatus::Device info;
    info.source = dev.azimuthDeg ? std::string(toRaw(dev.azimuthSource.value_or(AzimuthSource::drawn)))
                                 : std::string(toRaw(AzimuthSource::role));
    // A failed-over or inaudible device still gets rows, but they carry no coverage and no weight.
    const bool sounding = dev.audible && !failedOver.count(dev.uid);
    for (const ChannelRender& ch : dev.channels) {
      double deg = 0;
      // The device's azimuth holds for all its channels; without one each channel falls back to
      // its role, and a role-less channel is dropped.
      if (dev.azimuthDeg) deg = *dev.azimuthDeg;
      else if (!roleAzimuth(ch.roles, deg)) continue;
      info.azimuthDeg[ch.index] = deg;
      if (!frontRoles(ch.roles) || std::fabs(deg) > kFrontLimitDeg) continue;
      LayoutLaneRow row;
      row.uid = dev.uid;
      row.index = ch.index;
      row.azimuthDeg = deg;
      row.t = tOf(deg);
      row.sounding = sounding;
      row.tent.resize(kDirections);
      for (int k = 0; k < kDirections; ++k) {
        row.tent[size_t(k)] = std::max(0.0, 1.0 - 2.0 * std::fabs(row.t - (k - 2) / 2.0));
      }
      row.w.assign(kDirections, 0.0);
      if (centreRole(ch.roles, row.t)) {
        // Memory is keyed by device, so a lane at t = 0.07 stays centre if a lane of its device
        // was centre before, and does not become centre otherwise.
        const bool wasCentre = held && memory->centre.count(dev.uid);
        row.centre = std::fabs(row.t) < (wasCentre ? kCentreOut : kCentreIn);
      }
      d.lanes[row.uid][row.index] = int(d.rows.size());
      d.rows.push_back(std::move(row));
    }
    if (!info.azimuthDeg.empty()) st.devices[dev.uid] = std::move(info);
  }

  std::vector<int> sounding;
  for (int i = 0; i < int(d.rows.size()); ++i) {
    if (d.rows[size_t(i)].sounding) sounding.push_back(i);
  }

  // Coverage.
  st.cover.assign(kDirections, 0.0);
  for (int i : sounding) {
    const LayoutLaneRow& r = d.rows[size_t(i)];
    if (r.centre) {
      st.cover[2] += 2.0;
      continue;
    }
    for (int k = 0; k < kDirections; ++k) {
      // This tent is twice as wide as row.tent: a lane at t = 1 adds 2 to direction 1, 1 to
      // direction 0.5 and nothing to direction 0.
      st.cover[size_t(k)] += 2.0 * std::max(0.0, 1.0 - std::fabs(r.t - (k - 2) / 2.0));
    }
  }
  st.coverMin = *std::min_element(st.cover.begin(), st.cover.end());
  const bool wasOpen = held && memory->gateOpen;
  // With the default floor, a smallest coverage of 1.8 keeps an open gate open but does not open a
  // closed one.
  st.gateOpen = st.coverMin >= (wasOpen ? kGateClose : coverFloor);
  st.gateHeld = st.gateOpen && st.coverMin < coverFloor;

  // Canonical.
  double worst = 0;
  for (int i : sounding) worst = std::max(worst, distanceToCanonical(d.rows[size_t(i)].azimuthDeg));
  const bool wasCanonical = held && memory->canonical;
  // With no sounding lane worst stays 0, so the empty check is what keeps a silent room from
  // counting as canonical.
  st.canonical = !sounding.empty() && worst <= (wasCanonical ? kCanonicalOutDeg : kCanonicalInDeg);
  st.canonicalHeld = st.canonical && worst > kCanonicalInDeg;

  // Under the shared (non-additive) mixing law the role map plays: the engaged path's diffuse
  // share assumes the additive law. Force still engages.
  d.engaged = !d.rows.empty() && (force || (additive && st.gateOpen && !st.canonical));
  st.engaged = d.engaged;

  // Weights per direction.
  std::vector<int> centres, others;
  // Centre lanes stay out of the bracketing below, so they take no weight outside direction 0;
  // silent lanes join neither list and keep zero weights.
  for (int i : sounding) (d.rows[size_t(i)].centre ? centres : others).push_back(i);
  std::stable_sort(others.begin(), others.end(),
                   [&](int a, int b) { return d.rows[size_t(a)].t < d.rows[size_t(b)].t; });
  for (int k = 0; k < kDirections; ++k) {
    const double tk = (k - 2) / 2.0;
    if (k == 2 && !centres.empty()) {
      for (int i : centres) d.rows[size_t(i)].w[2] = 1.0 / double(centres.size());
      continue;
    }
    if (others.empty()) continue;
    // The nearest lane group at or left of tk, and at or right of it.
    double tA = -INFINITY, tB = INFINITY;
    for (int i : others) {
      const double t = d.rows[size_t(i)].t;
      if (t <= tk) tA = std::max(tA, t);
      if (t >= tk) tB = std::min(tB, t);
    }
    double gA = 0, gB = 0;
    if (std::isinf(tA)) gB = 1;
    else if (std::isinf(tB)) gA = 1;
    else if (tA == tB) gA = 1;
    else {
      // Lanes at t = -1 and 1 with tk = -0.5 give gA = 1.5 / 2 = 0.75 and gB = 0.25.
      gA = (tB - tk) / (tB - tA);
      gB = 1.0 - gA;
    }
    // Lanes at the same t split the gain equally. tg is copied from a row's t, so the exact
    // comparison finds at least one lane and n is not zero.
    auto share = [&](double tg, double g) {
      if (g <= 0) return;
      int n = 0;
      for (int i : others) n += d.rows[size_t(i)].t == tg;
      for (int i : others) {
        if (d.rows[size_t(i)].t == tg) d.rows[size_t(i)].w[size_t(k)] += g / n;
      }
    };
    // Covers the left lane, a lane exactly on tk and both cases outside the span; the second call
    // runs only for a true bracket.
    share(std::isinf(tA) ? tB : tA, std::isinf(tA) ? gB : gA);
    if (!std::isinf(tA) && !std::isinf(tB) && tA != tB) share(tB, gB);
  }

  // What carries each lane's centre share.
  std::vector<std::string> s0Carriers;
  for (int i : sounding) {
    if (d.rows[size_t(i)].w[2] > 0) s0Carriers.push_back(laneName(d.rows[size_t(i)]));
  }
  for (LayoutLaneRow& r : d.rows) {
    // The order matters: once silent, centre and zero-weight lanes are ruled out, a single carrier
    // can only be this lane itself.
    if (!r.sounding) r.s0 = "silent";
    else if (r.centre) r.s0 = "centre device";
    else if (r.w[2] == 0) r.s0 = "none";
    else if (s0Carriers.size() == 1) r.s0 = "own tent";
    else {
      std::string text = "phantom ";
      for (size_t j = 0; j < s0Carriers.size(); ++j) text += (j ? "+" : "") + s0Carriers[j];
      r.s0 = text;
    }
  }

  // Pair clusters: sounding lanes of different devices under the trigger angle.
  std::vector<int> byAz = sounding;
  std::stable_sort(byAz.begin(), byAz.end(), [&](int a, int b) {
    return d.rows[size_t(a)].azimuthDeg < d.rows[size_t(b)].azimuthDeg;
  });
  // Union-find over row indices. Clusters chain: devices at 0°, 8° and 16° form one cluster
  // although the outer two are 16° apart.
  std::vector<int> parent(d.rows.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](int x) {
    while (parent[size_t(x)] != x) x = parent[size_t(x)] = parent[size_t(parent[size_t(x)])];
    return x;
  };
  std::vector<bool> paired(d.rows.size(), false);
  for (size_t a = 0; a < byAz.size(); ++a) {
    for (size_t b = a + 1; b < byAz.size(); ++b) {
      const LayoutLaneRow& ra = d.rows[size_t(byAz[a])];
      const LayoutLaneRow& rb = d.rows[size_t(byAz[b])];
      if (ra.uid == rb.uid) continue;
      if (std::fabs(ra.azimuthDeg - rb.azimuthDeg) < LayoutDiffuse::kPairTriggerDeg) {
        parent[size_t(find(byAz[a]))] = find(byAz[b]);
        paired[size_t(byAz[a])] = paired[size_t(byAz[b])] = true;
      }
    }
  }
  std::map<int, int> countInCluster;
  for (int i : byAz) {
    if (!paired[size_t(i)]) continue;
    int& n = countInCluster[find(i)];
    // Walking in azimuth order with one counter per cluster gives a cluster of three the signs +,
    // -, + from left to right.
    d.rows[size_t(i)].pairG = (n % 2 == 0) ? LayoutDiffuse::kPairG : -LayoutDiffuse::kPairG;
    ++n;
  }

  if (memory) {
    memory->fresh = false;
    memory->gateOpen = st.gateOpen;
    memory->canonical = st.canonical;
    // Rebuilt from scratch, so a device that left the band or the set must meet the narrow entry
    // limit again.
    memory->centre.clear();
    for (const LayoutLaneRow& r : d.rows) {
      if (r.centre) memory->centre.insert(r.uid);
    }
  }
  return d;
}
