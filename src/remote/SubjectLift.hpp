#pragma once
// SubjectLift: cuts the subject of a cover picture out for the TV face, which stands it on the
// left of the screen over the blurred art. It masks the cover's subject, rejects covers whose
// subject is a speck or fills almost everything, cuts the subject out cropped to its extent,
// fades the edges where it touches the cover's border, and returns a PNG (straight RGBA, at
// most 1000 pixels on its longest side). The store calls it when the art of a new track arrives
// and hands the PNG to the face.
//
// extract() may be called from any thread. The work runs on the serial queue
// "twk.subjectlift", one cover at a time; a request superseded by a newer one before its work
// starts is skipped. The completion always runs exactly once, on the main loop (MainLoop::main(),
// which must be set before the first call).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/image/Image.hpp"
#include "remote/ForegroundMasker.hpp"

namespace SubjectLift {

using PNG = std::vector<uint8_t>;
using Completion = std::function<void(std::optional<PNG>)>;

// The cover is analysed at most this large, and the cut-out is at most this large.
constexpr int kAnalysisMaxSide = 1200;
constexpr int kCutOutMaxSide = 1000;
// A subject is accepted only when its coverage of the sampled mask is strictly between these.
constexpr double kMinCoverage = 0.05;
constexpr double kMaxCoverage = 0.9;

// Queues the cut-out of image (straight RGBA); completion gets the PNG, or none when there is
// no usable subject or a newer request came first.
void extract(std::shared_ptr<const Image> image, Completion completion);

// The steps, public for tests and benchmarks. Any thread.

// The cut-out PNG of image (straight RGBA), or none; writes the coverage line for every cover
// whose mask was found.
std::optional<PNG> compute(const Image& image, ForegroundMasker& masker);
// image shrunk so its longer side is maxDim (sides truncated, at least 1), premultiplied in and
// out; none when maxDim ≥ the longer side (the caller keeps its image).
std::optional<Image> downscale(const Image& premultiplied, int maxDim);
// Non-zero share of the mask sampled at every 4th row and column from 0; 0 without samples.
double maskCoverage(const ForegroundMask& mask);
struct Edges {
  bool top = false;
  bool left = false;
  bool right = false;
  bool any() const { return top || left || right; }
};
// Whether the subject reaches the top, left or right border (sampled at every 2nd row and
// column, within 3 pixels of the border).
Edges maskEdges(const ForegroundMask& mask);
// The flagged edges faded linearly to transparent over a band of min(w, h) × 0.055 pixels
// (24…64, and at most the side it runs along), premultiplied in and out; none when either side
// is 8 pixels or less.
std::optional<Image> feather(const Image& premultiplied, bool top, bool left, bool right);

// The masker extract() uses (FlatBackdropMasker unless replaced). Any thread.
void setMasker(std::shared_ptr<ForegroundMasker> masker);
// Where the coverage lines go (the lifecycle log unless replaced, for tests). Any thread.
void setNoteSinkForTesting(std::function<void(std::string_view)> sink);
// Returns once every request queued so far has finished on the queue, its completion posted
// (tests call it before their main loop goes away). Any thread but the subject-lift queue's.
void waitUntilIdleForTesting();

}  // namespace SubjectLift
