/*
 * Builds the pairing sheet over a store with a running local server and checks its links, code,
 * copy and forget buttons, unsaved notice and volume ceiling. The interface list decides what the
 * sheet offers: left empty it shows a sentence, with one entry the links and the code. Expected
 * links are put together from the server's present port and token. Tests fill the list before they
 * make the view, and makePairStore() can swap in a new store over other settings.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "platform/Paths.hpp"
#include "platform/Settings.hpp"
#include "platform/net/InterfaceAddresses.hpp"
#include "remote/HttpRequest.hpp"
#include "remote/TestSigner.hpp"
#include "support/ChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/RemotePairView.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/WrappingText.hpp"

namespace {

InterfaceAddresses::Entry lan(const std::string& address) {
  InterfaceAddresses::Entry e;
  e.name = "eth0";
  e.family = AF_INET;
  e.address = address;
  e.up = true;
  e.defaultRoute = true;
  return e;
}

}  // namespace

// The store's server is a real RemoteServer on 127.0.0.1, port 0, made for an engine that is
// not simulated; the LAN interface list is the test's.
class PairingSheetTest : public UiFixture {
 protected:
  // The list source and the engine's script are set before the store is made, because the store
  // and its server start from them.
  void SetUp() override {
    UiFixture::SetUp();
    // The source reads the member on each call, so a test may still fill the list after this
    // setup.
    InterfaceAddresses::setSource([this] { return std::optional(interfaces); });
    engine->script.simulated = false;
    ctx.appearance = &look.appearance;
    ctx.motion = &look.motion;
    makePairStore();
  }
  // A store over the standard domain of the moment, in the context.
  void makePairStore() {
    // The old signal goes before the store it was made on is replaced; the context gets the new
    // pair below.
    signal.reset();
    auto o = options();
    o.remoteFactory = [](std::weak_ptr<RemoteStore> s, uint16_t port) {
      RemoteServer::Options so;
      so.bindAddress = "127.0.0.1";
      so.advertise = false;
      return RemoteServer::make(std::move(s), port, so);
    };
    pairStore = AppStore::make(engine, discovery, false, o);
    signal = std::make_unique<StoreSignal>(pairStore);
    ctx.store = pairStore;
    ctx.storeSignal = signal.get();
    drainLoop();
  }
  // Takes things down in reverse: the signal before its store, then the list source, whose lambda
  // holds this fixture and must not outlive it.
  void TearDown() override {
    signal.reset();
    pairStore.reset();
    InterfaceAddresses::setSource(std::nullopt);
    UiFixture::TearDown();
  }
  // Port and token are asked for anew on each call: the system picks the port, and forgetting the
  // phones changes the token. The host is fixed, so the result fits only a test that lists that
  // same address.
  std::string link() const {
    return "http://192.168.1.20:" + std::to_string(pairStore->remote->port()) + "/#t=" + pairStore->remote->token();
  }

  std::vector<InterfaceAddresses::Entry> interfaces;
  std::shared_ptr<AppStore> pairStore;
  std::unique_ptr<StoreSignal> signal;
  UiContext ctx;
};

// The interface list stays empty here. What depends on an address is null, while the ceiling and
// the forget button remain.
TEST_F(PairingSheetTest, OffEveryNetworkTheSentenceStandsInForTheCode) {
  ASSERT_TRUE(pairStore->remote);
  RemotePairView view(ctx);
  EXPECT_EQ(view.width(), 292);
  EXPECT_EQ(view.qrCode(), nullptr);
  EXPECT_EQ(view.linkLabel(), nullptr);
  EXPECT_EQ(view.copyButton(), nullptr);
  ASSERT_NE(view.noAddressLabel(), nullptr);
  EXPECT_EQ(view.noAddressLabel()->text(), "No network address \u2014 join a Wi-Fi network first.");
  EXPECT_NE(view.ceilingSlider(), nullptr);
  EXPECT_EQ(view.forgetButton()->text(), "Forget all phones (new code)");
}

TEST_F(PairingSheetTest, WithAnAddressTheLinksAndASharpCodeThatDecodesToTheLink) {
  interfaces = {lan("192.168.1.20")};
  RemotePairView view(ctx);
  ASSERT_NE(view.linkLabel(), nullptr);
  EXPECT_EQ(view.linkLabel()->text().toStdString(), link());
  EXPECT_EQ(view.linkLabel()->textInteractionFlags(), Qt::TextSelectableByMouse);
  // The TV face has its own path and its own credential, not the token of the phone link.
  ASSERT_NE(view.faceLabel(), nullptr);
  EXPECT_EQ(view.faceLabel()->text().toStdString(), "TV face: http://192.168.1.20:" +
                                                        std::to_string(pairStore->remote->port()) +
                                                        "/face#t=" + pairStore->remote->faceCredential());
  auto rec = PaintRecorder::record(*view.qrCode(), view.qrCode()->size());
  const auto images = rec->of(PaintRecord::Kind::image);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].rect, QRectF(0, 0, 220, 220));
  // Smoothing would blur the edges between the code's light and dark squares when it is scaled.
  EXPECT_FALSE(images[0].smooth);

  TempDir dir;
  const QString png = QString::fromStdString((dir / "sheet.png").string());
  // The view is never shown in this test, so it is given its layout size before it is rendered.
  view.adjustSize();
  ASSERT_TRUE(renderImage(view, view.size()).save(png, "PNG"));
  // The decoder's own complaints (it looks for a system bus) go elsewhere: only the code is read.
  const auto decoded = dir / "decoded.txt";
  const auto complaints = dir / "zbarimg.txt";
  // An outside decoder reads the rendered sheet, so zbarimg must be installed. With --raw it
  // prints the bare content without the name of the code type.
  const pid_t zbar = ChildProcess::start({"zbarimg", "--raw", "-q", png.toStdString()}, decoded, complaints);
  ASSERT_GT(zbar, 0);
  // Waits for the decoder to end, so that its output is complete before it is read.
  ChildProcess::waitExit(zbar);
  // The decoder ends its output with a newline, which is trimmed before the comparison.
  EXPECT_EQ(QString::fromStdString(ChildProcess::readText(decoded)).trimmed().toStdString(), link());
}

TEST_F(PairingSheetTest, CopyPutsTheOwnerLinkAndTellsSo) {
  interfaces = {lan("192.168.1.20")};
  RemotePairView view(ctx);
  ASSERT_NE(view.copyButton(), nullptr);
  QTest::mouseClick(view.copyButton(), Qt::LeftButton);
  drainLoop();
  // The copied link is the shown one plus the owner mark, so the clipboard and the label differ on
  // purpose.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), link() + "&owner=1");
  const std::string sentence = "Owner link copied \u2014 open it on YOUR phone; it unlocks the zone controls there.";
  EXPECT_EQ(pairStore->toast.get(), sentence);
  EXPECT_EQ(pairStore->lastNotice.get(), sentence);
  int rows = 0;
  // Each equal row adds 1, so a notice logged twice fails as surely as one not logged.
  for (const auto& a : pairStore->activityLog.get()) rows += a.text == sentence;
  EXPECT_EQ(rows, 1);
}

TEST_F(PairingSheetTest, ForgetMakesANewTokenAndTheOldOneIsRefused) {
  interfaces = {lan("192.168.1.20")};
  RemotePairView view(ctx);
  // Token and picture are kept from before the click; afterwards the view and the server know only
  // the new ones.
  const std::string oldToken = pairStore->remote->token();
  const QImage oldCode = view.qrCode()->image();
  QTest::mouseClick(view.forgetButton(), Qt::LeftButton);
  drainLoop();
  EXPECT_NE(pairStore->remote->token(), oldToken);
  EXPECT_EQ(view.tokenGen(), 1);
  EXPECT_EQ(view.linkLabel()->text().toStdString(), link());
  EXPECT_NE(view.qrCode()->image(), oldCode);
  // Both requests differ only in the token that signs them, so it is the server that turns the old
  // one down and not just the sheet that shows another link.
  EXPECT_FALSE(pairStore->remote->authorized(HttpRequest::parse(TestSigner{oldToken}.request("GET", "/state"))));
  EXPECT_TRUE(pairStore->remote->authorized(HttpRequest::parse(TestSigner{pairStore->remote->token()}.request("GET", "/state"))));
}

// A first start whose every settings write fails: the token in the link is held only in
// memory, and a line under the link says the link lasts only until quit; it goes once a write
// works (the token is in the file then). A store that saved its token shows no such line.
TEST_F(PairingSheetTest, ALinkWhoseTokenCouldNotBeSavedSaysItLastsOnlyUntilQuit) {
  interfaces = {lan("192.168.1.20")};
  {
    RemotePairView saved(ctx);
    ASSERT_NE(saved.linkLabel(), nullptr);
    EXPECT_EQ(saved.unsavedLabel(), nullptr);
  }
  // The failure switch is global. Its destructor turns it off even when an ASSERT leaves the test
  // early.
  struct WritesFail {
    WritesFail() { Paths::failRenamesForTesting(true); }
    ~WritesFail() { Paths::failRenamesForTesting(false); }
  };
  TempDir dir;
  // Held in an optional so that the failure can be ended in the middle of the test, by reset().
  auto failing = std::make_optional<WritesFail>();
  auto file = Settings::openFile(dir / "defaults.json");
  file->setBool("sync.autoarm", false);  // the first write fails before the store exists
  // Must come before makePairStore(), which takes whatever domain is standard at that moment.
  Settings::setStandard(file);
  makePairStore();
  RemotePairView view(ctx);
  ASSERT_NE(view.linkLabel(), nullptr);
  EXPECT_EQ(view.linkLabel()->text().toStdString(), link());
  ASSERT_NE(view.unsavedLabel(), nullptr);
  EXPECT_EQ(view.unsavedLabel()->text().toStdString(), "This link lasts only until Quillary quits: it could not be saved.");

  failing.reset();
  pairStore->remoteMaxVolume.set(0.5);  // saved: the whole domain is written, the token with it
  drainLoop();
  EXPECT_FALSE(pairStore->pairingUnsaved.get());
  ASSERT_NE(view.linkLabel(), nullptr);
  EXPECT_EQ(view.unsavedLabel(), nullptr);
  // The file is opened again, so the token is read from disk and not from the settings object in
  // memory.
  EXPECT_EQ(Settings::openFile(dir / "defaults.json")->stringValue("remote.token"), pairStore->remote->token());
}

TEST_F(PairingSheetTest, TheCeilingReadsInDecibelsAndADragLeavesTheMaster) {
  RemotePairView view(ctx);
  CapsuleSlider* slider = view.ceilingSlider();
  EXPECT_EQ(slider->label(), "Guest volume ceiling");
  // 20 * log10(0.8) is -1.94, shown with one decimal.
  EXPECT_EQ(slider->accessibleValue(), "-1.9 dB");  // a fresh settings domain: 0.8
  // Zero has no finite level, and 0.0005 (about -66 dB) already reads as minus infinity; 1 is full
  // level, 0.0 dB.
  const std::pair<double, const char*> cases[] = {{0, "\u2212\u221E dB"}, {0.0005, "\u2212\u221E dB"}, {1, "0.0 dB"}};
  for (const auto& [value, text] : cases) {
    pairStore->remoteMaxVolume.set(value);
    // Read without draining the loop: the readout has to follow the store's value at once.
    EXPECT_EQ(slider->accessibleValue(), text);
  }
  const double master = pairStore->master.get();
  const QRectF track = slider->trackRect();
  // A click in the middle of the track asks for 0.5; the tolerance below takes up the rounding to
  // whole pixels.
  QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(int(track.left() + track.width() / 2), int(track.center().y())));
  drainLoop();
  EXPECT_NEAR(pairStore->remoteMaxVolume.get(), 0.5, 0.01);
  // A setting that was not written reads as -1 and so fails.
  EXPECT_NEAR(Settings::standard().doubleValue("remote.maxvol").value_or(-1), 0.5, 0.01) << "the drag is saved";
  EXPECT_EQ(pairStore->master.get(), master);
}

// Every line keeps inside the 16-point inset, the ceiling's readout included (the name wraps to
// leave the slider and its readout their widths).
TEST_F(PairingSheetTest, EveryTextStaysInsideTheInset) {
  RemotePairView view(ctx);
  view.show();
  drainLoop();
  view.adjustSize();
  auto drawn = PaintRecorder::record(view);
  // One point of slack on either side of the inset, and no real limit downwards: at a width of 292
  // the band runs from 15 to 277.
  const QRectF inside(16 - 1, 0, RemotePairView::kWidth - 32 + 2, 100000);
  // Makes sure that the readout is among the recorded texts; otherwise the loop could pass without
  // having looked at it.
  ASSERT_NE(drawn->findText("-1.9 dB"), nullptr);
  for (const PaintRecord& r : drawn->of(PaintRecord::Kind::text)) {
    EXPECT_TRUE(inside.contains(r.rect)) << r.text.toStdString() << " at " << r.rect.left() << ".." << r.rect.right();
  }
  EXPECT_EQ(view.ceilingLabel()->lineCount(), 2);
}
