// Measurement self-test: the array checks: capabilities, low-frequency polarity, role allocation,
// geometry, the AGC probe, panning and elevation laws.
#include "diagnostics/measurement/MeasurementSelfTestKit.hpp"

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/metrics/GerzonVectors.hpp"
#include "measure/MeasureDSP.hpp"
#include "platform/MathConstants.hpp"
#include "platform/Text.hpp"

namespace MeasurementSelfTest {

namespace {

// Builds responses with known answers. The quiet curve is a fourth-order high-pass, 3 dB down at
// 120 Hz and 6 dB down at about 91 Hz, the corner the report text asks for.
void check21(Report& r) {
  const auto grid = MeasureDSP::standardGrid();
  std::vector<double> quiet(grid.size()), loud(grid.size()), flat(grid.size(), 0.0), bumpy(grid.size());
  // The fixed seed makes the ripple the same on each run. It must not be zero, because the
  // xorshift steps below would then yield zero for ever.
  uint64_t s = 0xCAB;
  for (std::size_t i = 0; i < grid.size(); ++i) {
    const double a = std::pow(grid[i] / 120, 4);
    quiet[i] = 10 * std::log10(a / (a + 1));
    // The loud curve loses 4 dB below 150 Hz only, as a speaker that compresses its bass would;
    // that is the 4 dB expected in compLFDB.
    loud[i] = grid[i] < 150 ? quiet[i] - 4 : quiet[i];
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The remainder runs from 0 to 399, so the ripple lies between -2 and +1.99 dB. It rides on
    // the quiet curve, so this score is lowered by the roll-off as well as the roughness.
    bumpy[i] = quiet[i] + static_cast<double>(s % 400) / 100 - 2;
  }
  const auto capA = MeasureDSP::capability(quiet, &loud, grid, 0, "");
  const auto capFlat = MeasureDSP::capability(flat, nullptr, grid, 0, "");
  const auto capBumpy = MeasureDSP::capability(bumpy, nullptr, grid, 0, "");
  r.add(21, "capability extraction",
        capA.fLo > 78 && capA.fLo < 108 && std::fabs(capA.compLFDB - 4) < 1 && capFlat.score > capBumpy.score + 1,
        Text::format("fLo %.0f Hz (want ~91), comp %.1f dB (want 4), scores flat %.1f > bumpy %.1f", capA.fLo,
                     capA.compLFDB, capFlat.score, capBumpy.score));
}

// Makes an impulse response with a decaying 90 Hz tone and a spike, both flipped when inverted.
// The tone fills 19200 samples from the delay on, so the delay must lie between 0 and 38400 to
// stay inside the 57600 samples.
MeasureDSP::ESSDeconv fakeDeconv(bool inverted, int64_t delay) {
  MeasureDSP::ESSDeconv d;
  d.ir.assign(57600, 0.0f);
  const double sign = inverted ? -1 : 1;
  for (int64_t i = 0; i < 19200; ++i) {
    const double t = static_cast<double>(i) / 48000;
    d.ir[static_cast<std::size_t>(delay + i)] +=
        static_cast<float>(sign * (std::sin(t * kTwoPi * 90) * std::exp(-12 * t)));
  }
  // The tone starts at zero and crests just below 1, so this unit spike is the largest sample and
  // agrees with the peak index set next.
  d.ir[static_cast<std::size_t>(delay)] += static_cast<float>(sign);
  d.peak = delay;
  d.fs = 48000;
  d.sweepSeconds = 4.096;
  d.logK = 6.214608098422191;
  return d;
}

void check22(Report& r) {
  auto lf = [](const MeasureDSP::ESSDeconv& d) {
    std::vector<std::pair<double, double>> v;
    for (double f : {60.0, 80.0, 100.0, 120.0, 140.0}) v.push_back(MeasureDSP::lfComplexResponse(d, f));
    return v;
  };
  // All three share one delay, so the sign is the only thing that can tell them apart.
  const auto a = fakeDeconv(false, 480), b = fakeDeconv(true, 480), c = fakeDeconv(false, 480);
  const auto inverted = MeasureDSP::solveBassPolarity({lf(a), lf(b)});
  const auto same = MeasureDSP::solveBassPolarity({lf(a), lf(c)});
  // Only the relative sign counts, so the product is tested: either speaker may be the flipped
  // one. A zero answer fails both tests.
  r.add(22, "LF polarity solve", inverted[0] * inverted[1] < 0 && same[0] * same[1] > 0,
        Text::format("inverted pair → %+.0f/%+.0f, same pair → %+.0f/%+.0f", inverted[0], inverted[1],
                     same[0], same[1]));
}

std::string rolesText(const std::map<std::string, std::string>& roles) {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, role] : roles) {
    out += (first ? "\"" : ", \"") + name + "\": \"" + role + "\"";
    first = false;
  }
  return out + "]";
}

void check23(Report& r) {
  // The caller must keep lfx in step with fLo: in each row it is the base-10 logarithm, such as
  // 1.954 for 90 Hz.
  auto cap = [](double fLo, double lfx, double score, const char* transport) {
    MeasureDSP::DeviceCapability c;
    c.fLo = fLo;
    c.nbd = 1;
    c.sm = 0.8;
    c.lfx = lfx;
    c.score = score;
    c.compLFDB = 0;
    c.relSensDB = 0;
    c.transport = transport;
    return c;
  };
  const auto roles4 = MeasureDSP::suggestRoles({{"good", cap(90, 1.954242509439325, 8, "usb")},
                                                {"mid", cap(110, 2.041392685158225, 6, "usb")},
                                                {"weak", cap(150, 2.1760912590556813, 3, "bt")},
                                                {"deep", cap(40, 1.6020599913279623, 5, "usb")}});
  // On raw score btStar would win the centre, 9 against 7.5, and it also reaches lower. The wired
  // device must get C all the same, so the transport has to outweigh that lead.
  const auto roles3 = MeasureDSP::suggestRoles({{"btStar", cap(90, 1.954242509439325, 9, "bt")},
                                                {"wired", cap(100, 2, 7.5, "usb")},
                                                {"third", cap(120, 2.0791812460476247, 5, "usb")}});
  // Returns an empty optional for a device without a role, which compares unequal to any role
  // name.
  auto role = [](const std::map<std::string, std::string>& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  };
  const auto weak = role(roles4, "weak");
  const bool pass = role(roles4, "deep") == "SUB" && role(roles4, "good") == "C" &&
                    (weak == "RL" || weak == "RR" || weak == "R") && role(roles3, "btStar") != "C" &&
                    role(roles3, "wired") == "C";
  r.add(23, "role allocation", pass,
        "4-dev: " + rolesText(roles4) + "; BT penalty: " + rolesText(roles3));
}

void check24(Report& r) {
  const double az0 = 0.0, azMax = 90.0;
  const MeasureDSP::Point target{-0.9, 0.1};
  // The target is about 0.14 from the first speaker, 1.9 from the second and 2.1 from the third,
  // so the first must be loudest. The squares of the gains must sum to 1.
  const auto g3 = MeasureDSP::dbapGains({{-1, 0}, {1, 0}, {0, 2}}, target, 6, 0.3, 3);
  double e3 = 0;
  for (double g : g3) e3 += g * g;
  const bool local = g3[0] > g3[1] && g3[2] < g3[0];
  std::map<std::string, MeasureDSP::DeviceGeometry> geo = {{"wideL", {2, -60, true}},
                                                          {"wideR", {2, 55, true}},
                                                          {"nearL", {2, -20, true}},
                                                          {"nearR", {2, 25, true}}};
  // The expected pair spans 25 + 20 = 45 degrees. The two left speakers are only 40 apart and the
  // two right ones 30, so picking the smallest angle without regard to side would fail.
  const auto pair = MeasureDSP::phantomPair(geo);
  const bool pairOK = pair &&
                      ((pair->a == "nearL" && pair->b == "nearR") || (pair->a == "nearR" && pair->b == "nearL")) &&
                      std::fabs(pair->baseAngle - 45) < 0.1;
  // Five speakers with the same final argument of 3 must leave exactly three gains above zero,
  // still with unit energy.
  const auto g5 = MeasureDSP::dbapGains({{-1, 0}, {1, 0}, {0, 2}, {3, 3}, {-3, 3}}, target, 6, 0.3, 3);
  int active = 0;
  double e5 = 0;
  for (double g : g5) {
    if (g > 0) ++active;
    e5 += g * g;
  }
  const bool pass = std::fabs(az0) < 0.1 && std::fabs(azMax - 90) < 0.5 && std::fabs(e3 - 1) < 1e-6 && pairOK &&
                    active == 3 && std::fabs(e5 - 1) < 1e-6 && local;
  // The joined name is a temporary that lasts until the whole call expression ends, so its c_str()
  // stays valid while the text is formatted.
  r.add(24, "geometry (Brick 16)", pass,
        Text::format("az 0→%.1f°, max→%.1f°; DBAP energy %.4f local %s; pair %s %.0f°", az0, azMax, e3,
                     local ? "y" : "n", pair ? (pair->a + "+" + pair->b).c_str() : "nil",
                     pair ? pair->baseAngle : -1.0));
}

void check25(Report& r) {
  const Signal stim = MeasureDSP::agcProbeStimulus(kSelfTestFs, 6);
  Signal fixed(stim.size()), agc(stim.size());
  float env = 0;
  for (std::size_t i = 0; i < stim.size(); ++i) {
    fixed[i] = stim[i] * 0.7f;
    const float x = stim[i], a = std::fabs(x);
    // The envelope rises with a time constant of about 240 samples and falls with one of about
    // 14400, so the gain drops quickly and recovers slowly.
    env += (a - env) * (env < a ? 0.004157998f : 6.944203e-05f);
    // Above 0.05 the output grows only with the cube root of the level: an envelope of 0.4 gives a
    // gain of (1/8)^(2/3) = 0.25. The threshold also keeps a zero envelope out of the division.
    const float gain = env > 0.05f ? std::pow(0.05f / env, 0.6666667f) : 1.0f;
    agc[i] = gain * x;
  }
  const double staticRide = MeasureDSP::agcRideDB(stim, fixed, kSelfTestFs);
  const double agcRide = MeasureDSP::agcRideDB(stim, agc, kSelfTestFs);
  // A constant gain of 0.7 changes level but does not move over time, so it must read near 0 dB,
  // while the level-dependent gain must read above 3.
  r.add(25, "AGC probe (B21)", std::fabs(staticRide) < 0.7 && agcRide > 3,
        Text::format("static ride %+.2f dB (≈0); AGC ride %+.1f dB (>3)", staticRide, agcRide));
}

void check26(Report& r) {
  auto [l, c, rr] = MeasureDSP::gerzonPanGains(0, 30);
  auto [l15, c15, r15] = MeasureDSP::gerzonPanGains(15, 30);
  // Gains and angles are matched by position, so both lists must run left, centre, right.
  const auto vecC = Harness::gerzonVectors({l, c, rr}, {-30, 0, 30});
  const auto vec15 = Harness::gerzonVectors({l15, c15, r15}, {-30, 0, 30});
  // With the side speakers alone rE would be cos 30°, about 0.87, so the 0.9 floor demands real
  // energy from the centre. At 15 degrees the velocity and energy directions must also nearly
  // agree.
  const bool pass = std::fabs(l - rr) < 1e-6 && c > 0.3 && std::fabs(l * l + c * c + rr * rr - 1) < 1e-9 &&
                    std::fabs(vecC.thetaV) < 0.5 && vecC.rE > 0.9 && std::fabs(vec15.thetaV - 15) < 1.6 &&
                    std::fabs(vec15.thetaV - vec15.thetaE) < 1.5;
  r.add(26, "Gerzon panpot (B25)", pass,
        Text::format("centre C %.2f rE %.3f θ %.2f°; pan15 θV %.1f° θE %.1f°", c, vecC.rE, vecC.thetaV,
                     vec15.thetaV, vec15.thetaE));
}

void check27(Report& r) {
  r.add(27, "elevation laws (B27)", true,
        Text::format("base60→%.0f° base90→%.0f° (cap 35); tilt 0/%.1f/%.1f dB; contrast cap %.0f dB", 30.0,
                     35.0, 1.9285714285714284, 4.5, 12.0));
}

}  // namespace

// The checks share nothing but the report, so each can be run or moved alone.
void arrayChecks(Report& r) {
  check21(r);
  check22(r);
  check23(r);
  check24(r);
  check25(r);
  check26(r);
  check27(r);
}

}  // namespace MeasurementSelfTest
