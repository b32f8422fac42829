// Phone calibration requests: the checks as one table over the facts, the store's refusals and
// its start over the real engine on the simulated audio system, and the phone's answer when the
// Calibrate run ends.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "StoreFixture.hpp"
#include "engine/RealAudioEngine.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "store/rules/PhoneCalChecks.hpp"
#include "support/TempDir.hpp"

namespace {

// Follows a phone's calibration request from the checks that accept or refuse it to the message
// the phone reads when the run ends. The table tests call PhoneCalChecks with hand-made facts; the
// fixtures send the same kinds of request through AppStore. The two sides meet in a
// RemoteCalSession, whose mutex and condition variable guard the outcome a phone thread waits for.
// The current session belongs to the process, so it outlives a single test and has to be settled
// before another claim. With the recording engine the test ends the task itself; with the real
// engine the main loop must be drained until the task ends.
constexpr const char* kJoinFirst = "This phone isn't part of the array yet — join it first, then calibrate.";
constexpr const char* kNoChirps = "This computer can't play the chirps right now.";
constexpr const char* kNeedsControl =
    "Put the phone next to the computer for this one — the first run from a phone measures its microphone's delay "
    "against the computer's.";
constexpr const char* kAnotherPhone = "Another phone is calibrating — try again when it finishes.";

// Leaves an outcome in the process's current session, so the next claim succeeds.
void settleCurrent(const std::string& uid) {
  // A uid without a current session is simply passed over, so teardown can name phones a test did
  // not use.
  if (auto s = RemoteCalSession::current(uid)) {
    std::lock_guard<std::mutex> lock(s->mutex);
    // An outcome that is already there is kept; the default fills in just for an unfinished
    // session.
    if (!s->outcome) s->outcome = RemoteCalSession::Outcome{};
  }
}

// Being listed here is what gets a uid past the membership check: with net:phone alone listed, a
// request from net:stranger is answered with 403.
void listPhoneNode(const std::string& uid, const std::string& name) {
  NetNode::upsert(NetNode::Entry(uid, "127.0.0.1", name, quietNodePort()), false, false);
}

}  // namespace

// ---- the checks as one table ----

TEST(StorePhoneCalChecks, TheRunLawOfAPhoneRun) {
  using CalAnalysis::RunLaw;
  // The first argument is the control flag, the second the stored offset. A control run is lawful
  // with or without an offset, while a seat run carries its offset along and is refused without
  // one.
  EXPECT_EQ(PhoneCalChecks::runLaw(false, std::nullopt), RunLaw::refusal(kNeedsControl));
  EXPECT_EQ(PhoneCalChecks::runLaw(true, std::nullopt), RunLaw::control());
  EXPECT_EQ(PhoneCalChecks::runLaw(false, 41.5), RunLaw::seat(41.5));
  EXPECT_EQ(PhoneCalChecks::runLaw(true, 41.5), RunLaw::control());
  // A NaN sits in an engaged optional, so testing for presence alone would let it through as a
  // seat offset.
  EXPECT_EQ(PhoneCalChecks::runLaw(false, std::numeric_limits<double>::quiet_NaN()), RunLaw::refusal(kNeedsControl));
}

// Each case edits a copy of facts that pass, and the number in its name is the position of the
// check it aims at. A new check needs a case that breaks it alone, and one that also breaks a
// later check if their order matters.
TEST(StorePhoneCalChecks, TheFirstFailingCheckAnswersAndTheClaimComesLast) {
  // The baseline is a seat run: control keeps its default, which is why removing the offset is
  // enough to fail check 8.
  PhoneCalChecks::Facts pass;
  pass.entryFound = true;
  pass.realEngine = true;
  pass.sampleRate = 48000;
  pass.routedCount = 2;
  pass.supportedTasks = {TaskKind::cal, TaskKind::tun, TaskKind::reb};
  pass.storedOffsetMs = 41.5;

  using Kind = PhoneCalBegin::Kind;
  struct Case {
    const char* what;
    std::function<void(PhoneCalChecks::Facts&)> edit;
    Kind kind;
    int status;
    std::string message;
  };
  const std::string busyTune = "The computer is busy (Tune) — try again when it finishes.";
  // The rate limits are inclusive: 8000 and 192000 start, 7999 and 192001 are refused. Started
  // rows expect status 0 and an empty message, since both fields carry the refusal.
  const std::vector<Case> cases = {
      {"1 not a member", [](auto& f) { f.entryFound = false; }, Kind::refused, 403, kJoinFirst},
      {"2 mock engine", [](auto& f) { f.realEngine = false; }, Kind::refused, 409, kNoChirps},
      {"3 rate 7999", [](auto& f) { f.sampleRate = 7999; }, Kind::refused, 400,
       "The phone's recording rate (7999 Hz) isn't usable."},
      {"3 rate 192001", [](auto& f) { f.sampleRate = 192001; }, Kind::refused, 400,
       "The phone's recording rate (192001 Hz) isn't usable."},
      {"3 rate 8000", [](auto& f) { f.sampleRate = 8000; }, Kind::started, 0, ""},
      {"3 rate 192000", [](auto& f) { f.sampleRate = 192000; }, Kind::started, 0, ""},
      {"4 calibrating", [](auto& f) { f.runningTask = TaskKind::cal; }, Kind::refused, 409,
       "The computer is busy (Calibrate) — try again when it finishes."},
      {"4 tuning", [](auto& f) { f.runningTask = TaskKind::tun; }, Kind::refused, 409, busyTune},
      {"4 rebuilding", [](auto& f) { f.runningTask = TaskKind::reb; }, Kind::refused, 409,
       "The computer is busy (Rebuild) — try again when it finishes."},
      {"5 starting", [](auto& f) { f.starting = true; }, Kind::refused, 409,
       "The array is starting — try again in a moment."},
      {"6 nothing routed", [](auto& f) { f.routedCount = 0; }, Kind::refused, 409,
       "No speakers are set up yet — assign them on the computer first."},
      {"7 no calibrate", [](auto& f) { f.supportedTasks = {TaskKind::tun}; }, Kind::refused, 409,
       "This computer can't calibrate."},
      {"8 no offset", [](auto& f) { f.storedOffsetMs.reset(); }, Kind::needsControlRun, 409, kNeedsControl},
      {"8 NaN offset", [](auto& f) { f.storedOffsetMs = std::nan(""); }, Kind::needsControlRun, 409, kNeedsControl},
      {"8 control without offset",
       [](auto& f) {
         // Clearing the offset alone gives needsControlRun, as in the rows above; with control set
         // as well, the same facts start.
         f.storedOffsetMs.reset();
         f.control = true;
       },
       Kind::started, 0, ""},
      {"4 and 6 both fail",
       [](auto& f) {
         // Check 4 comes before check 6, so the busy message wins over the one about missing
         // speakers.
         f.runningTask = TaskKind::tun;
         f.routedCount = 0;
       },
       Kind::refused, 409, busyTune},
      {"2 and 8 both fail",
       [](auto& f) {
         // The engine is checked before the offset, so a phone isn't sent to do a control run on a
         // computer that can't play the chirps.
         f.realEngine = false;
         f.storedOffsetMs.reset();
       },
       Kind::refused, 409, kNoChirps},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    PhoneCalChecks::Facts facts = pass;
    c.edit(facts);
    int claims = 0;
    std::optional<double> claimedOffset;
    // Built after the edit, so it carries the case's own control flag and rate; its identity is
    // compared below.
    auto session = std::make_shared<RemoteCalSession>("net:p", "P", facts.control, std::nullopt, facts.sampleRate);
    // The callback stands in for the real claim and records how often it is called and with which
    // offset.
    PhoneCalBegin begin = PhoneCalChecks::decide(facts, [&](std::optional<double> offset) {
      ++claims;
      claimedOffset = offset;
      return session;
    });
    EXPECT_EQ(begin.kind, c.kind) << c.what;
    EXPECT_EQ(begin.status, c.status) << c.what;
    EXPECT_EQ(begin.message, c.message) << c.what;
    // needsControlRun shares status 409 with plain refusals, so the kind is what tells the two
    // apart.
    EXPECT_EQ(begin.needsControl(), c.kind == Kind::needsControlRun) << c.what;
    // A refused request must not claim, or it would hold the single session slot without a run to
    // release it.
    EXPECT_EQ(claims, c.kind == Kind::started ? 1 : 0) << c.what;
    if (c.kind == Kind::started) {
      EXPECT_EQ(begin.session, session) << c.what;
      // The started seat cases must pass on the stored 41.5; the control case passes no offset.
      EXPECT_EQ(claimedOffset, facts.control ? std::nullopt : std::optional<double>(41.5)) << c.what;
    }
  }

  // 9: the claim refuses while another session has no outcome.
  PhoneCalBegin taken = PhoneCalChecks::decide(pass, [](std::optional<double>) { return nullptr; });
  // Here all the facts pass and the null from the claim alone makes the refusal.
  EXPECT_EQ(taken.kind, Kind::refused);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.message, kAnotherPhone);
}

// ---- the store ----

class StorePhoneCal : public StoreFixture {
 protected:
  // Sessions left without an outcome would make a later test's claim fail with the message about
  // another phone. Add any new uid that a test claims to this list.
  void TearDown() override {
    for (const char* uid : {"net:phone", "net:other"}) settleCurrent(uid);
    StoreFixture::TearDown();
  }

  // A store over the recording engine with a listed phone node and a routed speaker.
  std::shared_ptr<AppStore> recordingStore() {
    listPhoneNode("net:phone", "Phone");
    auto store = makeStore();
    // The role on its one channel makes the speaker count as routed.
    setSpeakers(*store, {makeSpeaker("usb:1", {RoleSet{Role::L}})});
    return store;
  }

  // Runs a Calibrate task with the session over the recording engine and ends it with error.
  RemoteCalSession::Outcome outcomeOf(AppStore& store, const std::shared_ptr<RemoteCalSession>& session,
                                      std::optional<std::string> error) {
    // The session goes straight to run because beginPhoneCalibration refuses any engine but the
    // real one, this recording one included.
    store.run(TaskKind::cal, session);
    EXPECT_TRUE(engine->taskRunning());
    engine->finishTask(std::move(error));
    // The store handles the task's end on the main loop, so the outcome is read after the drain.
    loop.drain();
    std::lock_guard<std::mutex> lock(session->mutex);
    EXPECT_TRUE(session->outcome.has_value());
    // A missing outcome has already failed the expectation above; the default avoids reading an
    // empty optional.
    return session->outcome.value_or(RemoteCalSession::Outcome{});
  }
  // Fills in beforehand what a run would have measured: the arrival per speaker, the phone's
  // offset and an optional problem text.
  static std::shared_ptr<RemoteCalSession> measured(bool control, RemoteCalSession::MeasuredResult result) {
    auto s = std::make_shared<RemoteCalSession>("net:phone", "Phone", control, std::nullopt, 48000);
    s->measuredResult = std::move(result);
    return s;
  }
};

// The request is otherwise acceptable: a listed phone, a usable rate, a routed speaker, and a
// control run that needs no offset. Both values of simulated are tried because the engine's type
// decides, not that flag.
TEST_F(StorePhoneCal, AnEngineThatIsNotTheRealOneCannotPlayTheChirps) {
  auto store = recordingStore();
  for (bool simulated : {true, false}) {
    engine->script.simulated = simulated;
    // Cleared on each pass, so the empty call list below speaks for this request alone.
    engine->clearCalls();
    PhoneCalBegin begin = store->beginPhoneCalibration("net:phone", true, 48000);
    EXPECT_EQ(begin.kind, PhoneCalBegin::Kind::refused);
    EXPECT_EQ(begin.status, 409);
    EXPECT_EQ(begin.message, kNoChirps);
    EXPECT_FALSE(store->task.get());
    EXPECT_TRUE(engine->calls().empty());
  }
  EXPECT_FALSE(RemoteCalSession::current("net:phone"));
}

TEST_F(StorePhoneCal, TheOutcomeOfTheRun) {
  auto store = recordingStore();
  // Both uids named in the arrivals below become speakers of the store.
  setSpeakers(*store, {makeSpeaker("usb:1", {RoleSet{Role::L}}), makeSpeaker("net:far"), makeSpeaker("net:near")});
  using Outcome = RemoteCalSession::Outcome;
  using Speakers = std::vector<std::pair<std::string, double>>;
  auto plain = [] { return std::make_shared<RemoteCalSession>("net:phone", "Phone", true, std::nullopt, 48000); };

  // The exact text "Canceled." is reworded for the phone, while another error passes through
  // unchanged. A run that ends without error but with no measured result still counts as failed.
  Outcome canceled = outcomeOf(*store, plain(), "Canceled.");
  EXPECT_FALSE(canceled.ok);
  EXPECT_EQ(canceled.message, "The calibration was canceled on the computer.");
  EXPECT_EQ(outcomeOf(*store, plain(), "The microphone heard nothing.").message, "The microphone heard nothing.");
  Outcome nothing = outcomeOf(*store, plain(), std::nullopt);
  EXPECT_FALSE(nothing.ok);
  EXPECT_EQ(nothing.message, "The computer finished without a measurement — try again.");

  // The map iterates net:far before net:near, so the expected order, 3.2 ahead of 7.5, shows that
  // the outcome sorts by arrival and not by uid.
  const std::map<std::string, double> arrivals = {{"net:far", 7.5}, {"net:near", 3.2}};
  // The message rounds 12.4 to 12 ms, but offsetMs keeps the full value.
  Outcome control = outcomeOf(*store, measured(true, {arrivals, 12.4, std::nullopt}), std::nullopt);
  EXPECT_TRUE(control.ok);
  EXPECT_EQ(control.message, "This phone's microphone is measured (12 ms). Now take it to your seat and calibrate again.");
  EXPECT_EQ(control.offsetMs, 12.4);
  EXPECT_EQ(control.speakers, (Speakers{{"net:near", 3.2}, {"net:far", 7.5}}));

  // A seat run reports neither the offset nor the problem text, even when the result holds both.
  Outcome seat = outcomeOf(*store, measured(false, {arrivals, 12.4, "ignored"}), std::nullopt);
  EXPECT_TRUE(seat.ok);
  EXPECT_EQ(seat.message, "Calibrated from your seat.");
  EXPECT_EQ(seat.offsetMs, std::nullopt);
  EXPECT_EQ(seat.speakers, (Speakers{{"net:near", 3.2}, {"net:far", 7.5}}));

  // The computer's own calibration did succeed, so the speakers are still reported, but ok is
  // false and the offset of 12.4 is withheld.
  Outcome problem = outcomeOf(*store, measured(true, {arrivals, 12.4, "the chirps were too quiet"}), std::nullopt);
  EXPECT_FALSE(problem.ok);
  EXPECT_EQ(problem.message,
            "The computer calibrated from its own microphone, but this phone's delay wasn't measured: the chirps were "
            "too quiet");
  EXPECT_EQ(problem.offsetMs, std::nullopt);
  EXPECT_EQ(problem.speakers.size(), 2u);

  // With neither an offset nor a problem text the speakers are dropped too, unlike in the case
  // before.
  Outcome noOffset = outcomeOf(*store, measured(true, {arrivals, std::nullopt, std::nullopt}), std::nullopt);
  EXPECT_FALSE(noOffset.ok);
  EXPECT_EQ(noOffset.message, "This phone's delay wasn't measured — try again.");
  EXPECT_TRUE(noOffset.speakers.empty());
}

TEST_F(StorePhoneCal, CancelingOnTheHostWakesTheWaitingPhone) {
  auto store = recordingStore();
  auto session = std::make_shared<RemoteCalSession>("net:phone", "Phone", false, 3.0, 48000);
  store->run(TaskKind::cal, session);
  std::optional<std::string> heard;
  std::thread phone([&] {
    std::unique_lock<std::mutex> lock(session->mutex);
    // The predicate makes the wait correct even if the outcome is set before this thread starts
    // waiting. After 20 seconds heard stays empty and the test fails instead of hanging.
    if (session->cond.wait_for(lock, std::chrono::seconds(20), [&] { return session->outcome.has_value(); })) {
      heard = session->outcome->message;
    }
  });
  // Cancel and drain must come before the join, because the thread is waiting for the outcome they
  // produce.
  engine->cancelTask();
  loop.drain();
  phone.join();
  EXPECT_EQ(heard, "The calibration was canceled on the computer.");
}

// A store over the real engine on the simulated audio system.
class StorePhoneCalReal : public StorePhoneCal {
 protected:
  void SetUp() override {
    StorePhoneCal::SetUp();
    // Both directories point into the test's temporary folder, so the run's files stay out of the
    // user's own.
    setenv("QUILLARY_SUPPORT_DIR", (dir / "support").c_str(), 1);
    setenv("QUILLARY_DESKTOP_DIR", (dir / "desktop").c_str(), 1);
    SimAudioSystem::Options o;
    o.pacing = SimAudioSystem::Pacing::manual;
    setSharedAudioSystem(std::make_shared<SimAudioSystem>(o));
    real = RealAudioEngine::make();
  }
  // Takes things down in reverse: the store shares ownership of the engine, so it is released
  // first, then the engine, then the audio system beneath it.
  void TearDown() override {
    store.reset();
    real.reset();
    setSharedAudioSystem(nullptr);
    unsetenv("QUILLARY_SUPPORT_DIR");
    unsetenv("QUILLARY_DESKTOP_DIR");
    StorePhoneCal::TearDown();
  }
  // Runs the main loop until the store's task has ended (the engine ends it from its worker);
  // false after 20 s.
  bool waitForTaskEnd() {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (store->task.get()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // Without this drain the task's end would stay queued and the loop would run into its time
      // limit.
      loop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  std::shared_ptr<AppStore> realStore(std::vector<SpeakerDevice> list) {
    store = makeStore(false, real);
    setSpeakers(*store, std::move(list));
    return store;
  }

  TempDir dir;
  std::shared_ptr<RealAudioEngine> real;
  std::shared_ptr<AppStore> store;
};

TEST_F(StorePhoneCalReal, AnUnknownPhoneIsRefusedBeforeAnythingChanges) {
  listPhoneNode("net:phone", "Phone");
  realStore({makeSpeaker("usb:1", {RoleSet{Role::L}})});
  // An unlisted uid, one without its prefix, a uid that is a speaker but no listed phone, and an
  // empty one all get the same answer.
  for (const char* uid : {"net:stranger", "stranger", "usb:1", ""}) {
    PhoneCalBegin begin = store->beginPhoneCalibration(uid, true, 48000);
    EXPECT_EQ(begin.kind, PhoneCalBegin::Kind::refused) << uid;
    EXPECT_EQ(begin.status, 403) << uid;
    EXPECT_EQ(begin.message, kJoinFirst) << uid;
  }
  EXPECT_FALSE(store->task.get());
  EXPECT_FALSE(store->lastNotice.get());
  EXPECT_FALSE(RemoteCalSession::current("net:stranger"));
}

TEST_F(StorePhoneCalReal, AStartedRunStopsTheArrayTellsTheUserAndEndsInTheSession) {
  listPhoneNode("net:phone", "Phone");
  // The phone is a speaker here too, but has no channels, so usb:1 remains the routed one.
  realStore({makeSpeaker("usb:1", {RoleSet{Role::L}}), makeSpeaker("net:phone", {}, DeviceKind::portable)});
  store->live.initialise(true);

  // The upper-case uid must find the entry, and the session must hold the lower-case form.
  PhoneCalBegin begin = store->beginPhoneCalibration("NET:PHONE", true, 48000);
  ASSERT_EQ(begin.kind, PhoneCalBegin::Kind::started) << begin.message;
  const auto session = begin.session;
  EXPECT_EQ(session->uid, "net:phone");
  EXPECT_EQ(session->name, "net:phone");  // the listed speaker's name wins over the entry's
  EXPECT_TRUE(session->control);
  EXPECT_EQ(session->offsetMs, std::nullopt);
  EXPECT_EQ(session->sampleRate, 48000);
  EXPECT_EQ(RemoteCalSession::current("net:phone"), session);
  EXPECT_FALSE(store->live.get());
  EXPECT_TRUE(store->pendingRestartClear.get());  // stopped for a restart
  EXPECT_EQ(store->task.get(), TaskKind::cal);
  EXPECT_EQ(store->lastNotice.get(), "Calibrating with net:phone next to the computer…");
  ASSERT_FALSE(store->activityLog->empty());
  EXPECT_EQ(store->activityLog->front().text, "Calibrating with net:phone next to the computer…");

  // The engine's Calibrate run took the armed session (its answer to a phone run), and the
  // task's end reaches a waiting phone through the session.
  std::optional<std::string> heard;
  std::thread phone([&] {
    std::unique_lock<std::mutex> lock(session->mutex);
    if (session->cond.wait_for(lock, std::chrono::seconds(20), [&] { return session->outcome.has_value(); })) {
      heard = session->outcome->message;
    }
  });
  // The loop has to run before the join, since the outcome the phone thread waits for arrives
  // through it.
  EXPECT_TRUE(waitForTaskEnd());
  phone.join();
  // The run measures through the phone; here it ends at its check, the routed speaker being
  // unknown to the audio system, before the phone's start signal.
  EXPECT_EQ(heard, "Device not found: usb:1");
  std::lock_guard<std::mutex> lock(session->mutex);
  EXPECT_FALSE(session->ready);
}

TEST_F(StorePhoneCalReal, OneSessionAtATimeAndTheSeatRunsName) {
  listPhoneNode("net:phone", "Phone");
  listPhoneNode("net:other", "Other");
  // The offset is stored per uid, so net:other may start from the seat while net:phone still needs
  // its control run.
  settings->setDouble("cal.phoneOffsetMs.net:other", 41.5);
  realStore({makeSpeaker("usb:1", {RoleSet{Role::L}})});
  SpeakerDevice longName = makeSpeaker("net:other");
  longName.name = "A phone with a long name";  // 24 characters
  ASSERT_EQ(longName.name.size(), 24u);
  setSpeakers(*store, {makeSpeaker("usb:1", {RoleSet{Role::L}}), longName});

  // Claimed directly, without a task. A run started through the store would be refused by the
  // earlier busy check, and the claim would not be reached.
  auto first = std::make_shared<RemoteCalSession>("net:phone", "Phone", true, std::nullopt, 48000);
  ASSERT_TRUE(RemoteCalSession::claim(first));
  PhoneCalBegin second = store->beginPhoneCalibration("net:other", false, 44100);
  EXPECT_EQ(second.kind, PhoneCalBegin::Kind::refused);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.message, kAnotherPhone);
  EXPECT_FALSE(store->task.get());

  // A seat run without a stored offset asks for the control run first.
  first->finish(RemoteCalSession::Outcome{true, "done", std::nullopt, {}});
  PhoneCalBegin needs = store->beginPhoneCalibration("net:phone", false, 48000);
  EXPECT_EQ(needs.kind, PhoneCalBegin::Kind::needsControlRun);
  EXPECT_EQ(needs.message, kNeedsControl);

  PhoneCalBegin accepted = store->beginPhoneCalibration("net:other", false, 44100);
  ASSERT_EQ(accepted.kind, PhoneCalBegin::Kind::started) << accepted.message;
  // The 24-character name is cut to its first 16 characters plus an ellipsis.
  EXPECT_EQ(accepted.session->name, "A phone with a l…");
  EXPECT_EQ(accepted.session->offsetMs, 41.5);
  EXPECT_EQ(store->lastNotice.get(), "Calibrating from A phone with a l… at the seat…");
  // The first run must end before the next request, which would otherwise be refused as busy.
  ASSERT_TRUE(waitForTaskEnd());

  // 18 characters stay whole.
  longName.name = "Eighteen char name";
  ASSERT_EQ(longName.name.size(), 18u);
  setSpeakers(*store, {makeSpeaker("usb:1", {RoleSet{Role::L}}), longName});
  PhoneCalBegin whole = store->beginPhoneCalibration("net:other", true, 48000);
  ASSERT_EQ(whole.kind, PhoneCalBegin::Kind::started) << whole.message;
  EXPECT_EQ(whole.session->name, "Eighteen char name");
  EXPECT_EQ(store->lastNotice.get(), "Calibrating with Eighteen char name next to the computer…");
  ASSERT_TRUE(waitForTaskEnd());
}
