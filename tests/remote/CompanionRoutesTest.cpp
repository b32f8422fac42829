// The companion package routes over loopback, with the package places passed in.
#include <gtest/gtest.h>

#include <fstream>

#include "remote/RemoteServerHarness.hpp"
#include "support/TempDir.hpp"

namespace {

// The server's resident memory in KiB (VmRSS).
long residentKiB() {
  // The harness runs the server inside the test process, so this figure covers the server, the
  // test client and gtest together.
  std::ifstream in("/proc/self/status");
  // "VmRSS:" is six characters, so substr(6) leaves the padding, the number and its unit; stol
  // skips the leading blanks and stops at the unit.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

class CompanionRoutes : public ::testing::Test {
 protected:
  // The package places go in as a map instead of through setenv, so each harness can have its own
  // and the test process's environment stays untouched.
  RemoteServer::Options options(std::map<std::string, std::string> env) {
    auto o = testOptions();
    o.heartbeat = 1000;
    o.companionEnvironment = std::move(env);
    o.companionResources = dir / "resources";  // empty: nothing from the build tree
    return o;
  }
  // As a fixture member it outlives the harness local to a test body, so the paths given to the
  // server stay valid while it runs.
  TempDir dir;
};

}  // namespace

TEST_F(CompanionRoutes, ManifestAndDownloads) {
  {
    RemoteHarness h(options({}));
    const std::string none = h.get(h.withToken("/app/manifest.json"));
    EXPECT_EQ(statusOf(none), 404);
    EXPECT_EQ(headerOf(none, "Content-Type"), "application/json");
    EXPECT_EQ(bodyOf(none), R"({"error":"no player app on this computer"})");
    const std::string apk = h.get(h.withToken("/app/quillary.apk"));
    EXPECT_EQ(statusOf(apk), 404);
    EXPECT_EQ(bodyOf(apk), "no player app on this computer");
    EXPECT_EQ(bodyOf(h.get(h.withToken("/app/face.wgt"))), "no TV face package on this computer");
    // The missing token is answered before the missing package: 401 here, where the same path with
    // a token gave 404.
    EXPECT_EQ(statusOf(h.get("/app/manifest.json")), 401);
  }
  // The temporary stream closes at the end of this statement, which flushes the file before a
  // server reads it.
  std::ofstream(dir / "face.wgt") << "widget";
  {
    // Options are fixed when the harness is built, so each set of places needs a new one. Only the
    // widget is set here, hence a manifest with "tizen" and no "android".
    RemoteHarness h(options({{"TWK_COMPANION_WGT", (dir / "face.wgt").string()}}));
    const auto manifest = nlohmann::json::parse(bodyOf(h.get(h.withToken("/app/manifest.json"))));
    EXPECT_TRUE(manifest.contains("tizen"));
    EXPECT_FALSE(manifest.contains("android"));
    const std::string wgt = h.get(h.withToken("/app/face.wgt"));
    EXPECT_EQ(headerOf(wgt, "Content-Type"), "application/octet-stream");
    EXPECT_EQ(headerOf(wgt, "Content-Disposition"), R"(attachment; filename="face.wgt")");
    EXPECT_EQ(bodyOf(wgt), "widget");
  }
  std::string bytes;
  // Narrowing to char keeps i * 7 modulo 256, for example 37 * 7 = 259 is stored as 3. As 7 is
  // odd, all 256 byte values occur, including NUL, CR and LF, which a text-minded sender would
  // damage.
  for (int i = 0; i < 70000; ++i) bytes.push_back(char(i * 7));
  std::ofstream(dir / "app.apk", std::ios::binary) << bytes;
  RemoteHarness h(options({{"TWK_COMPANION_APK", (dir / "app.apk").string()}}));
  const std::string apk = h.get(h.withToken("/app/quillary.apk"));
  EXPECT_EQ(statusOf(apk), 200);
  EXPECT_EQ(headerOf(apk, "Content-Type"), "application/vnd.android.package-archive");
  EXPECT_NE(apk.find("\r\nContent-Disposition: attachment; filename=\"quillary.apk\"\r\n"), std::string::npos);
  EXPECT_EQ(bodyOf(apk), bytes);
}

TEST_F(CompanionRoutes, ALargePackageIsSentWithoutBeingHeldInMemory) {
  constexpr uint64_t kSize = 50ull * 1024 * 1024;
  { std::ofstream(dir / "big.apk").put('x'); }
  std::filesystem::resize_file(dir / "big.apk", kSize);  // sparse
  RemoteHarness h(options({{"TWK_COMPANION_APK", (dir / "big.apk").string()}}));
  // Taken after the server has started, so its start-up memory is not counted as growth.
  const long before = residentKiB();
  TestClient client(h.server->port());
  // A raw client is used because h.get returns the whole reply as a string, and those 50 MiB would
  // count in this process's own memory.
  client.send("GET " + h.withToken("/app/quillary.apk") + " HTTP/1.1\r\n\r\n");
  uint64_t received = 0;
  long peak = before;
  char buffer[1 << 16];
  for (;;) {
    pollfd p{client.fd(), POLLIN, 0};
    // Ten seconds without data ends the loop as well as a close does; the size check below then
    // tells a stalled download from a complete one.
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received += uint64_t(n);
    // Samples about once per MiB: the low 20 bits are smaller than n just when this read reached
    // or crossed a MiB boundary. Going from 1,048,000 to 1,049,000 leaves 424, below n = 1000, so
    // it samples.
    if ((received & 0xFFFFF) < uint64_t(n)) peak = std::max(peak, residentKiB());
  }
  EXPECT_GT(received, kSize);  // head and the whole body
  // The limit is half the package: 52,428,800 / 1024 / 2 = 25,600 KiB.
  EXPECT_LT(peak - before, long(kSize / 1024 / 2)) << "resident memory grew with the package";
}

TEST_F(CompanionRoutes, ADownloadLingersLongerThanOtherAnswers) {
  std::ofstream(dir / "app.apk") << "apk";
  auto o = options({{"TWK_COMPANION_APK", (dir / "app.apk").string()}});
  o.linger = 0.05;
  o.packageLinger = 1.0;
  RemoteHarness h(o);
  TestClient client(h.server->port());
  client.send("GET " + h.withToken("/app/quillary.apk") + " HTTP/1.1\r\n\r\n");
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(bodyOf(client.readAll()), "apk");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well past the short linger
  EXPECT_TRUE(client.send("x"));  // still open: the bytes are taken
  // The first send after the peer closes can still succeed locally, and a later one fails once the
  // reset arrives, so this has to be retried.
  EXPECT_TRUE(eventually([&] { return !client.send("y"); }));
  // 50 ms under the package linger, as the test's clock and the server's linger do not start at
  // the same instant.
  EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(950));
}
