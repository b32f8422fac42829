// fuzz-links: quillary_evaluation
// Audio files from a user's corpus folder, read as the separation evaluation reads them: the
// bytes become a file, which the corpus reader opens, decodes and converts to 48 kHz.
#include <cstddef>
#include <cstdint>
#include <span>

#include "FuzzSupport.hpp"
#include "evaluation/corpus/SeparationCorpus.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = (FuzzSupport::freshFolder("audio") / "input.wav").string();
  FuzzSupport::writeFile(path, std::span<const uint8_t>(data, size));
  // A short limit keeps each run small; the reading path is the same for any limit.
  if (const auto channels = SepCorpus::readAudio(path, 0.25)) {
    FUZZ_CHECK(!channels->empty() && !(*channels)[0].empty());
    for (const auto& ch : *channels) FUZZ_CHECK(ch.size() == (*channels)[0].size());
  }
  return 0;
}
