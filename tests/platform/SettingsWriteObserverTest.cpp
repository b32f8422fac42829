// What the write observers of Settings hear: a failure that is already pending when an observer
// registers, and the order of the turns when several threads write.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Paths.hpp"
#include "platform/Settings.hpp"
#include "support/TempDir.hpp"

namespace {

// Every write's rename fails while one of these lives, as on a full disk.
struct WritesFail {
  WritesFail() { Paths::failRenamesForTesting(true); }
  ~WritesFail() { Paths::failRenamesForTesting(false); }
  WritesFail(const WritesFail&) = delete;
  WritesFail& operator=(const WritesFail&) = delete;
};

// Records what one observer is told, in the order it is told, for one file; unregisters itself.
class Heard {
 public:
  explicit Heard(std::filesystem::path file) : file_(std::move(file)) {
    id_ = Settings::observeWrites([this](const std::filesystem::path& file, const std::string& error) {
      if (file != file_) return;
      std::lock_guard<std::mutex> lock(mutex_);
      turns_.push_back(error);
    });
  }
  ~Heard() { Settings::stopObservingWrites(id_); }
  Heard(const Heard&) = delete;
  Heard& operator=(const Heard&) = delete;

  // The errors told so far ("" for a write that works again).
  std::vector<std::string> turns() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return turns_;
  }

 private:
  std::filesystem::path file_;
  uint64_t id_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> turns_;
};

}  // namespace

// A failure already recorded when an observer registers is told to it at once (before
// observeWrites returns); one that registers while every write works hears nothing until a
// turn; a failing domain that is closed tells its observers that nothing waits any more.
TEST(SettingsWriteObserver, AFailureThatIsPendingIsToldToAnObserverThatComesLater) {
  TempDir dir;
  const auto path = dir / "defaults.json";
  auto settings = Settings::openFile(path);

  {
    settings->setBool("written", true);
    Heard calm(path);
    EXPECT_TRUE(calm.turns().empty()) << "nothing fails, so nothing is told";
  }

  std::optional<WritesFail> failing;
  failing.emplace();
  settings->setDouble("hw.savedVolumes", 0.5);  // the first failure, before anybody listens
  ASSERT_FALSE(settings->lastWriteError().empty());
  {
    Heard late(path);
    ASSERT_EQ(late.turns().size(), 1u);
    EXPECT_EQ(late.turns()[0], settings->lastWriteError());
    // Further failures are the same state: nothing new.
    settings->setDouble("hw.savedVolumes", 0.6);
    EXPECT_EQ(late.turns().size(), 1u);
    // The next write that works is told.
    const std::string error = settings->lastWriteError();
    failing.reset();
    settings->setDouble("hw.savedVolumes", 0.7);
    EXPECT_EQ(late.turns(), (std::vector<std::string>{error, ""}));
  }
  {
    Heard afterRecovery(path);
    EXPECT_TRUE(afterRecovery.turns().empty()) << "the failure is over";
  }

  // A domain closed while its writes fail leaves no failure behind.
  failing.emplace();
  settings->setBool("written", false);
  Heard watching(path);
  ASSERT_EQ(watching.turns().size(), 1u);
  const std::string error = watching.turns()[0];
  settings.reset();
  EXPECT_EQ(watching.turns(), (std::vector<std::string>{error, ""}));
  Heard afterClose(path);
  EXPECT_TRUE(afterClose.turns().empty());
}

// Two threads write one domain: one while writes fail, then the other while they work. The
// failing thread's delivery is held up in a first observer until the working thread's write has
// returned, so a turn told on the writing thread as it happened would overtake the earlier one.
// Every observer still hears "failed" before "works again", and the last turn told is the
// domain's state.
TEST(SettingsWriteObserver, TurnsReachEveryObserverInTheOrderTheyHappened) {
  TempDir dir;
  const auto path = dir / "defaults.json";
  auto settings = Settings::openFile(path);

  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;          // the failing thread is inside the first observer
  bool workingWrote = false;  // the working thread's write has returned
  bool timedOut = false;
  const auto waitFor = [&](std::unique_lock<std::mutex>& lock, const bool& state) {
    // A long bound only so that a broken build ends; the test waits on the state.
    if (!changed.wait_for(lock, std::chrono::seconds(30), [&] { return state; })) timedOut = true;
  };
  // Only the failing thread writes while writes fail, so the first failure told is its own.
  const uint64_t gate = Settings::observeWrites([&](const std::filesystem::path& file, const std::string& error) {
    if (error.empty() || file != path) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (held) return;
    held = true;
    changed.notify_all();
    waitFor(lock, workingWrote);
  });
  Heard heard(path);

  std::thread failing([&] {
    Paths::failRenamesForTesting(true);
    settings->setInteger("a", 1);
  });
  std::thread working([&] {
    {
      std::unique_lock<std::mutex> lock(mutex);
      waitFor(lock, held);
    }
    Paths::failRenamesForTesting(false);
    settings->setInteger("b", 1);
    std::lock_guard<std::mutex> lock(mutex);
    workingWrote = true;
    changed.notify_all();
  });
  failing.join();
  working.join();
  Settings::stopObservingWrites(gate);
  ASSERT_FALSE(timedOut);

  const auto turns = heard.turns();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_FALSE(turns[0].empty()) << "works-again overtook the failure";
  EXPECT_TRUE(turns[1].empty()) << "the failure was told last, while writes work";
  EXPECT_TRUE(settings->lastWriteError().empty());
}

// A change whose write failed is held only in memory until a write works (or the file is read
// afresh); a key not changed since, and every key of an in-memory domain, is not.
TEST(SettingsWriteObserver, AChangeWhoseWriteFailedIsKnownToBeHeldOnlyInMemory) {
  TempDir dir;
  auto settings = Settings::openFile(dir / "defaults.json");
  settings->setString("kept", "on disk");
  {
    WritesFail failing;
    settings->setString("remote.token", "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(settings->isUnsaved("remote.token"));
    EXPECT_FALSE(settings->isUnsaved("kept"));
    EXPECT_EQ(settings->stringValue("remote.token"), "0123456789abcdef0123456789abcdef");
  }
  settings->setBool("other", true);  // writes the whole domain
  EXPECT_FALSE(settings->isUnsaved("remote.token"));
  EXPECT_EQ(Settings::openFile(dir / "defaults.json")->stringValue("remote.token"), "0123456789abcdef0123456789abcdef");

  auto memory = Settings::inMemory();
  WritesFail failing;
  memory->setString("remote.token", "x");
  EXPECT_FALSE(memory->isUnsaved("remote.token"));
}

// An observer stopped while a call to it is under way on another thread: stopObservingWrites
// returns only after that call has ended (its owner may then free what it uses), and no call
// follows. One that stops itself from inside its call returns at once.
TEST(SettingsWriteObserver, StoppingWaitsForACallUnderWayAndNothingFollows) {
  TempDir dir;
  const auto path = dir / "defaults.json";
  auto settings = Settings::openFile(path);

  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  std::atomic<bool> stopReturned{false};
  std::atomic<int> callsAfterStop{0};
  std::atomic<bool> stopReturnedDuringCall{false};
  const uint64_t id = Settings::observeWrites([&](const std::filesystem::path& file, const std::string&) {
    if (file != path) return;
    if (stopReturned) ++callsAfterStop;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    if (stopReturned) stopReturnedDuringCall = true;
  });

  std::thread writer([&] {
    WritesFail failing;
    settings->setInteger("a", 1);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inside; }));
  }
  std::thread stopper([&] {
    Settings::stopObservingWrites(id);
    stopReturned = true;
  });
  // The stop must still be waiting while the call is held; a stop that returned early shows here.
  for (int i = 0; i < 20 && !stopReturned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(stopReturned.load()) << "stopObservingWrites returned while its observer was being called";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
    changed.notify_all();
  }
  writer.join();
  stopper.join();
  EXPECT_FALSE(stopReturnedDuringCall.load());
  settings->setInteger("b", 1);  // works again: a turn nobody stopped would hear
  EXPECT_EQ(callsAfterStop.load(), 0);

  // From inside its own call.
  std::atomic<uint64_t> self{0};
  std::atomic<int> calls{0};
  self = Settings::observeWrites([&](const std::filesystem::path& file, const std::string&) {
    if (file != path) return;
    ++calls;
    Settings::stopObservingWrites(self);
  });
  {
    WritesFail failing;
    settings->setInteger("c", 1);
  }
  settings->setInteger("d", 1);
  EXPECT_EQ(calls.load(), 1);
}
