// The phone link the window's pairing sheet shows, end to end on a real network: the web remote
// listens in a network namespace of the test's own, the sheet finds the namespace's address
// through the machine's real interface list, its code is drawn into a PNG and scanned with
// zbarimg, and the decoded link is fetched with curl from inside the namespace. The link must be
// the one the terminal prints (the server's pairing URL) and must open the remote.
//
// Making namespaces needs root (CI runs as root). Without permission the test skips and says
// why; as root, or with CI set, it fails instead. A missing program fails and names its package.
#include <gtest/gtest.h>
#include <unistd.h>


#include "OwnBus.hpp"
#include "OwnNetwork.hpp"
#include "remote/TestSigner.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/RemotePairView.hpp"

namespace {

const std::string kDeskAddress = "10.233.2.1";
const std::string kPhoneAddress = "10.233.2.2";

class RealPairingLink : public UiFixture {};

}  // namespace

TEST_F(RealPairingLink, TheSheetsCodeDecodesToThePrintedLinkAndItOpensTheRemote) {
  for (const auto& [program, package] : std::vector<std::pair<std::string, std::string>>{
           {"/usr/bin/zbarimg", "zbar-tools"}, {"/usr/bin/curl", "curl"}, {"/usr/sbin/ip", "iproute2"}}) {
    if (!haveProgram(program)) FAIL() << program << " is missing: install the Debian package " << package
                                      << " (scripts/deps.sh)";
  }
  OwnNetwork net("qpair-" + std::to_string(::getpid()), {"qp0", kDeskAddress}, {"qp1", kPhoneAddress});
  std::string why;
  if (!net.make(&why)) {
    if (::geteuid() == 0 || std::getenv("CI")) FAIL() << "network namespaces cannot be made here: " << why;
    GTEST_SKIP() << "network namespaces need root (ip netns is not permitted): " << why;
  }
  // The server's socket and the interface list are made from inside the namespace.
  ASSERT_TRUE(net.enter()) << "cannot enter the namespace " << net.name();

  engine->script.simulated = false;
  auto o = options();
  o.remotePort = 0;
  o.remoteFactory = [](std::weak_ptr<RemoteStore> s, uint16_t port) {
    RemoteServer::Options so;
    so.advertise = false;  // no mDNS daemon in here; the Avahi test covers the announcement
    return RemoteServer::make(std::move(s), port, so);
  };
  auto pairStore = AppStore::make(engine, discovery, false, o);
  StoreSignal signal(pairStore);
  UiContext ctx;
  ctx.store = pairStore;
  ctx.storeSignal = &signal;
  ctx.appearance = &look.appearance;
  ctx.motion = &look.motion;
  drainLoop();
  ASSERT_TRUE(pairStore->remote && pairStore->remote->listening());
  const auto printed = pairStore->remote->pairingURL();
  ASSERT_TRUE(printed.has_value()) << "no address found in the namespace";
  // Both veth ends are the namespace's interfaces; either address is a reachable one.
  const std::string host = printed->substr(0, printed->rfind(':'));
  EXPECT_TRUE(host == "http://" + kDeskAddress || host == "http://" + kPhoneAddress) << *printed;

  TempDir dir;
  std::string decoded;
  {
    RemotePairView view(ctx);
    ASSERT_NE(view.qrCode(), nullptr) << "the sheet shows no code";
    view.adjustSize();
    const QString png = QString::fromStdString((dir / "pairing-sheet.png").string());
    ASSERT_TRUE(renderImage(view, view.size()).save(png, "PNG"));
    const auto out = dir / "decoded.txt";
    const pid_t zbar = ChildProcess::start({"zbarimg", "--raw", "-q", png.toStdString()}, out, dir / "zbarimg.txt");
    ASSERT_GT(zbar, 0);
    ChildProcess::waitExit(zbar);
    decoded = QString::fromStdString(ChildProcess::readText(out)).trimmed().toStdString();
  }
  std::printf("decoded: %s\n", decoded.c_str());
  EXPECT_EQ(decoded, *printed);

  // The phone's side: curl from inside the namespace while the store's loop keeps serving.
  const auto fetch = [&](const std::string& url) {
    const auto out = dir / "http-code.txt";
    const pid_t curl = ChildProcess::start({"ip", "netns", "exec", net.name(), "curl", "-s", "-o", "/dev/null", "-w",
                                            "%{http_code}", "--max-time", "20", url},
                                           out, dir / "curl.txt");
    EXPECT_GT(curl, 0);
    int status = 0;
    while (curl > 0 && ::waitpid(curl, &status, WNOHANG) == 0) {
      drainLoop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    drainLoop();
    return QString::fromStdString(ChildProcess::readText(out)).trimmed().toStdString();
  };
  EXPECT_EQ(fetch(decoded), "200");
  // The token stays in the link's fragment: a request proves it by its signature.
  const std::string origin = host + ":" + std::to_string(pairStore->remote->port());
  EXPECT_EQ(fetch(origin + TestSigner{pairStore->remote->token()}.url("/state")), "200");
  EXPECT_NE(fetch(origin + TestSigner{std::string(32, '0')}.url("/state")), "200");

  pairStore.reset();
  drainLoop();
  net.leave();
}
