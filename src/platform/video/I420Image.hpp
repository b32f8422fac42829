#pragma once
// I420Image and the BGRA -> I420 conversion the window stream encodes from: BT.709 colours in
// limited range (luma 16...235, chroma 16...240), each chroma sample the average of a 2 x 2 block.
// Any thread; the conversion reuses the image's buffers when the size is unchanged.
#include <cstdint>
#include <vector>

struct I420Image {
  int width = 0;   // even
  int height = 0;  // even
  std::vector<uint8_t> y;  // width x height
  std::vector<uint8_t> u;  // width/2 x height/2
  std::vector<uint8_t> v;  // width/2 x height/2

  // Sizes the planes for width x height (both made even by dropping a last odd column or row).
  void resize(int width, int height);
};

namespace I420 {

// Converts a BGRA picture (stride bytes per row) into out, sized to the picture (an odd last
// column or row is dropped). False when the picture is empty or the stride too small.
bool fromBGRA(const uint8_t* bgra, int width, int height, int stride, I420Image& out);

// The BT.709 limited-range value of one colour (for tests and the pattern checks).
struct YUV {
  int y, u, v;
};
YUV fromRGB(int r, int g, int b);

}  // namespace I420
