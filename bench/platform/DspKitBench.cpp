// Baselines of the shared DSP kit: one real DFT each way at the bus size (1024) and at a
// measurement size (2^16), a biquad cascade over one IO cycle, the delay line, and a long
// FFT convolution. Costs per call; items per second count samples.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <vector>

#include "platform/dsp/Biquad.hpp"
#include "platform/dsp/DelayLine.hpp"
#include "platform/dsp/FastConvolve.hpp"
#include "platform/dsp/RealDFT.hpp"
#include "platform/dsp/XorShift.hpp"

namespace {

std::vector<float> noise(size_t n, uint64_t seed) {
  XorShift g(seed);
  std::vector<float> v(n);
  for (float& s : v) s = g.bipolar();
  return v;
}

void BM_RealDFTForward(benchmark::State& state) {
  const int n = int(state.range(0));
  RealDFT dft(n);
  std::vector<float> re = noise(size_t(n / 2), 1), im = noise(size_t(n / 2), 2);
  std::vector<float> outRe(re.size()), outIm(im.size());
  for (auto _ : state) {
    dft.forward(re.data(), im.data(), outRe.data(), outIm.data());
    benchmark::DoNotOptimize(outRe.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RealDFTForward)->Arg(1024)->Arg(1 << 16);

void BM_RealDFTInverse(benchmark::State& state) {
  const int n = int(state.range(0));
  RealDFT dft(n);
  std::vector<float> re = noise(size_t(n / 2), 3), im = noise(size_t(n / 2), 4);
  std::vector<float> outRe(re.size()), outIm(im.size());
  for (auto _ : state) {
    dft.inverse(re.data(), im.data(), outRe.data(), outIm.data());
    benchmark::DoNotOptimize(outRe.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_RealDFTInverse)->Arg(1024)->Arg(1 << 16);

// The library the transform used before its own SSE2 engine, on the same sizes and data: the
// reference the real DFT's speed is judged against (both ways, with the doubling and
// packing RealDFT adds left out).
void BM_KissFFTRForward(benchmark::State& state) {
  const int n = int(state.range(0));
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 0, nullptr, nullptr);
  std::vector<float> x = noise(size_t(n), 1);
  std::vector<kiss_fft_cpx> out(size_t(n / 2 + 1));
  for (auto _ : state) {
    kiss_fftr(cfg, x.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  kiss_fftr_free(cfg);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KissFFTRForward)->Arg(1024)->Arg(1 << 16);

void BM_KissFFTRInverse(benchmark::State& state) {
  const int n = int(state.range(0));
  kiss_fftr_cfg cfg = kiss_fftr_alloc(n, 1, nullptr, nullptr);
  std::vector<float> x(static_cast<size_t>(n));
  std::vector<float> re = noise(size_t(n / 2 + 1), 3), im = noise(size_t(n / 2 + 1), 4);
  std::vector<kiss_fft_cpx> in(size_t(n / 2 + 1));
  for (size_t k = 0; k < in.size(); ++k) in[k] = {re[k], im[k]};
  for (auto _ : state) {
    kiss_fftri(cfg, in.data(), x.data());
    benchmark::DoNotOptimize(x.data());
  }
  kiss_fftr_free(cfg);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_KissFFTRInverse)->Arg(1024)->Arg(1 << 16);

// A plan set up for a size that is not a power of two keeps KissFFT underneath.
BENCHMARK(BM_RealDFTForward)->Arg(960);

// A device channel's typical chain: crossover pair, shelves, presence and a room cascade.
void BM_BiquadCascade512(benchmark::State& state) {
  const int sections = int(state.range(0));
  std::vector<BiquadCoeffs> coeffs;
  for (int i = 0; i < sections; ++i)
    coeffs.push_back(BiquadDesign::peaking(48000, 60.0 * (i + 1), i % 2 ? -3.0 : 3.0, 1.0));
  std::vector<BiquadState> states(coeffs.size());
  const std::vector<float> input = noise(512, 5);
  std::vector<float> block(512);
  for (auto _ : state) {
    block = input;  // the same fresh cycle each time (no build-up, no denormal tail)
    for (size_t s = 0; s < coeffs.size(); ++s) states[s].processBlock(coeffs[s], block.data(), 512);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_BiquadCascade512)->Arg(4)->Arg(16);

void BM_DelayLine512(benchmark::State& state) {
  DelayLine line(48000);
  const std::vector<float> input = noise(512, 6);
  std::vector<float> block(512);
  float delay = 100.0f;
  for (auto _ : state) {
    for (size_t i = 0; i < 512; ++i) block[i] = line.process(input[i], delay);
    delay = delay == 100.0f ? 148.0f : 100.0f;  // keep it slewing
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_DelayLine512);

// A settled delay over one in-place block, as the device chain runs it every cycle.
void BM_DelayLineSettled512(benchmark::State& state) {
  DelayLine line(48000);
  const std::vector<float> input = noise(512, 7);
  std::vector<float> block(512);
  for (auto _ : state) {
    std::copy(input.begin(), input.end(), block.begin());
    line.processBlock(block.data(), block.data(), 512, 123.25f);
    benchmark::DoNotOptimize(block.data());
  }
  state.SetItemsProcessed(state.iterations() * 512);
}
BENCHMARK(BM_DelayLineSettled512);

void BM_FastConvolve(benchmark::State& state) {
  const std::vector<float> a = noise(size_t(state.range(0)), 7), b = noise(size_t(state.range(1)), 8);
  for (auto _ : state) benchmark::DoNotOptimize(fastConvolve(a, b));
  state.SetItemsProcessed(state.iterations() * int64_t(a.size() + b.size() - 1));
}
BENCHMARK(BM_FastConvolve)->Args({240000, 196608})->Unit(benchmark::kMillisecond);

}  // namespace
