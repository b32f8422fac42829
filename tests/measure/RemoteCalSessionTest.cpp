// The phone-calibration rendezvous: claim, current, deliver, markReady and the outcome's JSON.
#include "measure/RemoteCalSession.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/HostClock.hpp"

namespace {

using Session = RemoteCalSession;

// Leaves the slot free (its session has an outcome) for the next test.
void release(const std::shared_ptr<Session>& s) {
  // A default outcome is enough to end the session; a null pointer is ignored.
  if (s) s->finish({});
}

TEST(calibration, ClaimCurrentAndRelease) {
  auto first = std::make_shared<Session>("net:Phone-A1", "Anna's phone", true, std::nullopt, 48000);
  // The slot is shared by the whole process, so this also needs earlier tests to have ended their
  // sessions.
  ASSERT_TRUE(Session::claim(first));
  // 36 characters is the length of a UUID written as text.
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_EQ(Session::current("net:Phone-A1"), first);
  EXPECT_EQ(Session::current("NET:phone-a1"), first) << "uids compare case-insensitively too";
  EXPECT_EQ(Session::current("net:other"), nullptr);

  auto second = std::make_shared<Session>("net:b", "B", false, 12.5, 44100);
  EXPECT_FALSE(Session::claim(second)) << "the current run has no outcome yet";
  // The refused claim must leave the first session in place.
  EXPECT_EQ(Session::current("net:Phone-A1"), first);
  release(first);
  EXPECT_TRUE(Session::claim(second));
  EXPECT_EQ(Session::current("net:b"), second);
  release(second);
}

TEST(calibration, DeliverWakesTheWaitingTaskOnce) {
  auto s = std::make_shared<Session>("net:p", "P", false, 3.0, 48000);
  ASSERT_TRUE(Session::claim(s));
  std::vector<float> got;
  int rate = 0;
  std::thread task([&] {
    // The recording is tested under the lock before waiting, so an upload that lands before this
    // thread starts is not missed.
    std::unique_lock<std::mutex> lock(s->mutex);
    // The task polls with timed waits, as the Calibrate stage does.
    while (!s->recording) s->cond.wait_for(lock, std::chrono::milliseconds(200));
    got = *s->recording;
    rate = s->recordingRate;
  });
  std::thread upload([&] { EXPECT_TRUE(s->deliver({0.25f, -0.5f}, 16000)); });
  // Once both threads are joined, got and rate can be read without the lock.
  upload.join();
  task.join();
  EXPECT_EQ(got, (std::vector<float>{0.25f, -0.5f}));
  EXPECT_EQ(rate, 16000);
  EXPECT_FALSE(s->deliver({1.0f}, 8000)) << "a second upload changes nothing";
  {
    std::lock_guard<std::mutex> g(s->mutex);
    // Still the two samples of the first upload, not the single sample of the second.
    EXPECT_EQ(s->recording->size(), 2u);
  }
  // Never claimed: delivery depends on the session's own state, not on the slot.
  auto late = std::make_shared<Session>("net:q", "Q", false, std::nullopt, 48000);
  late->finish({});
  EXPECT_FALSE(late->deliver({1.0f}, 8000)) << "no upload after the outcome";
  release(s);
}

TEST(calibration, MarkReadyStoresAndWakes) {
  auto s = std::make_shared<Session>("net:r", "R", false, std::nullopt, 48000);
  std::optional<Session::Ready> seen;
  std::thread phone([&] {
    std::unique_lock<std::mutex> lock(s->mutex);
    // The predicate covers both orders: if markReady ran first, the wait returns at once instead
    // of missing the notification.
    s->cond.wait(lock, [&] { return s->ready.has_value(); });
    seen = s->ready;
  });
  // Both clocks are read before the call so that the results can be bounded from below.
  const double wallBefore = HostClock::wallNow();
  const uint64_t hostBefore = HostClock::now();
  const auto r = s->markReady(1500, 12.25);
  // The join makes seen readable here.
  phone.join();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->leadMs, 1500);
  // Lead plus duration: 1.5 s + 12.25 s.
  EXPECT_DOUBLE_EQ(r.seconds, 13.75);
  // The start time must lie 1500 ms after some moment during the call; the extra millisecond on
  // either side allows for rounding to whole milliseconds.
  EXPECT_GE(r.startAtEpochMs, static_cast<int64_t>(wallBefore * 1000) + 1500 - 1);
  EXPECT_LE(r.startAtEpochMs, static_cast<int64_t>(HostClock::wallNow() * 1000) + 1500 + 1);
  EXPECT_GE(r.host, hostBefore);
  // The waiting side and the caller must get the same host time, or they would disagree on the
  // start.
  EXPECT_EQ(seen->host, r.host);
}

TEST(calibration, OutcomeJSONKeys) {
  Session::Outcome ok;
  ok.ok = true;
  ok.message = "Measured.";
  ok.offsetMs = 12.345;
  ok.speakers = {{"Left", 3.14159}, {"Sub", 10.05}};
  const auto j = ok.json();
  // The four keys are ok, message, offsetMs and speakers; error is left out on success.
  EXPECT_EQ(j.size(), 4u);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["message"], "Measured.");
  EXPECT_FALSE(j.contains("error"));
  // Times are rounded to one decimal: 12.345 becomes 12.3, and 3.14159 below becomes 3.1.
  EXPECT_DOUBLE_EQ(j["offsetMs"].get<double>(), 12.3);
  ASSERT_EQ(j["speakers"].size(), 2u);
  EXPECT_EQ(j["speakers"][0]["name"], "Left");
  EXPECT_DOUBLE_EQ(j["speakers"][0]["arrivalMs"].get<double>(), 3.1);

  Session::Outcome bad;
  bad.message = "Chirp not heard.";
  const auto jb = bad.json();
  EXPECT_EQ(jb["ok"], false);
  // On failure the message is given under error.
  EXPECT_EQ(jb["error"], "Chirp not heard.");
  // An offset that was not set is left out, while speakers stays present as an empty array, so a
  // reader can loop over it without a check.
  EXPECT_FALSE(jb.contains("offsetMs"));
  EXPECT_TRUE(jb["speakers"].is_array());
  EXPECT_TRUE(jb["speakers"].empty());
}

}  // namespace
