// nowplaying_dump: one reading of the now-playing reader on this desktop, printed with the
// players and sounding streams it saw, to compare by hand with what the players themselves say.
#include <cstdio>
#include <optional>

#include "platform/RunLoop.hpp"
#include "platform/players/MprisPlayers.hpp"
#include "platform/players/SoundingApps.hpp"
#include "remote/NowPlaying.hpp"

int main() {
  RunLoop loop;
  MainLoop::setMain(&loop);

  // The note is a string_view and need not end in a null byte, so its length is passed to printf.
  MprisPlayers players([](std::string_view note) { std::printf("note: %.*s\n", int(note.size()), note.data()); });
  for (const auto& p : players.players()) {
    std::printf("player: %s pid=%d app=%s status=%s identity=%s\n", p.busName.c_str(), p.processId,
                PlayerAppId::ofPlayer(p).c_str(), p.playbackStatus.c_str(), p.identity.c_str());
  }
  PipeWireSoundingApps apps;
  for (const auto& s : apps.streams()) {
    std::printf("sounding: binary=%s application.id=%s pid=%d name=%s\n", s.binary.c_str(), s.applicationId.c_str(),
                s.processId, s.name.c_str());
  }

  // The callback captures this by reference, so it has to outlive the wait below.
  bool done = false;
  NowPlaying::shared().fetch([&](std::optional<NowPlaying::Track> t, std::shared_ptr<const Image>, bool) {
    // Set before the early return, so that an answer without a track also ends the wait.
    done = true;
    if (!t) {
      std::printf("track: none\n");
      return;
    }
    std::printf("track: title=%s\n  artist=%s\n  album=%s\n  position=%.3f duration=%.3f playing=%d\n"
                "  shuffle=%d repeatOn=%d hasTimeline=%d\n  source=%s bundleID=%s url=%s\n",
                t->title.c_str(), t->artist.c_str(), t->album.c_str(), t->position, t->duration, t->playing,
                t->shuffle, t->repeatOn, t->hasTimeline, t->source.c_str(), t->bundleID.c_str(),
                t->urlString.c_str());
  });
  // Runs the loop until the callback has fired or the limit of 15 is reached.
  loop.runUntil([&] { return done; }, 15);
  std::printf("controllable: %d\n", NowPlaying::shared().controllable());
  // The loop lives on this stack frame, so the global pointer is cleared before it goes away.
  MainLoop::setMain(nullptr);
  // Success means that an answer came, even one with no track; 1 means the wait ran out.
  return done ? 0 : 1;
}
