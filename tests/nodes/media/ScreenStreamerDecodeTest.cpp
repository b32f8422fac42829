// The window stream decoded by an independent decoder: ffmpeg reads the datagrams on loopback
// as a raw H.264 stream and must decode 48 frames without one error, showing the test
// pattern's colours.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nodes/ListedNodesFixture.hpp"
#include "nodes/media/ScreenStreamer.hpp"
#include "support/TempDir.hpp"
#include "support/TestWindowCapture.hpp"
#include "support/Waiting.hpp"

namespace {

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
constexpr int kFrames = 48;
constexpr int kWidth = 1920, kHeight = 1080;

// A port no socket holds right now (the decoder binds it next).
uint16_t freePort() {
  auto probe = UdpSocket::bound(UdpAddress::loopback(0));
  return probe ? probe->localAddress()->port : 0;
}

// Whether a UDP socket is bound to 127.0.0.1:port (or any address) in /proc/net/udp.
bool udpBound(uint16_t port) {
  std::ifstream in("/proc/net/udp");
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > 5 && local.substr(local.size() - 5) == want) return true;
  }
  return false;
}

struct Decoder {
  pid_t pid = -1;
  ~Decoder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Exit status, or none when it did not end within the time.
  std::optional<int> wait(double seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
};

void launch(Decoder& d, uint16_t port, const std::filesystem::path& out, const std::filesystem::path& err) {
  std::string url = "udp://127.0.0.1:" + std::to_string(port) +
                    "?timeout=5000000&fifo_size=1000000&overrun_nonfatal=1";
  std::vector<std::string> args{kFfmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "h264", "-i", url,
                                "-err_detect", "explode", "-xerror", "-frames:v", std::to_string(kFrames),
                                "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", out.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  d.pid = ::fork();
  if (d.pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int n = ::open("/dev/null", O_WRONLY);
    ::dup2(e, 2);
    ::dup2(n, 1);
    ::execv(kFfmpeg, argv.data());
    _exit(127);
  }
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

using ScreenStreamerDecode = ListedNodesFixture;

TEST_F(ScreenStreamerDecode, FfmpegDecodesTheStreamWithoutErrors) {
  if (!std::filesystem::exists(kFfmpeg)) GTEST_SKIP() << "ffmpeg is not installed (scripts/deps.sh adds it)";
  TempDir dir;
  auto out = dir / "frames.rgb";
  auto err = dir / "ffmpeg.err";

  // The decoder binds a port picked here; another process may take it first, so try again.
  Decoder decoder;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 3 && port == 0; ++attempt) {
    uint16_t candidate = freePort();
    ASSERT_NE(candidate, 0);
    launch(decoder, candidate, out, err);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until && !udpBound(candidate)) {
      if (decoder.wait(0.01)) break;  // it ended: the port was taken
    }
    if (decoder.pid > 0 && udpBound(candidate)) port = candidate;
  }
  ASSERT_NE(port, 0) << "ffmpeg did not bind a UDP port: " << slurp(err);

  auto source = std::make_shared<TestWindowCapture>();
  source->setWindows({{1, "org.quillary.Quillary", 1600, 900}});
  ScreenStreamer::Options o;
  o.destinationPort = port;
  o.appIdentifier = "org.quillary.Quillary";
  o.capture = source;
  auto streamer = std::make_shared<ScreenStreamer>(o);
  streamer->start();
  ASSERT_TRUE(waitFor([&] { return source->capturing(); }));
  // The encoder reaches the capture queue right after the capture starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(source->deliver(60, true));

  auto status = decoder.wait(30);
  streamer->stop();
  ASSERT_TRUE(status) << "ffmpeg did not finish";
  EXPECT_EQ(*status, 0) << slurp(err);
  EXPECT_EQ(slurp(err), "") << "ffmpeg reported an error";
  std::string frames = slurp(out);
  const std::size_t frameBytes = std::size_t(kWidth) * kHeight * 3;
  ASSERT_EQ(frames.size(), frameBytes * kFrames);

  // Each quadrant of the last frame, sampled around its centre, shows its colour.
  const auto* last = reinterpret_cast<const uint8_t*>(frames.data()) + frameBytes * (kFrames - 1);
  for (int q = 0; q < 4; ++q) {
    int cx = (q % 2) * kWidth / 2 + kWidth / 4, cy = (q / 2) * kHeight / 2 + kHeight / 4;
    for (int c = 0; c < 3; ++c) {
      long sum = 0;
      for (int dy = -8; dy < 8; ++dy)
        for (int dx = -8; dx < 8; ++dx) sum += last[(std::size_t(cy + dy) * kWidth + std::size_t(cx + dx)) * 3 + c];
      EXPECT_NEAR(double(sum) / 256, TestWindowCapture::kQuadrants[q][c], 16) << "quadrant " << q << " channel " << c;
    }
  }
}
