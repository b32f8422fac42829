/*
 * Serialises stereo float signals into WAV bytes in one string and hands that string to POSIX file
 * calls. The export loop measures a programme's loudness once, writes the unprocessed signal, then
 * renders it at three separations, rescales each render to that loudness and writes it too. Errors
 * travel up as optional strings and end as lines on standard error, so a failed write does not
 * stop the loop.
 */
#include "diagnostics/reports/HarnessExport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "evaluation/metrics/Harness.hpp"
#include "platform/ReportText.hpp"

namespace HarnessSelfTest {

namespace {

constexpr int kExportRate = 48000;
// Half a second at 48 kHz; it is passed to the renders only, so reference files keep their full
// length.
constexpr int kExportSkip = 24000;

// The low byte goes first, as RIFF requires, whatever the host's byte order: 0x1234 becomes 34 12.
void put16(std::string& b, uint16_t v) {
  b.push_back(char(v & 0xFF));
  b.push_back(char(v >> 8));
}

void put32(std::string& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xFF));
}

int16_t pcm16(float x) {
  float v = x * 32767.0f;
  // NaN and values at or above full scale fail this comparison, so neither reaches the cast, where
  // an out-of-range float is undefined behaviour. For example 0.5 gives 16383.5 and is stored as
  // 16383, while -2 is held at -32767.
  if (v < 32767.0f)
    v = std::max(v, -32767.0f);
  else
    v = 32767.0f;  // NaN included
  return int16_t(v);  // truncation toward zero
}

void complain(const std::string& what, const std::string& reason) {
  const std::string line = "HARNESS_EXPORT: could not " + what + ": " + reason + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void writeOrComplain(const std::vector<float>& l, const std::vector<float>& r, const std::string& path) {
  if (auto error = writeWAV(l, r, kExportRate, path)) complain("write " + path, *error);
}

}  // namespace

std::optional<std::string> writeWAV(const std::vector<float>& l, const std::vector<float>& r, int fs,
                                    const std::string& path) {
  const size_t n = std::min(l.size(), r.size());
  std::string bytes;
  bytes.reserve(44 + 4 * n);
  bytes += "RIFF";
  // The RIFF size leaves out its own 8-byte prefix: 36 remaining header bytes plus 4 per frame, so
  // 48,000 frames give 192,036.
  put32(bytes, uint32_t(36 + 4 * n));
  bytes += "WAVE";
  bytes += "fmt ";
  put32(bytes, 16);
  put16(bytes, 1);  // integer PCM
  put16(bytes, 2);  // channels
  put32(bytes, uint32_t(fs));
  put32(bytes, uint32_t(fs) * 4u);
  put16(bytes, 4);   // block align
  put16(bytes, 16);  // bits per sample
  bytes += "data";
  put32(bytes, uint32_t(4 * n));
  for (size_t i = 0; i < n; ++i) {
    put16(bytes, uint16_t(pcm16(l[i])));
    put16(bytes, uint16_t(pcm16(r[i])));
  }

  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop resumes at the first unwritten byte; an
  // interrupted call is repeated without advancing.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::string(std::strerror(e));
    }
    done += size_t(w);
  }
  // Some file systems report a write error only on close, so its result counts as well.
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::vector<std::vector<float>> loudnessMatched(const std::vector<float>& l, const std::vector<float>& r,
                                                double separation, int skip, double refLUFS) {
  RenderLanes lanes = render(l, r, {RoleSet{Role::L}, RoleSet{Role::R}}, separation, skip);
  // Both lanes are measured together and share one gain, which keeps their balance. A render at
  // -26 LUFS against a reference of -20 gets 10^(6/20), about 1.995.
  const double procLUFS = Harness::integratedLUFS({lanes[0], lanes[1]}, std::nullopt, kExportRate);
  const float gain = float(std::pow(10.0, (refLUFS - procLUFS) / 20.0));
  for (auto& lane : lanes)
    for (float& v : lane) v *= gain;
  return lanes;
}

std::string exportTo(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) complain("create " + folder, ec.message());

  int items = 0;
  for (const Harness::Item& item : Harness::corpus(kExportRate)) {
    const double refLUFS = Harness::integratedLUFS({item.l, item.r}, std::nullopt, kExportRate);
    writeOrComplain(item.l, item.r, folder + "/" + item.name + "_reference.wav");
    // These values are exact in binary, so the truncating int(s * 10) yields exactly 0, 5 and 10
    // for the file names.
    for (double s : {0.0, 0.5, 1.0}) {
      const auto lanes = loudnessMatched(item.l, item.r, s, kExportSkip, refLUFS);
      writeOrComplain(lanes[0], lanes[1], folder + ReportText::format("/%@_sep%02d.wav", item.name, int(s * 10)));
    }
    ++items;
  }
  return "exported " + std::to_string(items) + " items \u00D7 4 conditions to " + folder;
}

}  // namespace HarnessSelfTest
