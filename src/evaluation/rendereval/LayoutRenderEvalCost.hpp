#pragma once
// Section I of the layout-renderer evaluation: the render kernel's cost per 512-frame call,
// front end included, in four conditions of R5 (engaged; the bus's sector lanes forced on with
// the switch off; switch off; switch on but not engaged, on R5's canonical twin), rendered in
// alternation per trial. Wall-clock figures of this machine; nothing gates on them.
//
// Any control thread; renders synchronously on the calling thread.
#include <cstdint>
#include <string>
#include <vector>

namespace LayoutRenderEval {

// Microseconds: the element at ⌊count / 2⌋ of the ascending sort (the upper middle), /1000; 0 when empty.
double medianMicros(std::vector<uint64_t> ns);
// The element at ⌊count / 2⌋ of the ascending sort; 0 when empty.
double upperMiddle(std::vector<double> values);
// "min / median / max" of the values ("%.1f" each), the median at ⌊count / 2⌋.
std::string minMedianMax(std::vector<double> values);

// One line over `trials` (≥ 1) alternating trials.
std::vector<std::string> costLines(int trials);

}  // namespace LayoutRenderEval
