// Zone alignment.
#include "nodes/clock/ZoneAlignment.hpp"

#include <algorithm>
#include <cmath>

namespace ZoneAlignment {

// A device gets the delay that brings its raised base up to the largest one. With bases 10 and 30
// and a margin of 5 on the second, maxBase is 35 and the aligns are 25 and 0.
Result compute(const std::map<std::string, double>& bases, const std::map<std::string, int>& zoneLags,
               const std::map<std::string, double>& trims, double lipMs, int stepMs,
               const std::map<std::string, int>& margins,
               const std::function<bool(const std::string&)>& isNet) {
  std::map<std::string, double> raised = bases;
  for (const auto& [uid, margin] : margins) {
    if (margin <= 0) continue;
    if (auto it = raised.find(uid); it != raised.end()) it->second += margin;
  }

  Result r;
  bool any = false;
  for (const auto& [uid, base] : raised) {
    if (zoneLags.count(uid)) continue;
    // Taking the first base as it is, not comparing it with 0, keeps the maximum right when every
    // base is negative.
    r.maxBase = any ? std::max(r.maxBase, base) : base;
    any = true;
  }
  if (!any) r.maxBase = 0;

  for (const auto& [uid, base] : raised) {
    if (auto z = zoneLags.find(uid); z != zoneLags.end()) {
      // Zones don't count towards maxBase, so a zone's base can exceed it; both differences stop
      // at 0. A step of 200 and a lag of 150 add 50, a lag of 250 adds nothing.
      r.align[uid] = lipMs + std::max(r.maxBase - base, 0.0) + std::max(stepMs - z->second, 0);
    } else if (isNet && isNet(uid)) {
      r.align[uid] = lipMs + stepMs + (r.maxBase - base);
    } else {
      r.align[uid] = r.maxBase - base;
    }
  }

  for (const auto& [uid, trim] : trims) {
    if (zoneLags.count(uid)) continue;
    if (auto it = r.align.find(uid); it != r.align.end()) it->second += trim;
  }
  return r;
}

bool isNetUID(const std::string& uid) { return uid.rfind("net:", 0) == 0; }

uint32_t publishedFrames(double ioFrames, double maxBaseMs, double trimMs, int stepMs,
                         double sampleRate, double processFrames, double speakerMs) {
  const double frames =
      ioFrames + processFrames + (maxBaseMs + trimMs + stepMs + speakerMs) / 1000.0 * sampleRate;
  if (!(frames > 0)) return 0;  // negative or not a number
  // The cap comes before the cast because converting a double beyond uint32_t's range is
  // undefined.
  return uint32_t(std::min(frames, kMaxPublishedFrames));
}

}  // namespace ZoneAlignment
