#include "platform/dsp/HarnessBiquad.hpp"

namespace Harness {

namespace {

// The direct form I state of one section, 64-bit, from zero.
struct Stage {
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  double step(const Biquad& c, double x) {
    const double y = ((c.b2 * x2 + (c.b1 * x1 + c.b0 * x)) - c.a1 * y1) - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

}  // namespace

std::vector<float> Biquad::run(const float* x, std::size_t n) const {
  std::vector<float> out(n);
  Stage s;
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(s.step(*this, x[i]));
  return out;
}

Biquad kWeightingShelf48k() {
  return Biquad{1.53512485958697, -2.69169618940638, 1.19839281085285, -1.69065929318241,
                0.73248077421585};
}

Biquad kWeightingHighPass48k() { return Biquad{1.0, -2.0, 1.0, -1.99004745483398, 0.99007225036621}; }

std::vector<float> kWeighted48k(const float* x, std::size_t n) {
  // The two runs in one pass (the same arithmetic as shelf.run, then highPass.run over its
  // rounded output): the sections' feedback chains overlap instead of following each other.
  const Biquad shelf = kWeightingShelf48k(), highPass = kWeightingHighPass48k();
  std::vector<float> out(n);
  Stage a, b;
  for (std::size_t i = 0; i < n; ++i) {
    const float shelved = static_cast<float>(a.step(shelf, x[i]));
    out[i] = static_cast<float>(b.step(highPass, shelved));
  }
  return out;
}

}  // namespace Harness
