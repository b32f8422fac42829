#pragma once
// The harness checks of the TV face: the snapshot's keys, gates, title and age laws, the image
// ledger and the face host's art cache on two serial queues of its own (H39); the cover-art size
// cap and fit arithmetic (H40); the face URL, the beacon frame and its wire form, the asset path
// rules, content types and the real assets folder (H41). Main thread (the harness run).
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "platform/image/Image.hpp"

namespace HarnessChecks {

// H39 "phase4: face snapshot". Waits at most 5 s for each art encode.
HarnessSelfTest::Outcome faceSnapshot();
// H40 "phase4: art cap": faceArtCapWith(FaceArt::encodeJPEG).
HarnessSelfTest::Outcome faceArtCap();
// The cover encoder H40 holds: FaceArt::encodeJPEG's arguments (image, longest side, quality)
// and result.
using ArtEncoder = std::function<std::optional<std::vector<uint8_t>>(const Image& image, int maxSide, double quality)>;
// H40 over a given encoder, asked for its own cap (longest side 1280, quality 0.72): a 3000 px
// test cover comes out a JPEG of 1280 x 1280 under 400 000 bytes and a 300 px one stays 300 px;
// the fit arithmetic keeps the aspect and never upscales.
HarnessSelfTest::Outcome faceArtCapWith(const ArtEncoder& encode);
// H41 "phase4: beacon + assets". Reads only whether "fonts/fonts.css" exists under the real root.
HarnessSelfTest::Outcome faceBeaconAssets();

}  // namespace HarnessChecks
