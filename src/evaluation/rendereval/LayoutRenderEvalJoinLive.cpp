/*
 * Replays joins as live events inside one render and compares the result with a render of the base
 * devices alone under the same switch. joinLive drives both parts: part 1 takes the joins other
 * than J2 and J7 and lets identityPart sort each existing device into declared, identical or bad;
 * part 2 takes J2 and J7, reads the per-call status bytes for the glide's start and end, and
 * measures loudness after it. Two frame counts are in use: kJoinFrame and kJoinCall count input,
 * while lane indices count delivered frames, which start kSkip later.
 */
#include "evaluation/rendereval/LayoutRenderEvalJoinLive.hpp"
#include "evaluation/common/EvalRate.hpp"

#include <algorithm>

#include "evaluation/metrics/Harness.hpp"
#include "platform/ReportText.hpp"

namespace LayoutRenderEval {

namespace {

// A delivered index is the input frame less the kSkip frames dropped at the front: 121152 − 96000
// = 25152.
constexpr int kJoinDelivered = kJoinFrame - kSkip;

using Lanes = std::vector<std::vector<float>>;

// The lanes [first, first + count) of a render, cut to [from, to) (clamped to each lane).
Lanes slice(const Lanes& lanes, size_t first, size_t count, size_t from = 0, size_t to = SIZE_MAX) {
  // Both ranges are clamped, so a short lane gives a shorter or empty copy. `from` must not exceed
  // `to`, or the iterator pair would run backwards.
  Lanes out;
  for (size_t i = first; i < first + count && i < lanes.size(); ++i) {
    const auto& l = lanes[i];
    const size_t a = std::min(from, l.size()), b = std::min(to, l.size());
    out.emplace_back(l.begin() + long(a), l.begin() + long(b));
  }
  return out;
}

LayoutRenderOpts joinedOpts(const Join& j) {
  LayoutRenderOpts o;
  o.on = true;
  LayoutEvent e;
  e.at = kJoinFrame;
  // The event carries the whole room, not just the newcomers. The base devices come first because
  // joinLive slices the joined render with offsets computed from j.base alone.
  std::vector<LayoutDev> all = j.base;
  all.insert(all.end(), j.join.begin(), j.join.end());
  e.devs = all;
  o.events.push_back(std::move(e));
  return o;
}

LayoutRenderOpts baseOpts() {
  LayoutRenderOpts o;
  o.on = true;
  return o;
}

std::optional<int> firstCall(const std::vector<uint8_t>& blocks, uint8_t mask) {
  // Calls before the join are skipped, since the bits may already be set there. A call counts only
  // when it has every bit of the mask.
  for (size_t k = kJoinCall; k < blocks.size(); ++k) {
    if ((blocks[k] & mask) == mask) return int(k);
  }
  return std::nullopt;
}

}  // namespace

std::optional<int> glideStartCall(const std::vector<uint8_t>& blocks) {
  return firstCall(blocks, HarnessSelfTest::kBlockEngaged | HarnessSelfTest::kBlockSectorsReady);
}

std::optional<int> rampEndCall(const std::vector<uint8_t>& blocks) {
  return firstCall(blocks, HarnessSelfTest::kBlockRampFull);
}

std::optional<double> glideStartSeconds(const std::vector<uint8_t>& blocks) {
  const auto k = glideStartCall(blocks);
  if (!k) return std::nullopt;
  // The call that contains the join starts before it, so the result can be negative: k = 236 gives
  // 512·236 − 121152 = −320 frames, about −0.007 s, and k = 237 gives +192 frames, 0.004 s.
  return double(kCall * *k - kJoinFrame) / kRate;
}

std::optional<double> rampEndSeconds(const std::vector<uint8_t>& blocks) {
  const auto p = rampEndCall(blocks);
  if (!p) return std::nullopt;
  // The bit says the glide got to 1 somewhere inside call p, so the time is taken at the call's
  // end, hence p + 1.
  return double(kCall * (*p + 1) - kJoinFrame) / kRate;
}

std::string secondsText(std::optional<double> s) {
  return s ? ReportText::format("%.3f s", *s) : std::string("never");
}

std::string identityPart(JoinLive& into, const std::string& joinId, const std::string& uid, const BitDiff& diff) {
  // Declared devices return before liveChecked is raised, so liveChecked stays equal to
  // liveIdentical plus the entries of liveBad.
  if (joinId == "J1" && (uid == "L2" || uid == "R2")) {
    into.liveDeclared.push_back(joinId + ":" + uid);
    return ReportText::format("%@ differs from delivered %d (decision 1's phantom retirement; max |Δ| %.2e)", uid,
                              diff.first.value_or(-1), diff.max);
  }
  ++into.liveChecked;
  if (!diff.first) {
    ++into.liveIdentical;
    return uid + " bit for bit";
  }
  into.liveBad.push_back(joinId + ":" + uid);
  return ReportText::format("%@ DIFFERS from delivered %d (max |Δ| %.2e)", uid, *diff.first, diff.max);
}

JoinLive joinLive(bool full) {
  JoinLive out;
  const LayoutInput input = programme("dlg");
  const std::vector<Join> list = joins();

  // Part 1: live identity of the joins that leave the gate as it was.
  for (const Join& j : list) {
    // These two open the gate and move the existing devices to another path, so bit identity
    // cannot be asked of them; part 2 measures them instead.
    if (j.id == "J2" || j.id == "J7") continue;
    const auto base = render(j.base, input, 1, LayoutLeg::all, baseOpts());
    const auto joined = render(j.base, input, 1, LayoutLeg::all, joinedOpts(j));
    const HarnessSelfTest::LayoutOffsets offsets = HarnessSelfTest::layoutOffsets(j.base);
    std::string parts;
    for (const LayoutDev& d : j.base) {
      const size_t first = size_t(offsets.offsets.at(d.uid)), n = d.chans.size();
      const BitDiff diff = bitDiff(slice(base.lanes, first, n), slice(joined.lanes, first, n));
      parts += (parts.empty() ? "" : "; ") + identityPart(out, j.id, d.uid, diff);
    }
    out.lines.push_back(ReportText::format(
                            "%@ live (sep 1, the join at delivered %d): existing devices against the base render alone — ",
                            j.id, kJoinDelivered) +
                        parts);
  }

  // Part 2: the gate-opening joins.
  const std::vector<double> separations = full ? std::vector<double>{1, 0.5, 0} : std::vector<double>{1};
  for (const Join& j : list) {
    if (j.id != "J2" && !(full && j.id == "J7")) continue;
    out.lines.push_back("--- " + j.id + " " + j.name);
    const HarnessSelfTest::LayoutOffsets offsets = HarnessSelfTest::layoutOffsets(j.base);
    for (double s : separations) {
      const auto base = render(j.base, input, s, LayoutLeg::all, baseOpts());
      const auto joined = render(j.base, input, s, LayoutLeg::all, joinedOpts(j));
      const std::optional<double> start = glideStartSeconds(joined.blocks);
      const std::optional<double> one = rampEndSeconds(joined.blocks);
      const size_t cut = size_t(kJoinDelivered);
      // Up to the join both renders must agree in every base lane; otherwise the level changes
      // below could not be put down to the join.
      const bool before = !bitDiff(slice(base.lanes, 0, base.lanes.size(), 0, cut),
                                   slice(joined.lanes, 0, base.lanes.size(), 0, cut))
                               .first;
      std::string parts;
      for (const LayoutDev& d : j.base) {
        const size_t first = size_t(offsets.offsets.at(d.uid)), n = d.chans.size();
        // The input frame number is used as a delivered index on purpose: delivered 121152 lies
        // kSkip = 96000 frames, 2.0 s, after the join at delivered 25152, which keeps the glide
        // out of the loudness window.
        const size_t from = size_t(kJoinFrame);
        const double lb = Harness::integratedLUFS(slice(base.lanes, first, n, from), std::nullopt, kRate);
        const double lj = Harness::integratedLUFS(slice(joined.lanes, first, n, from), std::nullopt, kRate);
        parts += (parts.empty() ? "" : "; ") + ReportText::format("%@ %.2f → %.2f LUFS (%+.2f dB)", d.uid, lb, lj, lj - lb);
        // Separation 1 is in the list with and without `full`, so the J2 record that timelineLines
        // reads is filled either way.
        if (j.id == "J2" && s == 1) out.j2.push_back({d.uid, lj - lb});
      }
      if (j.id == "J2" && s == 1) {
        out.j2HandOff = start;
        out.j2One = one;
      }
      out.lines.push_back(ReportText::format(
                              "  separation %.1f: the glide from %@ after the join, e = 1 within the call ending %@ after "
                              "it; renders identical before the join: %@; existing devices, base alone → joined (window "
                              "from 2.0 s after the join): ",
                              s, secondsText(start), secondsText(one), before ? "yes" : "NO") +
                          parts);
    }
  }
  return out;
}

}  // namespace LayoutRenderEval
