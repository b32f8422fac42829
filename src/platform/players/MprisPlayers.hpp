#pragma once
// MprisPlayers: MediaPlayers over the D-Bus session bus named by DBUS_SESSION_BUS_ADDRESS, the
// MPRIS way ("org.mpris.MediaPlayer2.*" names, their "/org/mpris/MediaPlayer2" object).
//
// Readings and commands go over two connections of their own, so a command waiting on a slow
// player never holds up a reading (and the reverse); calls on one connection take turns. Each
// connection is opened on first use and again after the bus went away.
//
// Without a session bus there are no players; the note sink hears one line about it per
// process. Any thread.
#include <functional>
#include <memory>
#include <string_view>

#include "platform/players/MediaPlayers.hpp"

class MprisPlayers final : public MediaPlayers {
 public:
  using NoteSink = std::function<void(std::string_view)>;

  // The line the note sink hears once per process when there is no session bus.
  static constexpr std::string_view kNoBusNote =
      "players: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS), so no media players are read";

  explicit MprisPlayers(NoteSink note = {});
  ~MprisPlayers() override;

  std::vector<PlayerInfo> players() override;
  PlayerReply<PlayerState> read(const std::string& busName) override;
  PlayerReply<PlayerDone> call(const std::string& busName, PlayerMethod method) override;
  PlayerReply<bool> shuffle(const std::string& busName) override;
  PlayerReply<PlayerDone> setShuffle(const std::string& busName, bool on) override;
  PlayerReply<std::string> loopStatus(const std::string& busName) override;
  PlayerReply<PlayerDone> setLoopStatus(const std::string& busName, const std::string& status) override;

 private:
  struct Bus;
  NoteSink note_;
  std::unique_ptr<Bus> reads_;
  std::unique_ptr<Bus> commands_;
};
