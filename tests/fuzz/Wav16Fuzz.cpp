// fuzz-links: quillary_measure
// The 16-bit WAV reader of phone-calibration uploads, CalAnalysis::parseWAV16, on the uploaded
// bytes. Properties: a file it takes has a rate of 8 to 192 kHz, at most one sample per two
// bytes after the header, and every sample inside -1 … 1.
//
// Input: the file's bytes.
#include <cmath>

#include "FuzzSupport.hpp"
#include "measure/CalAnalysis.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto wav = CalAnalysis::parseWAV16(data, size);
  if (!wav) return 0;
  FUZZ_CHECK(wav->rate >= 8000 && wav->rate <= 192000);
  FUZZ_CHECK(size >= 44 && wav->samples.size() <= (size - 44) / 2);
  for (float x : wav->samples) FUZZ_CHECK(std::isfinite(x) && x >= -1.0f && x < 1.0f);
  return 0;
}
