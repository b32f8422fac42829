#pragma once
// renderPlanBuffers: the render kernel. Renders one IO cycle of a plan: reads the tap input
// (one interleaved buffer of the tap's channels, or one mono buffer per channel), feeds it
// through the front end (leveler, dynamics, extraction bus), and writes every device channel
// of the plan to its global output channel, whichever output buffer holds it (channels are
// counted buffer after buffer; each buffer is interleaved). Every other output sample is 0,
// the tap's own output channels included. Node devices render into their front-end stage
// buffer only, never into the output list, and each node block is staged once per call into
// its sender. Never fails.
//
// Threads: the IO thread (or an offline caller on its own thread). No allocation, locks
// (but a try-locked anchor lock), logging or exceptions. Flush-to-zero is on for the call.
#include <cstdint>

#include "platform/AudioBufferList.hpp"
#include "render/RenderFrontEnd.hpp"
#include "render/RenderPlan.hpp"

// The cycle length is the largest frame count among the output buffers (at most
// RenderFrontEnd::kMaxCycle). With demo true the front end's demoScratch (six interleaved
// lanes) replaces the input.
void renderPlanBuffers(const RenderPlan& plan, const AudioBufferListView& input,
                       const AudioBufferListView& output, RenderFrontEnd& front,
                       uint64_t hostTime, bool hostTimeExact, bool demo);
