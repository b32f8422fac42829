#pragma once
// The corpus WAV export (HARNESS_EXPORT): every programme of the synthetic corpus written as a
// reference file and three files rendered through the real render path at separation 0, 0.5
// and 1, each loudness-matched to its reference, plus the stereo 16-bit WAV writer it uses.
// Processed files skip 24,000 input samples; with the limiter's look-ahead their sample 0 is
// reference sample 23,232.
//
// Threads: synchronous on the calling thread; keeps nothing between calls; allocates freely.
#include <optional>
#include <string>
#include <vector>

namespace HarnessSelfTest {

// Writes a 44-byte-header 16-bit PCM stereo WAV of min(l, r) frames at fs to path, built whole
// in memory and written at once, replacing any file there. A sample x becomes x * 32767 in
// single precision, clipped to -32767...32767 (NaN: 32767) and truncated toward zero. Returns
// the system's reason when the file cannot be written, none on success.
std::optional<std::string> writeWAV(const std::vector<float>& l, const std::vector<float>& r, int fs,
                                    const std::string& path);

// The two lanes of one processed condition: l and r rendered through roles L and R at the
// separation, skipping `skip` samples, both scaled in single precision by the gain that brings
// their integrated loudness to refLUFS.
std::vector<std::vector<float>> loudnessMatched(const std::vector<float>& l, const std::vector<float>& r,
                                                double separation, int skip, double refLUFS);

// Writes the corpus into folder (created with its parents): per programme name + "_reference.wav"
// and name + "_sep00.wav", "_sep05.wav", "_sep10.wav", each after folder + "/". Returns
// "exported 6 items × 4 conditions to " + folder. A folder or file that cannot be written gets
// one "HARNESS_EXPORT: could not ..." line on standard error and the export goes on.
std::string exportTo(const std::string& folder);

}  // namespace HarnessSelfTest
