#pragma once
// FaceTestImage: synthetic cover art of known size for the face's self-tests and benchmarks:
// a three-colour diagonal gradient with a light disc and a darker spot. Any normal thread.
#include <optional>

#include "platform/image/Image.hpp"

namespace FaceTestImage {

// An opaque side × side picture; none when side ≤ 0 or above the image limits.
std::optional<Image> make(int side);

}  // namespace FaceTestImage
