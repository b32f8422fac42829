// The TV face beacon: when it is built and sent, its frame and members, the heavy members of
// legacy push, and the refusal pauses; and the legacy meter datagram. The same tests run again
// with FACE_SMOKE in the environment (StoreFaceBeaconSmokeEnv), where no beacon is ever built.
#include <clocale>

#include "FaceFixture.hpp"
#include "model/EventLog.hpp"
#include "platform/Base64.hpp"
#include "platform/image/ImageDecode.hpp"
#include "support/CommaLocale.hpp"
#include "nodes/trust/Keys.hpp"
#include "support/SecretScan.hpp"
#include "support/TempDir.hpp"

using nlohmann::json;

namespace {

std::shared_ptr<const Image> solidArt(uint32_t rgba, int side = 64) { return std::make_shared<Image>(side, side, rgba); }

// A loopback port that refuses connections for as long as this lives: bound and never listening,
// so nothing else on the machine is handed the port in the meantime (a port bound once and closed
// again can be taken by another program's connection before a test listens on it). A listener
// bound to it beside this one (both reuse the address) takes its connections while it lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("bind");
    port_ = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace

class StoreFaceBeacon : public FaceFixture {
 protected:
  void SetUp() override {
    FaceFixture::SetUp();
    if (!AppStore::beaconAllowed()) GTEST_SKIP() << "FACE_SMOKE is set: StoreFaceBeaconSmoke covers this run";
  }

  // A playing store with one seen node and a listener for its beacons.
  std::shared_ptr<AppStore> posterStore() {
    listNode("net:tv");
    auto store = faceStore(faceOptions(listener.port()));
    store->live.set(true);
    store->nowTitle.set("Song");
    store->nowArtist.set("Artist");
    store->nowAlbum.set("Album");
    store->nowSource.set("Player");
    store->nowPlaying.set(true);
    return store;
  }

  // Sends one beacon and waits for it to arrive (or for the worker to give up on it).
  void send(AppStore& store, bool force) {
    store.sendBeacon(force);
    AppStore::waitForBeaconsForTesting();
  }

  BeaconListener listener;
};

TEST_F(StoreFaceBeacon, OtherModesAndUnseenNodesGetNothing) {
  auto store = posterStore();
  for (const char* mode : {"mirror", "off", "anything"}) {
    store->tvMode.set(mode);
    send(*store, true);
  }
  // Back to poster with only a node that never answered.
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  listNode("net:quiet", false);
  store->tvMode.set("poster");
  send(*store, true);
  EXPECT_EQ(notesContaining("poster: sent"), 0u);
  EXPECT_EQ(store->lastPosterKey.get(), "");
  EXPECT_TRUE(listener.frames().empty());
}

TEST_F(StoreFaceBeacon, DeduplicatesByKeyForFiveSeconds) {
  auto store = posterStore();
  send(*store, false);
  loop.advance(3);
  send(*store, false);
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_EQ(notesContaining("poster: sent"), 1u);

  loop.advance(2.5);  // 5.5 s after the first: the same key goes out again
  send(*store, false);
  ASSERT_TRUE(listener.waitFor(2));

  // Forced, back to back: both go out. The log notes only the first send to the host.
  send(*store, true);
  send(*store, true);
  ASSERT_TRUE(listener.waitFor(4));
  EXPECT_EQ(notesContaining("poster: sent"), 1u);

  // A changed key goes out at once.
  store->nowPlaying.set(false);
  send(*store, false);
  ASSERT_TRUE(listener.waitFor(5));
}

TEST_F(StoreFaceBeacon, FrameIsALengthAndTheLightMembers) {
  auto store = posterStore();
  store->tvLegacyPush.initialise(false);
  store->nowCutout.set(AppStore::Bytes{1, 2, 3});
  store->cutoutKey.set("Song|Artist|Album");
  store->faceMark = AppStore::FaceMark{"Song|Artist|Album|Player", {4, 5, 6}};
  store->nowArtwork.set(solidArt(0xff0000ff));
  store->nowLyrics.set("[00:01.00]la\n");
  engine->script.sourceMode = "discrete 7.1.4";
  setSpeakers(*store, {makeSpeaker("eighteen-character", {RoleSet{Role::L}}),
                       makeSpeaker("nineteen-characters", {RoleSet{Role::R}}),
                       makeSpeaker("unrouted"),
                       makeSpeaker("gone", {RoleSet{Role::C}}, DeviceKind::portable, DeviceStatus::lost)});
  send(*store, true);
  ASSERT_TRUE(listener.waitFor(1));
  const std::string raw = listener.frames()[0];
  ASSERT_GE(raw.size(), 4u);
  const uint32_t n = (uint32_t(uint8_t(raw[0])) << 24) | (uint32_t(uint8_t(raw[1])) << 16) |
                     (uint32_t(uint8_t(raw[2])) << 8) | uint32_t(uint8_t(raw[3]));
  EXPECT_EQ(n, raw.size() - 4);
  json b = listener.json(0);
  EXPECT_EQ(b["v"], 2);
  // An unkeyed node is told where the face lives and nothing more (TheBeaconHoldsNoToken).
  EXPECT_EQ(b["face_url"], std::string("http://") + kLan + ":" + std::to_string(store->remote->port()) + "/face");
  EXPECT_EQ(b["title"], "Song");
  EXPECT_EQ(b["format"], "7.1.4");
  EXPECT_EQ(b["line"], "Dolby Atmos \u00b7 discrete PCM \u00b7 48 kHz");
  EXPECT_EQ(b["speakers"], json({"eighteen-character", "nineteen-charact\u2026"}));
  EXPECT_EQ(b["sync"], "clock-locked");
  EXPECT_TRUE(b["live"].get<bool>());
  EXPECT_TRUE(b["playing"].get<bool>());
  for (const char* heavy : {"lyrics", "art", "cut", "mark"}) EXPECT_FALSE(b.contains(heavy)) << heavy;
  EXPECT_EQ(b.size(), 17u);
  // The line names the byte count and the host; the event log never sees it.
  EXPECT_EQ(notesContaining("poster: sent " + std::to_string(raw.size()) + " B beacon to 127.0.0.1"), 1u);
}

// The beacon crosses the network unsealed: a keyed node's carries the face's own credential,
// which reads the face and nothing else, an unkeyed node's none; no beacon holds the pairing
// token in any spelling.
TEST_F(StoreFaceBeacon, TheBeaconHoldsNoToken) {
  auto store = posterStore();
  const std::string faceBase = std::string("http://") + kLan + ":" + std::to_string(store->remote->port()) + "/face";
  store->nowLyrics.set("[00:01.00]la\n");
  store->lyricsKey.set("Song|Artist|Album");
  store->tvLegacyPush.set(true);  // every member that can travel
  ASSERT_TRUE(listener.waitFor(1));
  EXPECT_EQ(listener.json(0)["face_url"], faceBase);

  NetNode::setKeyOverride(std::map<std::string, NetNode::KeyBytes>{{"net:tv", NetNode::KeyBytes(32, 7)}});
  send(*store, true);
  NetNode::setKeyOverride(std::nullopt);
  ASSERT_TRUE(listener.waitFor(2));
  EXPECT_EQ(listener.json(1)["face_url"], faceBase + "#t=" + store->remote->faceCredential());

  for (const auto& frame : listener.frames()) {
    const auto found = SecretScan::find(frame, store->remote->token());
    EXPECT_FALSE(found) << *found << " in " << frame;
  }
}

TEST_F(StoreFaceBeacon, TitleFallbacksAndStereoFormat) {
  auto store = posterStore();
  store->nowTitle.set("");
  send(*store, true);
  store->live.set(false);
  send(*store, true);
  ASSERT_TRUE(listener.waitFor(2));
  EXPECT_EQ(listener.json(0)["title"], "System audio");
  EXPECT_EQ(listener.json(0)["format"], "2.0");
  EXPECT_EQ(listener.json(0)["line"], "stereo PCM \u00b7 48 kHz");
  EXPECT_EQ(listener.json(1)["title"], "Array stopped");
  EXPECT_EQ(listener.json(1)["sync"], "");
}

TEST_F(StoreFaceBeacon, LegacyPushSendsHeavyMembersOnceAndTheArtAfterItsEncode) {
  auto store = posterStore();
  store->nowLyrics.set("[00:01.00]la\n");
  store->lyricsKey.set("Song|Artist|Album");
  store->nowCutout.set(AppStore::Bytes{1, 2, 3});
  store->cutoutKey.set("Song|Artist|Album");
  store->faceMark = AppStore::FaceMark{"Song|Artist|Album|Player", {4, 5, 6}};
  store->nowArtwork.set(solidArt(0x3366ccff, 2000));
  store->tvLegacyPush.set(true);  // the switch forces a beacon
  EXPECT_EQ(settings->boolValue("tv.legacy"), true);
  ASSERT_TRUE(listener.waitFor(1));
  json first = listener.json(0);
  EXPECT_EQ(first["lyrics"], "[00:01.00]la\n");
  EXPECT_EQ(first["cut"], "AQID");
  EXPECT_EQ(first["mark"], "BAUG");
  EXPECT_FALSE(first.contains("art"));

  // The encode ends on a worker; its forced beacon carries the art and nothing sent before.
  ASSERT_TRUE(settle([&] { return listener.frames().size() >= 2; }));
  json second = listener.json(1);
  ASSERT_TRUE(second.contains("art"));
  for (const char* sent : {"lyrics", "cut", "mark"}) EXPECT_FALSE(second.contains(sent)) << sent;
  auto jpg = Base64::decode(second["art"].get<std::string>());
  ASSERT_TRUE(jpg);
  auto size = ImageDecode::pixelSize(std::span<const uint8_t>(jpg->data(), jpg->size()));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1280);

  // A full send a minute later carries everything again, the art from the cache.
  loop.advance(61);
  send(*store, true);
  ASSERT_TRUE(listener.waitFor(3));
  json third = listener.json(2);
  for (const char* heavy : {"lyrics", "art", "cut", "mark"}) EXPECT_TRUE(third.contains(heavy)) << heavy;
}

TEST_F(StoreFaceBeacon, ThreeRefusalsPauseAHostForFiveMinutes) {
  listNode("net:tv");
  const ClosedPort closed;
  auto store = faceStore(faceOptions(closed.port()));
  const std::string pauseLine = "beacon: 127.0.0.1 has no face listener (3 refusals) \u2014 paused 5 min";
  for (int i = 0; i < 3; ++i) send(*store, true);
  EXPECT_EQ(notesContaining(pauseLine), 1u);
  // Paused: no attempt, so no count towards another pause.
  loop.advance(299);
  for (int i = 0; i < 3; ++i) send(*store, true);
  EXPECT_EQ(notesContaining(pauseLine), 1u);
  // The pause is over: the count starts again from 0, and a host that stays silent pauses
  // again without a second line.
  loop.advance(2);
  for (int i = 0; i < 2; ++i) send(*store, true);
  EXPECT_EQ(notesContaining(pauseLine), 1u);
  send(*store, true);
  EXPECT_EQ(notesContaining(pauseLine), 1u);
  loop.advance(299);
  for (int i = 0; i < 3; ++i) send(*store, true);
  EXPECT_EQ(notesContaining(pauseLine), 1u);
  // A third pause in the same silence: still the one line.
  loop.advance(2);
  for (int i = 0; i < 3; ++i) send(*store, true);
  EXPECT_EQ(notesContaining(pauseLine), 1u);
}

TEST_F(StoreFaceBeacon, AHostThatAnswersBetweenPausesIsNotedAgain) {
  listNode("net:tv");
  const ClosedPort closed;
  const uint16_t port = closed.port();
  auto store = faceStore(faceOptions(port));
  const std::string pauseLine = "beacon: 127.0.0.1 has no face listener (3 refusals) \u2014 paused 5 min";
  for (int i = 0; i < 3; ++i) send(*store, true);
  EXPECT_EQ(notesContaining(pauseLine), 1u);
  loop.advance(301);
  {
    BeaconListener up(port);
    send(*store, true);  // sent: the episode ends, and the log says so
    ASSERT_TRUE(up.waitFor(1));
    send(*store, true);  // the next one is no event: no second line
    ASSERT_TRUE(up.waitFor(2));
  }
  EXPECT_EQ(notesContaining("beacon: 127.0.0.1 answers again \u2014 beacons resumed"), 1u);
  EXPECT_EQ(notesContaining("poster: sent"), 0u);
  for (int i = 0; i < 3; ++i) send(*store, true);
  EXPECT_EQ(notesContaining(pauseLine), 2u);
}

// The lifecycle log is a log of events: an hour of beacons every 5 s (720 sends) to a face that
// listens, with one 20-minute silence in it, adds the first send, the pause and the resumption.
TEST_F(StoreFaceBeacon, AnHourOfBeaconsAddsAFewLines) {
  listNode("net:tv");
  const ClosedPort closed;
  const uint16_t port = closed.port();
  auto store = faceStore(faceOptions(port));
  store->live.set(true);
  store->nowTitle.set("Song");
  store->nowPlaying.set(true);
  auto up = std::make_unique<BeaconListener>(port);
  for (int tick = 0; tick < 720; ++tick) {
    const bool silent = tick >= 300 && tick < 540;  // minutes 25 to 45: the face is off
    if (silent && up) up.reset();
    if (!silent && !up) up = std::make_unique<BeaconListener>(port);
    send(*store, true);
    loop.advance(5);
  }
  // After the silence the host is tried again once its pause is over (at most 5 minutes).
  EXPECT_TRUE(up->waitFor(720 - 540 - 60));
  std::string lines;
  for (const auto& l : newNotes()) lines += l + "\n";
  EXPECT_EQ(notesContaining("poster: sent"), 1u) << lines;
  EXPECT_EQ(notesContaining("has no face listener"), 1u) << lines;
  EXPECT_EQ(notesContaining("answers again"), 1u) << lines;
  EXPECT_EQ(notesContaining("beacon"), 3u) << lines;  // nothing else of the beacon's
}

TEST_F(StoreFaceBeacon, ASuccessClearsTheRefusalCount) {
  listNode("net:tv");
  const ClosedPort closed;
  const uint16_t port = closed.port();
  auto store = faceStore(faceOptions(port));
  send(*store, true);  // refused
  {
    BeaconListener up(port);
    send(*store, true);  // sent
    ASSERT_TRUE(up.waitFor(1));
  }
  send(*store, true);  // refused
  send(*store, true);  // refused
  EXPECT_EQ(notesContaining("has no face listener"), 0u);
  EXPECT_EQ(notesContaining("poster: sent"), 1u);
}

TEST_F(StoreFaceBeacon, AConnectThatHangsGivesUpAndCountsAsARefusal) {
  listNode("net:tv");
  const ClosedPort closed;
  const uint16_t port = closed.port();
  auto store = faceStore(faceOptions(port));
  send(*store, true);
  send(*store, true);
  // A listener that never accepts, its one-place queue taken: the next connect hangs.
  BeaconListener full(port, 0, false);
  int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto started = std::chrono::steady_clock::now();
  send(*store, true);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(filler);
  EXPECT_LT(took, 10.0);
  EXPECT_GE(took, 1.5);
  EXPECT_EQ(notesContaining("has no face listener (3 refusals)"), 1u);
}

TEST_F(StoreFaceBeacon, SentLinesStayOutOfTheEventLog) {
  ScopedEventLog events;
  auto store = posterStore();
  send(*store, true);
  LifecycleNote::write("beacon test marker");
  events.log->flush();
  EXPECT_EQ(notesContaining("poster: sent"), 1u);
  bool marker = false;
  for (const auto& e : events.log->tail(200)) {
    EXPECT_EQ(e.text.find("poster: sent"), std::string::npos);
    marker = marker || e.text == "beacon test marker";
  }
  EXPECT_TRUE(marker);
}

// ---- under FACE_SMOKE ----

class StoreFaceBeaconSmoke : public FaceFixture {};

TEST_F(StoreFaceBeaconSmoke, NoBeaconIsEverBuilt) {
  if (AppStore::beaconAllowed()) GTEST_SKIP() << "runs with FACE_SMOKE in the environment";
  BeaconListener listener;
  listNode("net:tv");
  auto store = faceStore(faceOptions(listener.port()));
  store->live.set(true);
  store->tvLegacyPush.set(true);
  store->sendBeacon(true);
  store->sendBeacon(false);
  AppStore::waitForBeaconsForTesting();
  EXPECT_EQ(store->lastPosterKey.get(), "");
  EXPECT_EQ(notesContaining("poster: sent"), 0u);
  EXPECT_TRUE(listener.frames().empty());
}

// ---- the meter datagram ----

class MeterDatagram : public FaceFixture {
 protected:
  void SetUp() override {
    FaceFixture::SetUp();
    socket = *UdpSocket::bound(UdpAddress::loopback(0));
    listNode(primaryUID());
    AppStore::Options o = options();
    o.meterPort = socket.localAddress()->port;
    store = AppStore::make(engine, discovery, true, o);
    store->live.set(true);
    store->tvLegacyPush.initialise(true);
    store->master.set(0.1);
  }

  std::optional<std::string> receive() {
    uint8_t buf[512];
    socket.setReceiveTimeout(5'000'000);
    auto got = socket.receive(std::span(buf));
    if (!got) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(buf), *got);
  }

  UdpSocket socket;
  std::shared_ptr<AppStore> store;
};

TEST_F(MeterDatagram, TextIsExactInTheCLocaleWhateverTheProcessLocale) {
  TempDir dir;
  const std::string comma = privateCommaLocale(dir);
  if (!comma.empty()) std::setlocale(LC_ALL, comma.c_str());
  store->pushMeters(0.042, 0.03, 0.031, -1.5);
  auto text = receive();
  std::setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"v":0.042,"l":0.030,"r":0.031,"g":-1.5,"m":0.10})");
}

TEST_F(MeterDatagram, EachUnmetConditionSendsNothing) {
  store->live.set(false);
  store->pushMeters(0.5, 0.5, 0.5, -9);
  store->live.set(true);
  for (const char* mode : {"mirror", "off"}) {
    store->tvMode.set(mode);
    store->pushMeters(0.5, 0.5, 0.5, -9);
  }
  store->tvMode.set("poster");
  store->tvLegacyPush.set(false);
  store->pushMeters(0.5, 0.5, 0.5, -9);
  store->tvLegacyPush.set(true);
  // The primary node listed but not seen, then not listed at all.
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  NetNodeProbe::resetForTesting();
  listNode(primaryUID(), false);
  store->pushMeters(0.5, 0.5, 0.5, -9);
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{});
  store->pushMeters(0.5, 0.5, 0.5, -9);

  // Only the one call whose conditions hold reaches the node.
  NetNodeProbe::resetForTesting();
  listNode(primaryUID());
  ASSERT_TRUE(NetNodeProbe::forNode(primaryUID())->seen());
  store->pushMeters(0.001, 0.002, 0.003, -4);
  auto text = receive();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"v":0.001,"l":0.002,"r":0.003,"g":-4.0,"m":0.10})");
}
