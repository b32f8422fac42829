// The sector instrument's lane studies: the C2 composition table, the level-pan identity, the
// D shares, the mirrored pairs, the frequency split and the agreement with the scene bus.
#include <algorithm>
#include <cmath>
#include <limits>

#include "evaluation/scene/SceneEval.hpp"
#include "platform/MathConstants.hpp"
#include "evaluation/sector/SectorEval.hpp"
#include "evaluation/corpus/SeparationCases.hpp"
#include "platform/Text.hpp"

namespace SectorEval {

namespace {

// kTan30 scales the gain difference ratio in panAngle, so a fully one-sided pan lands at 30° and
// equal gains at 0°.
constexpr double kTan30 = SceneEval::tan30;
// Counts hops and indexes run.bands and run.snaps, unlike kFrom, which is a sample position for
// the lane energies. The two skip the start of a run independently, so changing one does not move
// the other.
constexpr int kStudyHop0 = 186;                // the first hop of the band statistics
// Applied to both channels, it keeps the summed energy of two equal-power copies the same as that
// of the source alone.
constexpr float kHalfPower = 0.70710677f;
// Small but not zero: a channel scaled by it still holds a signal, which exercises other paths
// than a channel of exact zeros. Its energy is about 3.7e-33 of the full-scale side, far below the
// 1e-30 threshold in identity.
constexpr float kCorpusZero = 6.123234e-17f;   // cos 90° in single precision

// Zero energy becomes minus infinity, which levelCell and mirrorWorst both expect for a silent
// lane. The reference must be positive, so callers put a floor under it or pass an energy known to
// be present.
double dbOf(double e, double ref) { return e > 0 ? 10 * std::log10(e / ref) : -kInf; }

// The displayed angle of a level pan with gains gL, gR (negative = left).
double panAngle(double gL, double gR) {
  if (!(gL + gR > 0)) return 0;
  // With gL = 1 and gR = 0 the ratio is 1 and the result -30°. Equal gains give 0°. The sign is
  // opposite to the offset taken by panGains, where positive values favour the left.
  return -std::atan((gL - gR) * kTan30 / (gL + gR)) * 180 / kPi;
}

Signal noiseOf(size_t n, uint64_t seed) { return SceneEval::noise(int(n), seed, 0.1f); }

Signal times(const Signal& x, float g) { return scaled(x, g); }

std::string pairText(const Gain& g) { return Text::format("%+.3f (%6.1f)", g.gain, g.db); }

// Minus infinity has to be tested first, because isfinite rejects it too and a silent lane would
// then show the dash meant for undefined values.
std::string levelCell(double v) {
  if (v == -kInf) return "\u2212\u221e";
  if (!std::isfinite(v)) return "\u2014";
  return Text::format("%.1f", v);
}

}  // namespace

// Shared settings of the lane studies. Separation stays at 1 here, and c2Lanes applies other
// separations as weights afterwards. Code that reads run.bands, such as meanCD and dSplit, needs
// captureBands, and agreement also needs captureSnaps.
Opts probeOpts(bool captureBands, bool captureSnaps) {
  Opts o;
  o.sectorsOn = true;
  o.ceiling = 1;
  o.probe = true;
  o.sep = 1;
  o.captureBands = captureBands;
  o.captureSnaps = captureSnaps;
  return o;
}

// ---- C2 ----

C2 c2Lanes(const Signal& src, double pi, double s) {
  // The squared gains sum to 1 and differ by pi, which must lie in -1 to 1. For pi = 0.6 they are
  // 0.894 and 0.447.
  const double gL = std::sqrt((1 + pi) / 2), gR = std::sqrt((1 - pi) / 2);
  const Signal l = scaled(src, float(gL)), r = scaled(src, float(gR));
  // The separation s never reaches either run. It only weights the lanes mixed below, so the runs
  // depend on src and pi alone. The second run leaves probe unset, and only the present-day lanes,
  // the SC feed and the input energy are read from it.
  const Run r1 = run(l, r, probeOpts());
  Opts o2;
  o2.sectorsOn = true;
  o2.ceiling = 1;
  o2.sep = 1;
  o2.b31 = true;
  const Run r2 = run(l, r, o2);

  const double bigM = (gL + gR) / 2;
  const double kappa = 2 * gL * gR / (gL * gL + gR * gR);
  // Centre mask for the hand value of B. It falls linearly with the level difference and reaches 0
  // once one gain is three times the other. With 0.894 and 0.447 it is 1 - 2 * 0.447 / 1.342 =
  // 0.333, while kappa is 0.8.
  const double h0 = std::max(0.0, 1 - 2 * std::fabs(gL - gR) / (gL + gR));
  const double mLF = maskReplica(kappa, 1, false), mHF = maskReplica(kappa, 0, false);
  const double mLF31 = maskReplica(kappa, 1, true), mHF31 = maskReplica(kappa, 0, true);

  // Measures one output lane three ways and evaluates its hand formula for five centre masks. The
  // today mix is measured on both runs, the B mix on r1 only because it needs the sector lanes.
  // The hand argument is a function of the mask, so lanes differ only in that formula.
  auto lane = [&](const char* name, const Combo& today, const Combo& b, auto hand) {
    C2Lane c;
    c.name = name;
    c.today = comboGain(r1, today, src, kFrom);
    c.todayB31 = comboGain(r2, today, src, kFrom);
    c.b = comboGain(r1, b, src, kFrom);
    c.handB = hand(h0);
    c.handLF = hand(mLF);
    c.handHF = hand(mHF);
    c.handLF31 = hand(mLF31);
    c.handHF31 = hand(mHF31);
    return c;
  };
  // Left weights are 1 - tK and right weights 1 + tK, so the two sides of a sector add up to 2s.
  // The index k + 2 maps sectors -2 to 2 onto entries 0 to 4.
  auto sectorsL = [&](bool withCentre) {
    Combo c;
    for (int k = -2; k <= 2; ++k)
      if (withCentre || k != 0) c.push_back({sectorLane(k), s * (1 - tK[size_t(k + 2)])});
    return c;
  };
  auto sectorsR = [&](bool withCentre) {
    Combo c;
    for (int k = -2; k <= 2; ++k)
      if (withCentre || k != 0) c.push_back({sectorLaneR(k), s * (1 + tK[size_t(k + 2)])});
    return c;
  };
  auto join = [](Combo a, const Combo& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  C2 out;
  // {L,R}: today's composition keeps the centre in both sides.
  {
    // Every side mix has the same shape: the D lane and the sector lanes share weight s, and the
    // kBL or kBR lane takes 1 - s.
    Combo bL = join({{kDL, s}}, sectorsL(true));
    bL.push_back({kBL, 1 - s});
    Combo bR = join({{kDR, s}}, sectorsR(true));
    bR.push_back({kBR, 1 - s});
    // The hand function ignores the mask because what the centre takes from a side is returned to
    // that same side, so the gain stays gL for every mask. This also makes handLF equal handHF,
    // which leaves the mark blank in c2Lines.
    C2Lane cl = lane("L", {{kSL, s}, {kSC, s}, {kBL, 1 - s}}, bL, [&](double) { return gL; });
    cl.handB = (1 - s) * gL + s * gL;
    out.lr.push_back(cl);
    out.lr.push_back(lane("R", {{kSR, s}, {kSC, s}, {kBR, 1 - s}}, bR, [&](double) { return gR; }));
  }
  // {L,R,C}: the centre has its own device.
  {
    Combo bL = join({{kDL, s}}, sectorsL(false));
    bL.push_back({kBL, 1 - s});
    Combo bR = join({{kDR, s}}, sectorsR(false));
    bR.push_back({kBR, 1 - s});
    // The centre takes m * bigM from each side and its own lane gets twice that back, hence the
    // weights of 2 on the C lane. At s = 1 the three hand gains sum to gL + gR whatever m is: with
    // gains 0.894 and 0.447 and m = 0.333 they are 0.671, 0.447 and 0.224.
    out.lrc.push_back(lane("L", {{kSL, s}, {kBL, 1 - s}}, bL,
                           [&](double m) { return (1 - s) * gL + s * (gL - m * bigM); }));
    out.lrc.push_back(lane("C", {{kSC, 2 * s}, {kBC, 2 * (1 - s)}}, {{sectorLane(0), 2 * s}, {kBC, 2 * (1 - s)}},
                           [&](double m) { return (1 - s) * (gL + gR) + 2 * s * m * bigM; }));
    out.lrc.push_back(lane("R", {{kSR, s}, {kBR, 1 - s}}, bR,
                           [&](double m) { return (1 - s) * gR + s * (gR - m * bigM); }));
  }
  // Each feed is compared with the input energy of its own run, at unit weight, so these figures
  // do not change with s.
  out.voicedToday = dbOf(comboEnergy(r1, {{kSC, 1}}, kFrom), inputEnergy(r1, kFrom));
  out.voicedTodayB31 = dbOf(comboEnergy(r2, {{kSC, 1}}, kFrom), inputEnergy(r2, kFrom));
  out.voicedB = dbOf(comboEnergy(r1, {{sectorLane(0), 1}}, kFrom), inputEnergy(r1, kFrom));
  return out;
}

std::vector<std::string> c2Lines(const Signal& src, const std::string& name, const std::vector<double>& pis,
                                 const std::vector<double>& seps) {
  std::vector<std::string> lines;
  for (double pi : pis) {
    // Rounded through float because c2Lanes scales the signal with float gains; the printed angle
    // then belongs to the gains really applied.
    const double eL = double(float(std::sqrt((1 + pi) / 2))), eR = double(float(std::sqrt((1 - pi) / 2)));
    const double theta = panAngle(eL, eR);
    for (double s : seps) {
      const C2 c = c2Lanes(src, pi, s);
      auto laneLine = [&](const C2Lane& l, const char* device) {
        // Names the hand value, LF or HF, that the measured gain lies closer to, a tie going to
        // LF. It stays blank when both predictions agree and the comparison would say nothing.
        std::string mark = "  ";
        if (l.handLF != l.handHF)
          mark = std::fabs(l.today.gain - l.handLF) <= std::fabs(l.today.gain - l.handHF) ? "LF" : "HF";
        lines.push_back(Text::format(
            "%s PI %.2f \u03b8 %+5.1f\u00b0 sep %.1f %s %s  today %s [%s]  today B31 on %s  B %s  hand B %+.3f  "
            "hand today LF/HF %+.3f/%+.3f, B31 on %+.3f/%+.3f",
            Text::padLeft(name, 12).c_str(), pi, theta, s, Text::padLeft(device, 7).c_str(),
            Text::padLeft(l.name, 1).c_str(), pairText(l.today).c_str(), mark.c_str(), pairText(l.todayB31).c_str(),
            pairText(l.b).c_str(), l.handB, l.handLF, l.handHF, l.handLF31, l.handHF31));
      };
      for (const C2Lane& l : c.lr) laneLine(l, "{L,R}");
      for (const C2Lane& l : c.lrc) laneLine(l, "{L,R,C}");
      lines.push_back(Text::format(
          "%s PI %.2f sep %.1f: bus feed energy re input, before cfG and voicing: today SC %s dB (B31 on %s), B S0 %s dB",
          Text::padLeft(name, 12).c_str(), pi, s, fmtDB(c.voicedToday).c_str(), fmtDB(c.voicedTodayB31).c_str(),
          fmtDB(c.voicedB).c_str()));
    }
  }
  return lines;
}

// Gives the gain today and under B for each lane, as in "L +0.894→+0.671", with one space between
// lanes.
std::string lanesText(const std::vector<C2Lane>& lanes) {
  std::string out;
  for (const C2Lane& l : lanes) {
    if (!out.empty()) out += " ";
    out += Text::format("%s %+.3f\u2192%+.3f", l.name.c_str(), l.today.gain, l.b.gain);
  }
  return out;
}

// ---- mean c and d, identity ----

MeanCD meanCD(const Run& run) {
  // Energy-weighted means over bands and hops, so loud bands dominate: energies 3 and 1 with
  // values 1 and 0 give 0.75. Without energy, or with no hop past kStudyHop0, both results are NaN
  // rather than a misleading 0.
  double w = 0, c = 0, d = 0;
  for (size_t i = kStudyHop0; i < run.bands.size(); ++i) {
    const ExtractionBus::SectorBands& b = run.bands[i];
    for (size_t j = 0; j < b.inE.size(); ++j) {
      w += b.inE[j];
      c += b.inE[j] * double(b.c[j]);
      d += b.inE[j] * double(b.d[j]);
    }
  }
  if (!(w > 0)) return {kNaN, kNaN};
  return {c / w, d / w};
}

// Constant-power pan from an offset in degrees. At +45 the angle is 0 and only the left sounds, at
// 0 both gains are 0.707, and at -45 the left gain is the tiny float cosine of 90° rather than 0.
// Offsets beyond either end are held there.
std::pair<float, float> panGains(double o) {
  const double phi = o >= -45 ? (45 - std::min(o, 45.0)) * kPi / 180 : kPi / 2;
  return {float(std::cos(phi)), float(std::sin(phi))};
}

// Checks that the five weighted sector lanes alone, without the D lanes, rebuild a level pan. The
// gain columns compare them with the pan gains, and the error columns measure what remains after
// subtracting the kPL or kPR lane.
std::vector<IdRow> identity(const Signal& src, const std::vector<double>& offsets) {
  std::vector<IdRow> rows;
  for (double o : offsets) {
    const auto [gL, gR] = panGains(o);
    const Run rn = run(scaled(src, gL), scaled(src, gR), probeOpts(true));
    Combo dl, dr;
    for (int k = -2; k <= 2; ++k) {
      dl.push_back({sectorLane(k), 1 - tK[size_t(k + 2)]});
      dr.push_back({sectorLaneR(k), 1 + tK[size_t(k + 2)]});
    }
    const Gain lg = comboGain(rn, dl, src, kFrom), rg = comboGain(rn, dr, src, kFrom);
    IdRow row;
    row.off = o;
    row.theta = panAngle(double(gL), double(gR));
    // The absolute value drops polarity, so 0 dB means the right size only. A side with a gain of
    // 1e-6 or less gets NaN, which idRowText prints as silent, since a ratio to almost nothing has
    // no meaning.
    row.lDB = gL > 1e-6f ? 20 * std::log10(std::fabs(lg.gain) / double(gL)) : kNaN;
    row.rDB = gR > 1e-6f ? 20 * std::log10(std::fabs(rg.gain) / double(gR)) : kNaN;
    const double ePL = comboEnergy(rn, {{kPL, 1}}, kFrom), ePR = comboEnergy(rn, {{kPR, 1}}, kFrom);
    // The mix is taken by value, so adding the primary lane at weight -1 leaves dl and dr intact.
    // A practically silent side is measured against the energy of both sides instead of its own,
    // which would blow up the ratio or divide by zero.
    auto err = [&](Combo direct, int primary, double eSide) {
      direct.push_back({primary, -1});
      const double base = eSide <= 1e-30 * (ePL + ePR) ? ePL + ePR : eSide;
      return dbOf(comboEnergy(rn, direct, kFrom), base);
    };
    row.lErr = err(dl, kPL, ePL);
    row.rErr = err(dr, kPR, ePR);
    row.dPct = dFraction(rn, kFrom) * 100;
    row.c = meanCD(rn).c;
    rows.push_back(row);
  }
  return rows;
}

std::string idRowText(const IdRow& row) {
  const std::string l = std::isnan(row.lDB) ? "L silent" : Text::format("%+.3f", row.lDB);
  const std::string r = std::isnan(row.rDB) ? "R silent" : Text::format("%+.3f", row.rDB);
  return Text::format("%+.0f\u00b0 %s/%s dB", row.off, l.c_str(), r.c_str());
}

// ---- D shares ----

std::vector<DCase> dCases(double seconds) {
  const size_t n = size_t(int(seconds * 48000));
  // The same two seeds serve mirrorCases, so equal durations put both tables on the same noise.
  // Different seeds for x and y provide the uncorrelated pair.
  const Signal x = noiseOf(n, 0x5EC701), y = noiseOf(n, 0x5EC702);
  std::vector<DCase> cases;
  cases.push_back({"polarity-inverted noise (R = \u2212L)", x, times(x, -1.0f)});
  for (double ms : {0.25, 0.5, 1.0}) {
    // 48 samples per millisecond, so the three delays are 12, 24 and 48 samples.
    const int d = int(std::lround(ms * 48));
    cases.push_back({Text::format("noise, R delayed %.2f ms (%d smp)", ms, d), times(x, kHalfPower),
                     times(SepCorpus::delayed(x, d), kHalfPower)});
  }
  cases.push_back({"uncorrelated noise", x, y});
  cases.push_back({"hard-left noise (R = 0)", x, Signal(n, 0.0f)});
  cases.push_back({"hard-left + R uncorrelated at \u221220 dB", x, times(y, 0.1f)});
  cases.push_back({Text::format("hard-right, corpus law (gains %.1e / %.0f)", double(kCorpusZero), 1.0),
                   times(x, kCorpusZero), x});
  cases.push_back({"mono noise (L = R)", x, x});
  return cases;
}

// Levels of the seven lanes relative to the input energy of both channels together. The order,
// sectors -2 to 2 and then DL and DR, is relied on by kMirror in mirrorWorst and by the column
// heads in dLines. The floor keeps a silent input from dividing by zero.
Shares shares(const Run& run, int from) {
  const double eIn = std::max(comboEnergy(run, {{kPL, 1}}, from) + comboEnergy(run, {{kPR, 1}}, from), 1e-300);
  Shares s;
  for (int lane : {sectorLane(-2), sectorLane(-1), sectorLane(0), sectorLane(1), sectorLane(2), int(kDL), int(kDR)})
    s.lanes.push_back(dbOf(comboEnergy(run, {{lane, 1}}, from), eIn));
  s.dPct = dFraction(run, from) * 100;
  return s;
}

std::vector<std::string> dLines(const std::vector<DCase>& cases) {
  std::vector<std::string> lines = {"   case                                         D %    S-2    S-1     S0    S+1    S+2     DL     DR   c̄    d̄    cons L / R / R, L-frame (today R) dB"};
  for (const DCase& c : cases) {
    const Run rn = run(c.l, c.r, probeOpts(true));
    const Shares s = shares(rn, kFrom);
    std::string cells;
    for (double v : s.lanes) {
      if (!cells.empty()) cells += " ";
      cells += Text::padLeft(levelCell(v), 6);
    }
    const MeanCD m = meanCD(rn);
    const Cons k = conservation(rn, kFrom);
    lines.push_back(Text::format("   %s %6.2f %s %.2f %.2f   %s / %s / %s (%s)", Text::padRight(c.name, 42).c_str(),
                                 s.dPct, cells.c_str(), m.c, m.d, fmtDB(k.l).c_str(), fmtDB(k.r).c_str(),
                                 fmtDB(k.rRendered).c_str(), fmtDB(k.todayR).c_str()));
  }
  return lines;
}

// ---- mirrored pairs ----

std::vector<MCase> mirrorCases(double seconds, const std::optional<Signal>& speech) {
  const size_t n = size_t(int(seconds * 48000));
  const Signal x = noiseOf(n, 0x5EC701), y = noiseOf(n, 0x5EC702);
  std::vector<MCase> cases;
  // The default start skips only the opening of the signal. A case whose content changes midway
  // passes a later one.
  auto add = [&](std::string name, std::string mirror, Signal l, Signal r, int from = kFrom) {
    cases.push_back({std::move(name), std::move(mirror), std::move(l), std::move(r), from});
  };
  for (double ms : {0.25, 0.5, 1.0})
    add(Text::format("noise, R delayed %.2f ms", ms), "L delayed", times(x, kHalfPower),
        times(SepCorpus::delayed(x, std::lround(ms * 48)), kHalfPower));
  add("uncorrelated noise", "L, R swapped", x, y);
  add("hard-left noise (R = 0)", "hard-right (L = 0)", x, Signal(n, 0.0f));
  add("hard-left + R uncorrelated at \u221220 dB", "hard-right + L uncorr. \u221220 dB", x, times(y, 0.1f));
  add(Text::format("hard-left, gains %.0f / %.1e (mirror of the corpus law's \u221245\u00b0)", 1.0, double(kCorpusZero)),
      "hard-right, corpus law \u221245\u00b0", x, times(x, kCorpusZero));
  add("L = X, R = \u22120.2X", "R = X, L = \u22120.2X", x, times(x, -0.2f));
  const Signal x24 = SepCorpus::delayed(x, 24);
  for (double p : {0.5, 0.75})
    add(Text::format("level+delay pan PI +%.2f, R delayed 0.50 ms", p), Text::format("PI \u2212%.2f, L delayed", p),
        times(x, float(std::sqrt((1 + p) / 2))), times(x24, float(std::sqrt((1 - p) / 2))));
  {
    // The switch point is 40% of the length, rounded down to a multiple of 256: 1000 samples give
    // 400, then 256. Measurement starts kFrom after it, so the lanes show the hard-left part
    // following a delayed passage, not the passage itself.
    const size_t e = size_t(int(0.4 * double(n)) / 256 * 256);
    Signal l(n), r(n);
    for (size_t i = 0; i < n; ++i) {
      l[i] = i < e ? kHalfPower * x[i] : x[i];
      r[i] = i < e ? kHalfPower * x24[i] : kCorpusZero * x[i];
    }
    add(Text::format("hard-left (gains 1 / 6.1e-17) after %.1f s of R delayed 0.5 ms", double(e) / 48000),
        "hard-right after L delayed", std::move(l), std::move(r), int(e) + kFrom);
  }
  if (speech)
    for (double ms : {0.25, 0.5, 1.0})
      add(Text::format("speech proxy, R delayed %.2f ms", ms), "L delayed", times(*speech, kHalfPower),
          times(SepCorpus::delayed(*speech, std::lround(ms * 48)), kHalfPower));
  return cases;
}

double mirrorWorst(const std::vector<double>& a, const std::vector<double>& b) {
  // Index of the mirrored lane in the order built by shares: sectors -2 and 2 swap, as do -1 and
  // 1, and DL with DR. Entry b[6] can be read, so b needs all seven lanes.
  static constexpr int kMirror[7] = {4, 3, 2, 1, 0, 6, 5};
  double worst = 0;
  for (size_t i = 0; i < 7 && i < a.size(); ++i) {
    const double x = a[i], y = b[size_t(kMirror[i])];
    // Two lanes at or below -100 dB count as matching, which also avoids subtracting two minus
    // infinities. If just one side is silent and the other is above -100 dB, the difference
    // becomes infinite and stands out.
    if (x <= -100 && y <= -100) continue;
    const double diff = std::isfinite(x) && std::isfinite(y) ? std::fabs(x - y) : kInf;
    worst = std::max(worst, diff);
  }
  return worst;
}

// The mirror comes from swapping the channels of the same case, so c.mirror is just a label. Both
// runs are measured from c.from. The dA and dB values are fractions, which mirrorLines turns into
// percent.
MPair mirrorPair(const MCase& c, const Opts& opts) {
  const Run a = run(c.l, c.r, opts), b = run(c.r, c.l, opts);
  MPair m;
  m.name = c.name;
  m.mirror = c.mirror;
  m.dA = dFraction(a, c.from);
  m.dB = dFraction(b, c.from);
  m.consA = conservation(a, c.from);
  m.consB = conservation(b, c.from);
  m.nonFinite = nonFinite(a) + nonFinite(b);
  m.lanesA = shares(a, c.from).lanes;
  m.lanesB = shares(b, c.from).lanes;
  m.worstDB = mirrorWorst(m.lanesA, m.lanesB);
  return m;
}

std::vector<std::string> mirrorLines(const std::vector<MCase>& cases) {
  std::vector<std::string> lines = {"   case                                                        D %  | mirror                              D %   max |ΔdB| (lanes > −100)   cons L/R worst (both)   non-finite"};
  for (const MCase& c : cases) {
    const MPair m = mirrorPair(c, probeOpts());
    const std::string worst = std::isfinite(m.worstDB) ? Text::format("%.2f", m.worstDB) : "inf";
    lines.push_back(Text::format("   %s %7.2f | %s %7.2f   %s   %s / %s   %lld", Text::padRight(m.name, 58).c_str(),
                                 m.dA * 100, Text::padRight(m.mirror, 34).c_str(), m.dB * 100,
                                 Text::padLeft(worst, 10).c_str(), fmtDB(std::max(m.consA.l, m.consB.l)).c_str(),
                                 fmtDB(std::max(m.consA.r, m.consB.r)).c_str(), (long long)m.nonFinite));
  }
  return lines;
}

// Swaps the two pan gains on one source and compares sector k of one run with sector -k of the
// other. Differences are relative to the larger energy, so 4 against 3 gives 0.25, and two silent
// lanes give 0.
std::vector<MLevel> mirrorLevel(const Signal& src, const std::vector<double>& offsets) {
  std::vector<MLevel> out;
  for (double o : offsets) {
    const auto [gL, gR] = panGains(o);
    const Run a = run(scaled(src, gL), scaled(src, gR), probeOpts());
    const Run b = run(scaled(src, gR), scaled(src, gL), probeOpts());
    MLevel m;
    m.off = o;
    for (int k = -2; k <= 2; ++k) {
      const double eA = comboEnergy(a, {{sectorLane(k), 1}}, kFrom);
      const double eB = comboEnergy(b, {{sectorLane(-k), 1}}, kFrom);
      const double top = std::max(eA, eB);
      const double rel = top > 0 ? std::fabs(eA - eB) / top : 0.0;
      // A NaN would fail the greater-than test and vanish, so it is checked separately and stored
      // as infinity, which no finite value can later replace.
      if (rel > m.rel || std::isnan(rel)) {
        m.rel = std::isnan(rel) ? kInf : rel;
        m.worstK = k;
      }
    }
    m.dA = dFraction(a, kFrom);
    m.dB = dFraction(b, kFrom);
    m.nonFinite = nonFinite(a) + nonFinite(b);
    out.push_back(m);
  }
  return out;
}

// ---- frequency split ----

DSplit dSplit(const Run& run) {
  DSplit s;
  if (run.bands.size() < size_t(kStudyHop0) + 1) return s;
  const ExtractionBus::SectorBands& last = run.bands.back();
  const int sB = last.sceneBands, nB = int(last.lo.size());
  // Bin limits come from the last hop and hi is exclusive, which is why the printed ranges
  // subtract 1. The indexing needs at least two scene bands and at least one band above them.
  s.lo = {0, last.lo[size_t(sB - 1)], last.lo[size_t(sB)]};
  s.hi = {last.hi[size_t(sB - 2)], last.hi[size_t(sB - 1)], last.hi[size_t(nB - 1)]};
  const int first[3] = {0, sB - 1, sB}, end[3] = {sB - 1, sB, nB};
  double in[3] = {}, d[3] = {}, c[3] = {}, dw[3] = {}, total = 0;
  for (size_t i = kStudyHop0; i < run.bands.size(); ++i) {
    const ExtractionBus::SectorBands& b = run.bands[i];
    for (int r = 0; r < 3; ++r)
      for (int j = first[r]; j < end[r] && j < int(b.inE.size()); ++j) {
        in[r] += b.inE[size_t(j)];
        d[r] += b.dE[size_t(j)];
        c[r] += b.inE[size_t(j)] * double(b.c[size_t(j)]);
        dw[r] += b.inE[size_t(j)] * double(b.d[size_t(j)]);
        total += b.inE[size_t(j)];
      }
  }
  for (int r = 0; r < 3; ++r) {
    // inShare and dShare divide by the total of all regions, dOwn by the region's own input. With
    // a total of 10 and a region holding 2, of which 1 is D, dShare is 0.1 and dOwn 0.5.
    s.inShare.push_back(total > 0 ? in[r] / total : kNaN);
    s.dShare.push_back(total > 0 ? d[r] / total : kNaN);
    s.dOwn.push_back(in[r] > 0 ? d[r] / in[r] : kNaN);
    s.c.push_back(in[r] > 0 ? c[r] / in[r] : kNaN);
    s.d.push_back(in[r] > 0 ? dw[r] / in[r] : kNaN);
  }
  s.dTime = dFraction(run, kFrom);
  // Builds the right remainder as it would be if the sectors beside the centre fed R from
  // sectorLane instead of sectorLaneR: DR plus the weighted difference of the two. Sector 0 is
  // left out of the swap.
  Combo rOld = {{kDR, 1}};
  for (int k : {-2, -1, 1, 2}) {
    const double w = 1 + tK[size_t(k + 2)];
    rOld.push_back({sectorLaneR(k), w});
    rOld.push_back({sectorLane(k), -w});
  }
  s.dLFrame = (comboEnergy(run, {{kDL, 1}}, kFrom) + comboEnergy(run, rOld, kFrom)) /
              std::max(comboEnergy(run, {{kPL, 1}}, kFrom) + comboEnergy(run, {{kPR, 1}}, kFrom), 1e-300);
  return s;
}

std::vector<std::string> splitLines(const std::vector<DCase>& cases) {
  auto tri = [](const std::vector<double>& v, const char* fmt) {
    std::string out;
    for (double x : v) {
      if (!out.empty()) out += "/";
      out += Text::format(fmt, x);
    }
    return out;
  };
  std::vector<std::string> lines;
  bool headed = false;
  for (const DCase& c : cases) {
    const DSplit s = dSplit(run(c.l, c.r, probeOpts(true)));
    if (s.lo.empty()) {
      lines.push_back("   " + c.name + ": no bands");
      continue;
    }
    // The region line needs bin limits, so it waits for the first case that has bands and is
    // printed once. Its scene band numbers are fixed text and match a layout of 38 scene bands
    // only.
    if (!headed) {
      headed = true;
      lines.push_back(Text::format(
          "   regions: A = bins %d\u2013%d (scene bands 0\u201336 and the bins below), B = bins %d\u2013%d (scene band 37), "
          "T = bins %d\u2013%d (the sectors' top bands, to Nyquist)",
          s.lo[0], s.hi[0] - 1, s.lo[1], s.hi[1] - 1, s.lo[2], s.hi[2] - 1));
      lines.push_back("   case                                     D % (lanes)   in % A/B/T         D % of total A/B/T     D % of own A/B/T        c̄ A/B/T          d̄ A/B/T        D % with L-frame k≠0 on R");
    }
    std::vector<double> inP, dP, ownP;
    for (int r = 0; r < 3; ++r) {
      inP.push_back(s.inShare[size_t(r)] * 100);
      dP.push_back(s.dShare[size_t(r)] * 100);
      ownP.push_back(s.dOwn[size_t(r)] * 100);
    }
    lines.push_back(Text::format("   %s %8.2f   %s   %s   %s   %s   %s   %8.2f", Text::padRight(c.name, 40).c_str(),
                                 s.dTime * 100, tri(inP, "%.1f").c_str(), tri(dP, "%.2f").c_str(),
                                 tri(ownP, "%.1f").c_str(), tri(s.c, "%.2f").c_str(), tri(s.d, "%.2f").c_str(),
                                 s.dLFrame * 100));
  }
  return lines;
}

// ---- agreement with the scene bus ----

Agree agreement(const std::string& name, const Signal& l, const Signal& r) {
  const Run rn = run(l, r, probeOpts(true, true));
  Agree a;
  a.name = name;
  double w = 0, sumD = 0, sumDiff = 0, sumGate = 0, sumC = 0;
  std::vector<double> wb, db, fb;
  int bandCount = -1;
  for (size_t i = kStudyHop0; i < rn.bands.size() && i < rn.snaps.size(); ++i) {
    if (!rn.snaps[i]) continue;
    const SceneSnapshot& snap = *rn.snaps[i];
    const ExtractionBus::SectorBands& b = rn.bands[i];
    if (bandCount < 0) {
      // Fixed at the first usable hop. The smaller count keeps both the sector bands and the
      // snapshot arrays within bounds.
      bandCount = std::min(b.sceneBands, int(SceneSnapshot::bandCount));
      wb.assign(size_t(bandCount), 0);
      db.assign(size_t(bandCount), 0);
      fb.assign(size_t(bandCount), 0);
    }
    for (int j = 0; j < bandCount && j < int(b.inE.size()); ++j) {
      const double bw = b.inE[size_t(j)];
      w += bw;
      // dE is already an energy and is summed as it is, while the snapshot values are ratios and
      // must be weighted by band energy before dividing by w.
      sumD += b.dE[size_t(j)];
      sumDiff += bw * double(snap.diffuse[size_t(j)]);
      sumGate += bw * double(snap.diffuseGated[size_t(j)]);
      sumC += bw * double(b.c[size_t(j)]);
      wb[size_t(j)] += bw;
      db[size_t(j)] += b.dE[size_t(j)];
      fb[size_t(j)] += bw * double(snap.diffuse[size_t(j)]);
    }
  }
  const bool any = w > 0;
  a.dFrac = any ? sumD / w : kNaN;
  a.diffuse = any ? sumDiff / w : kNaN;
  a.gated = any ? sumGate / w : kNaN;
  a.c = any ? sumC / w : kNaN;
  std::vector<double> dShare, diffuse;
  // Each band is averaged over time first and then enters the correlation with equal weight,
  // however loud it is. Bands without energy are dropped to avoid 0/0, so a.bands can be smaller
  // than bandCount.
  for (size_t j = 0; j < wb.size(); ++j)
    if (wb[j] > 0) {
      dShare.push_back(db[j] / wb[j]);
      diffuse.push_back(fb[j] / wb[j]);
    }
  a.bandCorr = SceneEval::pearson(dShare, diffuse);
  a.bands = int(dShare.size());
  return a;
}

}  // namespace SectorEval

namespace SectorEval {

void foldResidual(double& worst, double residual) {
  // std::max(worst, NaN) would return worst and hide the bad value, so NaN becomes infinity, which
  // then survives later calls.
  worst = std::isnan(residual) ? std::numeric_limits<double>::infinity() : std::max(worst, residual);
}

// An empty string means the check passed. Exactly -60 dB still passes and -59.9 fails; a NaN fails
// too, because its comparison with the limit is false.
std::string conservationFailure(double worstL, double worstR) {
  if (worstL <= -60 && worstR <= -60) return {};
  return Text::format("conservation worst L %.1f / R %.1f dB > \u221260", worstL, worstR);
}

}  // namespace SectorEval
