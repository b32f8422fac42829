#include "evaluation/layout/LayoutAllocSites.hpp"

#include <algorithm>
#include <vector>

#include "platform/dsp/XorShift.hpp"
#include "render/ExtractionBus.hpp"
#include "render/LayoutMallocProbe.hpp"
#include "render/RenderFrontEnd.hpp"

namespace HarnessSelfTest {

namespace {

constexpr int kFrames = 512;

// One call's input: left then right per frame, 0.1 × the generator's bipolar value.
void fill(XorShift& gen, std::vector<float>& l, std::vector<float>& r) {
  for (int i = 0; i < kFrames; ++i) {
    l[size_t(i)] = gen.bipolar() * 0.1f;
    r[size_t(i)] = gen.bipolar() * 0.1f;
  }
}

// Runs warm + calls calls of `run`; the armed ones add their allocations to `allocs` and one to
// `counted`.
template <typename Run>
void stage(XorShift& gen, std::vector<float>& l, std::vector<float>& r, int warm, int calls, int& allocs,
           int& counted, Run run) {
  for (int k = 0; k < warm + calls; ++k) {
    fill(gen, l, r);
    if (k < warm) {
      run();
      continue;
    }
    const bool armed = LayoutMallocProbe::arm();
    run();
    if (!armed) continue;
    allocs += int(LayoutMallocProbe::disarm().allocs);
    ++counted;
  }
}

}  // namespace

LayoutAllocSites layoutAllocSites(int warm, int calls) {
  LayoutAllocSites out;
  std::vector<float> l(kFrames), r(kFrames);
  XorShift gen(0xA110C);
  {
    ExtractionBus bus(48000);
    stage(gen, l, r, warm, calls, out.busAllocs, out.busCalls, [&] { bus.process(l.data(), r.data(), kFrames, 1.0f); });
  }
  RenderFrontEnd front(48000);
  stage(gen, l, r, warm, calls, out.frontAllocs, out.frontCalls, [&] {
    std::copy(l.begin(), l.end(), front.scratchL.begin());
    std::copy(r.begin(), r.end(), front.scratchR.begin());
    front.processTap(kFrames, 1.0f, false);
  });
  return out;
}

}  // namespace HarnessSelfTest
