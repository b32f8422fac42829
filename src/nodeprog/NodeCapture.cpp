/*
 * Writes and reads capture files as raw fields in a fixed order. A writer calls writeHeader once,
 * then writeBlock for each block; read checks the header and collects blocks until one does not
 * read whole. The channel count stands only in the header, so each block must be written with that
 * same count.
 */
#include "nodeprog/NodeCapture.hpp"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little, "capture files are written in machine order");

namespace NodeCapture {
namespace {
constexpr char kMagic[8] = {'Q', 'N', 'C', 'A', 'P', '1', 0, 0};
}

bool writeHeader(std::FILE* f, int channels, double hostNsPerFrame) {
  uint32_t ch = uint32_t(channels), zero = 0;
  return std::fwrite(kMagic, 1, 8, f) == 8 && std::fwrite(&ch, 4, 1, f) == 1 && std::fwrite(&zero, 4, 1, f) == 1 &&
         std::fwrite(&hostNsPerFrame, 8, 1, f) == 1;
}

bool writeBlock(std::FILE* f, uint64_t heardHostNs, const float* samples, int frames, int channels) {
  uint32_t n = uint32_t(frames);
  const std::size_t count = std::size_t(frames) * std::size_t(channels);
  return std::fwrite(&heardHostNs, 8, 1, f) == 1 && std::fwrite(&n, 4, 1, f) == 1 &&
         std::fwrite(samples, sizeof(float), count, f) == count;
}

std::optional<File> read(const std::string& path, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = "cannot open the capture file " + path;
    return std::nullopt;
  }
  File out;
  char magic[8];
  uint32_t ch = 0, zero = 0;
  // The channel count is bounded here because it sizes every block's buffer below.
  if (std::fread(magic, 1, 8, f) != 8 || std::memcmp(magic, kMagic, 8) != 0 || std::fread(&ch, 4, 1, f) != 1 ||
      std::fread(&zero, 4, 1, f) != 1 || std::fread(&out.hostNsPerFrame, 8, 1, f) != 1 || ch < 1 || ch > 64) {
    std::fclose(f);
    if (error) *error = path + " is not a node capture file";
    return std::nullopt;
  }
  out.channels = int(ch);
  for (;;) {
    Block b;
    uint32_t n = 0;
    // The frame count is checked before the buffer is sized from it; a larger one ends the
    // reading, and the blocks already read are still returned.
    if (std::fread(&b.heardHostNs, 8, 1, f) != 1 || std::fread(&n, 4, 1, f) != 1 || n > 1u << 20) break;
    b.frames = int(n);
    b.samples.resize(std::size_t(n) * ch);
    // A block joins the list only once all its samples are read.
    if (std::fread(b.samples.data(), sizeof(float), b.samples.size(), f) != b.samples.size()) break;
    out.blocks.push_back(std::move(b));
  }
  std::fclose(f);
  return out;
}

}  // namespace NodeCapture
