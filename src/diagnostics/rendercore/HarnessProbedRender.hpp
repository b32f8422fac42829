#pragma once
// The probed offline render of the harness checks: the plain offline render (HarnessRender.hpp:
// the same device "harnessDev", engine state, plan arguments and offline render loop) in blocks
// of 256 frames, one extraction-bus hop each, with a SepBusProbe capturing the front end's bus
// after every block. The separation checks shadow-filter known stems through the mask the bus
// applied to the whole mixture, so the lanes and the probe come from the same render.
//
// Threads: synchronous on the calling thread; every call builds its own plan, front end, buffers
// and probe. Allocates freely (not real time).
#include <vector>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "evaluation/corpus/SepBusProbe.hpp"
#include "model/Role.hpp"

namespace HarnessSelfTest {

struct ProbedRender {
  RenderLanes lanes;  // one per role set, the first skip + 768 samples dropped
  SepBusProbe probe;  // one capture per 256-frame block
};

// One device "harnessDev" with one channel per role set (lane k from output channel 2 + k).
// frames = the common length of l and r, fed in ceil(frames / 256) blocks (the last zero-padded,
// only its real frames reach the lanes); the probe has room reserved for that many hops. With
// b31OutsideLoop the bus runs its expander outside the mask loop from the first block on. An
// empty role list gives no lanes and an empty probe.
ProbedRender renderProbed(const std::vector<float>& l, const std::vector<float>& r,
                          const std::vector<RoleSet>& roles, double separation, int skip,
                          bool b31OutsideLoop);

}  // namespace HarnessSelfTest
