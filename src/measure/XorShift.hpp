#pragma once
// The measurement code's noise generator is the shared one of the DSP kit: the same seed gives the
// same sequence on every machine.
#include "platform/dsp/XorShift.hpp"

namespace MeasureDSP {
using XorShift = ::XorShift;
}  // namespace MeasureDSP
