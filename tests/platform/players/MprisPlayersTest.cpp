// The real MPRIS layer against a private session bus and the fake player program.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "platform/players/MprisPlayers.hpp"
#include "platform/players/PlayerAppId.hpp"
#include "support/PrivateSessionBus.hpp"

namespace {

class MprisPlayersTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }

  // Returns once the fake has printed "ready", so a test can list or call at once without racing
  // its start. A failed wait is recorded with EXPECT because ASSERT cannot be used in a function
  // that returns a value. The caller must hold the pointer for as long as it needs the player.
  std::unique_ptr<TestProgram> startPlayer(std::vector<std::string> args) {
    args.insert(args.begin(), fakeMprisPlayerProgram());
    auto p = std::make_unique<TestProgram>(args);
    EXPECT_TRUE(p->waitFor("ready")) << "the fake player did not start: " << p->output();
    return p;
  }

  // The bus is declared before the players, so it is up when they are constructed and is destroyed
  // after them.
  PrivateSessionBus bus;
  MprisPlayers players;
};

TEST_F(MprisPlayersTest, ListsAndReadsAPlayer) {
  // The two artists must come back joined in this order with a comma. Length and position are in
  // microseconds: 643000000 is 10 min 43 s and 12500000 is 12.5 s.
  auto fake = startPlayer({"--title", "Blue Train", "--artist", "John Coltrane", "--artist", "Lee Morgan", "--album",
                           "Blue Train", "--length", "643000000", "--position", "12500000", "--status", "Paused",
                           "--loop", "Playlist", "--shuffle", "1", "--url", "file:///music/blue.flac"});
  auto list = players.players();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].busName, "org.mpris.MediaPlayer2.vlc");
  EXPECT_EQ(list[0].processId, fake->pid());
  EXPECT_EQ(list[0].desktopEntry, "vlc");
  EXPECT_EQ(list[0].identity, "Fake player");
  EXPECT_EQ(list[0].playbackStatus, "Paused");
  // The bus name's last part and the desktop entry are both "vlc" here, so this does not show
  // which of them the id came from.
  EXPECT_EQ(PlayerAppId::ofPlayer(list[0]), "vlc");

  auto reply = players.read(list[0].busName);
  ASSERT_TRUE(reply.isOk()) << reply.error;
  const PlayerState& s = reply.value;
  EXPECT_EQ(s.title, "Blue Train");
  EXPECT_EQ(s.artist, "John Coltrane, Lee Morgan");
  EXPECT_EQ(s.album, "Blue Train");
  EXPECT_EQ(s.lengthMicros, 643000000);
  EXPECT_EQ(s.positionMicros, 12500000);
  EXPECT_EQ(s.playbackStatus, "Paused");
  EXPECT_EQ(s.loopStatus, "Playlist");
  EXPECT_TRUE(s.shuffle);
  EXPECT_EQ(s.url, "file:///music/blue.flac");
  // No art URL was given to the fake; the field is then empty and the read still succeeds.
  EXPECT_EQ(s.artUrl, "");

  // A player that is not there is absent, which is no error.
  auto gone = players.read("org.mpris.MediaPlayer2.nobody");
  EXPECT_EQ(gone.outcome, PlayerOutcome::absent);
}

TEST_F(MprisPlayersTest, CommandsArriveAtThePlayer) {
  auto fake = startPlayer({"--loop", "None"});
  const std::string name = "org.mpris.MediaPlayer2.vlc";
  // Each command is checked at both ends: isOk covers the reply, and the line the fake prints
  // shows that the right method arrived.
  EXPECT_TRUE(players.call(name, PlayerMethod::playPause).isOk());
  EXPECT_TRUE(fake->waitFor("call PlayPause"));
  EXPECT_TRUE(players.call(name, PlayerMethod::next).isOk());
  EXPECT_TRUE(fake->waitFor("call Next"));
  EXPECT_TRUE(players.call(name, PlayerMethod::previous).isOk());
  EXPECT_TRUE(fake->waitFor("call Previous"));

  auto shuffle = players.shuffle(name);
  ASSERT_TRUE(shuffle.isOk());
  EXPECT_FALSE(shuffle.value);
  // The setter's success alone would not show which value was sent, so the fake's own line is
  // awaited too.
  EXPECT_TRUE(players.setShuffle(name, true).isOk());
  EXPECT_TRUE(fake->waitFor("set Shuffle true"));
  auto loop = players.loopStatus(name);
  ASSERT_TRUE(loop.isOk());
  EXPECT_EQ(loop.value, "None");
  EXPECT_TRUE(players.setLoopStatus(name, "Playlist").isOk());
  EXPECT_TRUE(fake->waitFor("set LoopStatus Playlist"));

  // Commands follow the same rule as read: a name nobody owns is absent, not failed.
  EXPECT_EQ(players.call("org.mpris.MediaPlayer2.nobody", PlayerMethod::next).outcome, PlayerOutcome::absent);
}

TEST_F(MprisPlayersTest, APlayerThatNeverAnswersTimesOut) {
  auto fake = startPlayer({"--silent"});
  // Listed (the bus knows the name and its process) though its own properties stay unread.
  auto list = players.players();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].processId, fake->pid());
  EXPECT_EQ(list[0].identity, "");

  // A steady clock keeps the measured time unaffected by changes to the system time.
  auto start = std::chrono::steady_clock::now();
  auto reply = players.read("org.mpris.MediaPlayer2.vlc");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(reply.isFailed());
  EXPECT_FALSE(reply.error.empty()) << reply.error;
  // The lower bound shows that read waited for its timeout instead of failing for another reason
  // at once; the 50 ms allow for a slightly early end. The upper bound leaves 5 s for a slow
  // machine.
  EXPECT_GE(took, MediaPlayers::kReadTimeout - std::chrono::milliseconds(50));
  EXPECT_LT(took, MediaPlayers::kReadTimeout + std::chrono::seconds(5));

  start = std::chrono::steady_clock::now();
  // A player that owns its name but stays silent is failed, in contrast to the absent outcome of
  // an unowned name. Commands have their own time limit.
  EXPECT_TRUE(players.call("org.mpris.MediaPlayer2.vlc", PlayerMethod::playPause).isFailed());
  EXPECT_LT(std::chrono::steady_clock::now() - start, MediaPlayers::kCommandTimeout + std::chrono::seconds(5));
}

TEST(MprisPlayersNoBus, NoPlayersAndOneLine) {
  std::optional<std::string> previous;
  // The old address is copied into a string because getenv's pointer need not stay valid once the
  // environment changes.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous = old;
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::mutex m;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(m);
    lines.emplace_back(line);
  };
  {
    // Four calls on two instances must leave exactly one note in total, so the once-only rule
    // spans instances. Both are gone at the end of this block, before the address is restored and
    // the lines are read without the lock.
    MprisPlayers first(sink), second(sink);
    EXPECT_TRUE(first.players().empty());
    EXPECT_TRUE(first.players().empty());
    EXPECT_EQ(first.read("org.mpris.MediaPlayer2.vlc").outcome, PlayerOutcome::absent);
    EXPECT_EQ(second.call("org.mpris.MediaPlayer2.vlc", PlayerMethod::next).outcome, PlayerOutcome::absent);
  }
  if (previous) setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
  EXPECT_EQ(lines, std::vector<std::string>{std::string(MprisPlayers::kNoBusNote)});
}

}  // namespace
