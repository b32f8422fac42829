// The phone calibration routes over loopback: the begin body, the store's refusals, the wait for
// the run to be ready, and the upload's rendezvous with its bounded waits.
#include <gtest/gtest.h>

#include <future>

#include "measure/RemoteCalSession.hpp"
#include "remote/RemoteServerHarness.hpp"

namespace {

// Exercises /cal/begin and /cal/upload on a server over loopback, with a fake store that refuses
// or grants each begin. A granted begin makes a RemoteCalSession that the test reaches through
// current(); the request then blocks until the test calls markReady or finish, so it mostly runs
// in std::async. An upload puts its recording into that session and blocks until finish supplies
// the outcome or the upload wait runs out. Only one unfinished calibration can be claimed in the
// process, so the fixture clears it around each test. The recordings are silent mono 48 kHz files
// built in memory.
std::string wav(int bits, int frames = 4800) {
  const int bytesPerSample = bits / 8;
  // The default 4800 frames are a tenth of a second at 48 kHz: 9600 bytes at 16 bits, 14400 at 24.
  const uint32_t data = uint32_t(frames * bytesPerSample);
  std::string out;
  // WAV integers are little-endian; shifting out the low byte first gives that order whatever the
  // host's.
  const auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
  };
  const auto u16 = [&](uint16_t v) {
    out.push_back(char(v));
    out.push_back(char(v >> 8));
  };
  out += "RIFF";
  // The RIFF size leaves out the eight bytes up to and including itself: 36 more header bytes,
  // then the samples, so 9636 for 4800 frames at 16 bits.
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(48000);
  u32(48000 * bytesPerSample);
  u16(uint16_t(bytesPerSample));
  u16(uint16_t(bits));
  out += "data";
  u32(data);
  out.append(data, '\0');
  return out;
}

// A server whose store grants every begin with a fresh rendezvous the test can drive.
class PhoneCalRoute : public ::testing::Test {
 protected:
  RemoteServer::Options options(double beginWait, double uploadWait) {
    auto o = testOptions();
    o.heartbeat = 1000;
    o.calBeginWait = beginWait;
    o.calUploadWait = uploadWait;
    return o;
  }
  // The callback captures the fixture, so the harness must go first; as a local of the test body
  // it is gone before TearDown.
  void grant(RemoteHarness& h) {
    h.store->setBegin([this](const std::string& uid, bool control, int rate) {
      auto s = std::make_shared<RemoteCalSession>(uid, "Phone", control, std::nullopt, rate);
      if (!RemoteCalSession::claim(s)) return PhoneCalBegin::refused(409, "Another phone is calibrating.");
      // Stored only after the claim succeeded, so current() never hands out a refused session. The
      // lock is needed because the test polls current() while a begin is being handled.
      std::lock_guard<std::mutex> lock(mutex);
      session = s;
      return PhoneCalBegin::started(s);
    });
  }
  // Returns a reference of the caller's own, so a session stays alive after a later grant replaces
  // the member.
  std::shared_ptr<RemoteCalSession> current() {
    std::lock_guard<std::mutex> lock(mutex);
    return session;
  }
  // The process's current calibration is left as none the routes answer to: a finished one that
  // names no phone (a late upload would otherwise be given the last test's result).
  void SetUp() override { clearCurrent(); }
  void TearDown() override {
    // An unfinished session would make the claim in clearCurrent() fail, so it is ended first.
    if (auto s = current(); s && !s->outcome) s->finish({});
    clearCurrent();
  }
  static void clearCurrent() {
    auto none = std::make_shared<RemoteCalSession>("", "", false, std::nullopt, 48000);
    // Finished before it is claimed, so that it cannot block the claim of the next grant.
    none->finish({});
    EXPECT_TRUE(RemoteCalSession::claim(none)) << "a calibration left unfinished by another test";
  }
  std::mutex mutex;
  std::shared_ptr<RemoteCalSession> session;
};

nlohmann::json bodyJSON(const std::string& reply) { return nlohmann::json::parse(bodyOf(reply)); }

}  // namespace

TEST_F(PhoneCalRoute, BeginBodiesAndRefusals) {
  RemoteHarness h(options(5, 5));
  EXPECT_EQ(statusOf(h.post(h.withToken("/cal/begin"), R"({"uid":""})")), 400);
  // 129 characters is one past the longest uid taken; the 128 below get through.
  EXPECT_EQ(statusOf(h.post(h.withToken("/cal/begin"), "{\"uid\":\"" + std::string(129, 'p') + "\"}")), 400);
  const std::string bad = h.post(h.withToken("/cal/begin"), "[]");
  EXPECT_EQ(bodyOf(bad), R"({"error":"begin needs a JSON body with \"uid\"","message":"begin needs a JSON body with \"uid\"","needsControl":false,"ok":false})");
  EXPECT_TRUE(h.store->begins().empty());

  const std::string u128(128, 'p');
  // These bodies all pass the checks and reach the store; with no grant set up, the 409 is the
  // store's answer.
  for (const std::string& body :
       {"{\"uid\":\"" + u128 + "\"}", std::string(R"({"uid":"a","sampleRate":44100.9,"control":"on"})"),
        std::string(R"({"uid":"b","sampleRate":"44100","control":"maybe"})"),
        std::string(R"({"uid":"c","sampleRate":1e30})")})
    EXPECT_EQ(statusOf(h.post(h.withToken("/cal/begin"), body)), 409) << body;
  const auto begins = h.store->begins();
  ASSERT_EQ(begins.size(), 4u);
  EXPECT_EQ(begins[0].uid, u128);
  // A rate that is missing, a string or too large for an int becomes 48000, while 44100.9 just
  // loses its fraction. Control given as "on" counts as true, "maybe" as false.
  EXPECT_EQ(begins[0].sampleRate, 48000);
  EXPECT_EQ(begins[1].sampleRate, 44100);
  EXPECT_TRUE(begins[1].control);
  EXPECT_EQ(begins[2].sampleRate, 48000);
  EXPECT_FALSE(begins[2].control);
  EXPECT_EQ(begins[3].sampleRate, 48000);

  h.store->setBegin([](const std::string&, bool, int) { return PhoneCalBegin::refused(409, "Busy."); });
  EXPECT_EQ(bodyOf(h.post(h.withToken("/cal/begin"), R"({"uid":"a"})")),
            R"({"error":"Busy.","message":"Busy.","needsControl":false,"ok":false})");
  h.store->setBegin([](const std::string&, bool, int) { return PhoneCalBegin::needsControlRun(409, "Beside."); });
  const std::string needs = h.post(h.withToken("/cal/begin"), R"({"uid":"a"})");
  EXPECT_EQ(statusOf(needs), 409);
  EXPECT_EQ(bodyJSON(needs)["needsControl"], true);
  EXPECT_EQ(h.store->snapshots.load(), 0);  // refusals neither wait nor broadcast
}

TEST_F(PhoneCalRoute, BeginWaitsForTheRunToBeReady) {
  RemoteHarness h(options(20, 5));
  grant(h);
  auto reply = std::async(std::launch::async, [&] {
    return h.post(h.withToken("/cal/begin"), R"({"uid":"net:phone","control":true,"sampleRate":44100})");
  });
  ASSERT_TRUE(eventually([&] { return current() != nullptr; }));
  auto s = current();
  const auto ready = s->markReady(250, 2.3456);
  const std::string answer = reply.get();
  EXPECT_EQ(statusOf(answer), 200);
  const auto j = bodyJSON(answer);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["run"], s->id);
  EXPECT_EQ(j["control"], true);
  EXPECT_EQ(j["leadMs"], ready.leadMs);
  // Seconds go out rounded to the millisecond, so 2.3456 would be sent as 2.346 and recordSeconds
  // as 3.346.
  EXPECT_DOUBLE_EQ(j["seconds"].get<double>(), std::round(ready.seconds * 1000) / 1000);
  EXPECT_DOUBLE_EQ(j["recordSeconds"].get<double>(), j["seconds"].get<double>() + 1);
  EXPECT_EQ(j["startAt"], ready.startAtEpochMs);
  EXPECT_EQ(j["sampleRate"], 44100);
  EXPECT_EQ(h.store->snapshots.load(), 1);  // the grant's forced broadcast
}

TEST_F(PhoneCalRoute, BeginThatNeverGetsReadyOrFailsFirst) {
  RemoteHarness h(options(0.2, 5));
  grant(h);
  // Nobody marks this session ready, so the call returns by itself once the 0.2 s wait is over.
  const std::string late = h.post(h.withToken("/cal/begin"), R"({"uid":"net:phone"})");
  EXPECT_EQ(statusOf(late), 503);
  EXPECT_EQ(bodyJSON(late)["message"], "The computer took too long to get the speakers ready \u2014 try again.");
  // The second server's grant claims in the same process and would be refused while this session
  // is unfinished.
  current()->finish({});

  RemoteHarness h2(options(20, 5));
  grant(h2);
  auto reply = std::async(std::launch::async, [&] { return h2.post(h2.withToken("/cal/begin"), R"({"uid":"net:two"})"); });
  // The first session is still in current() until the second grant, so a null check alone would
  // pass too early and finish the wrong one.
  ASSERT_TRUE(eventually([&] { return current() && current()->uid == "net:two"; }));
  RemoteCalSession::Outcome failed;
  failed.message = "The chirps did not play.";
  // Finishing before ready releases the begin at once with the outcome's message, long before its
  // 20 s wait ends.
  current()->finish(failed);
  const std::string answer = reply.get();
  EXPECT_EQ(statusOf(answer), 409);
  EXPECT_EQ(bodyJSON(answer)["message"], "The chirps did not play.");
}

TEST_F(PhoneCalRoute, UploadsMeetTheRendezvous) {
  RemoteHarness h(options(20, 30));
  grant(h);
  const std::string noUid = h.post(h.withToken("/cal/upload"), wav(16));
  EXPECT_EQ(statusOf(noUid), 400);
  EXPECT_EQ(bodyOf(noUid), R"({"error":"upload needs ?uid=","message":"upload needs ?uid=","ok":false})");
  EXPECT_EQ(statusOf(h.post(h.withToken("/cal/upload?uid=net:phone"), wav(16))), 409);  // nothing waits yet

  auto begin = std::async(std::launch::async, [&] { return h.post(h.withToken("/cal/begin"), R"({"uid":"net:phone"})"); });
  ASSERT_TRUE(eventually([&] { return current() != nullptr; }));
  current()->markReady(100, 1);
  EXPECT_EQ(statusOf(begin.get()), 200);

  // The 24-bit file is refused without using up the rendezvous: the 16-bit upload that follows is
  // still taken. The uid matches whatever its letter case.
  EXPECT_EQ(statusOf(h.post(h.withToken("/cal/upload?uid=NET:Phone"), wav(24))), 400);
  auto first = std::async(std::launch::async, [&] { return h.post(h.withToken("/cal/upload?uid=NET:Phone"), wav(16)); });
  // Waits until the first recording is in place; otherwise the second upload could arrive earlier
  // and be the one that waits.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(current()->mutex);
    return current()->recording.has_value();
  }));
  // A second upload while the first waits answers at once and holds no thread.
  const auto start = std::chrono::steady_clock::now();
  const std::string second = h.post(h.withToken("/cal/upload?uid=net:phone"), wav(16));
  // The upload wait is 30 s, so an answer within 10 s shows that the second request did not sit
  // through it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(statusOf(second), 409);
  EXPECT_EQ(bodyJSON(second)["message"], "This calibration already has its recording.");

  RemoteCalSession::Outcome done;
  done.ok = true;
  done.message = "Calibrated";
  done.offsetMs = 1.25;
  current()->finish(done);
  const std::string result = first.get();
  EXPECT_EQ(statusOf(result), 200);
  EXPECT_EQ(bodyOf(result), done.json().dump());
  // Once the result is known, a late upload gets it too.
  EXPECT_EQ(bodyOf(h.post(h.withToken("/cal/upload?uid=net:phone"), wav(16))), done.json().dump());
}

TEST_F(PhoneCalRoute, AnUploadWithoutAResultInTimeSaysTheHostIsStillAnalysing) {
  RemoteHarness h(options(20, 0.3));
  grant(h);
  auto begin = std::async(std::launch::async, [&] { return h.post(h.withToken("/cal/begin"), R"({"uid":"net:phone"})"); });
  ASSERT_TRUE(eventually([&] { return current() != nullptr; }));
  current()->markReady(100, 1);
  begin.get();
  // No one finishes the session here, so the upload gives up after 0.3 s; TearDown ends the
  // session afterwards.
  const std::string reply = h.post(h.withToken("/cal/upload?uid=net:phone"), wav(16));
  EXPECT_EQ(statusOf(reply), 200);
  const auto j = bodyJSON(reply);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["message"], "The computer is still analysing \u2014 look at the computer for the result.");
}
