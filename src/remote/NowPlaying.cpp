/*
 * Picks the application that is making sound, reads its current track and sends it transport
 * commands. A fetch() queues one read(), which chooses a source with activeSource(), reads it
 * through readSource(), runs artworkStep() and posts the answer to the main loop. runCommand()
 * goes through activeSource() again on its own queue, so both queues can change the remembered
 * source, which srcLock_ guards. read() looks at lastRunErrored_ right after readSource(), before
 * the artwork step can make another player call that overwrites it.
 */
#include "remote/NowPlaying.hpp"

#include <algorithm>

#include "model/LifecycleNote.hpp"
#include "platform/MainLoop.hpp"
#include "platform/players/MprisPlayers.hpp"

NowPlaying& NowPlaying::shared() {
  // Initialisation of a static local is thread-safe, so callers that race for the first use get
  // the same object. As only a pointer is static, no destructor runs at exit.
  static NowPlaying* instance = new NowPlaying(std::make_shared<MprisPlayers>(&LifecycleNote::write),
                                               std::make_shared<PipeWireSoundingApps>());
  return *instance;
}

// An empty sink is replaced here, so run() can call note_ without a check.
NowPlaying::NowPlaying(std::shared_ptr<MediaPlayers> players, std::shared_ptr<SoundingApps> apps, NoteSink note)
    : players_(std::move(players)), apps_(std::move(apps)), note_(note ? std::move(note) : NoteSink(&LifecycleNote::write)) {}

NowPlaying::~NowPlaying() = default;

bool NowPlaying::controllable() const {
  std::lock_guard<std::mutex> lock(srcLock_);
  return controllable_;
}

std::optional<NowPlaying::Source> NowPlaying::rememberedSource() const {
  std::lock_guard<std::mutex> lock(srcLock_);
  return rememberedSrc_;
}

bool NowPlaying::isFetching() const {
  std::lock_guard<std::mutex> lock(srcLock_);
  return fetchBusy_;
}

// The pointer leads into the static table, so it stays valid after the call and callers may keep
// it.
const NowPlaying::KnownSource* NowPlaying::knownSource(std::string_view bundle) {
  for (const auto& row : known) {
    if (row.bundle == bundle) return &row;
  }
  return nullptr;
}

bool NowPlaying::isScriptable(std::string_view bundle) {
  const KnownSource* row = knownSource(bundle);
  return row && row->scriptable;
}

std::vector<std::string> NowPlaying::playingBundles(const std::vector<SoundingStream>& streams,
                                                    const std::vector<PlayerInfo>& players, std::string_view ownId) {
  std::vector<std::string> out;
  for (const auto& stream : streams) {
    std::string id = PlayerAppId::ofStream(stream, players);
    // Streams of firefox, quillary and firefox again give just one entry, firefox: our own id and
    // the repeat are dropped.
    if (id.empty() || id == ownId || std::find(out.begin(), out.end(), id) != out.end()) continue;
    out.push_back(std::move(id));
  }
  return out;
}

// A sounding stream belongs to a live process, so an app in `playing` runs; only the remembered
// player, which may be silent, is looked up among the players and processes.
std::optional<NowPlaying::Source> NowPlaying::activeSource(std::vector<PlayerInfo>& players) {
  players = players_->players();
  const auto playing = playingBundles(apps_->streams(), players);
  auto sounding = [&](std::string_view id) { return std::find(playing.begin(), playing.end(), id) != playing.end(); };

  // Table order decides, not stream order: with Chromium and Spotify both sounding, Spotify is
  // chosen.
  for (const auto& row : known) {
    if (!sounding(row.bundle)) continue;
    Source src{std::string(row.bundle), std::string(row.label)};
    // Only scriptable players are remembered. If Firefox sounds while Rhythmbox is paused, Firefox
    // is returned but Rhythmbox stays remembered, and becomes the source again once Firefox falls
    // silent.
    if (row.scriptable) {
      std::lock_guard<std::mutex> lock(srcLock_);
      rememberedSrc_ = src;
    }
    return src;
  }
  for (const auto& id : playing) {
    if (apps_->isRegular(id)) return Source{id, apps_->label(id)};
  }
  // Reached when no known source and no regular application sounds. rememberedSource() takes
  // srcLock_ itself and has released it before the lock below is taken; the mutex is not
  // recursive.
  std::optional<Source> remembered = rememberedSource();
  if (remembered && apps_->isRunning(remembered->bundle, players)) return remembered;
  std::lock_guard<std::mutex> lock(srcLock_);
  rememberedSrc_.reset();
  return std::nullopt;
}

void NowPlaying::fetch(Completion completion) {
  {
    // Testing and setting the flag under one lock lets just one of several simultaneous callers
    // queue a reading.
    std::lock_guard<std::mutex> lock(srcLock_);
    if (fetchBusy_) return;
    fetchBusy_ = true;
  }
  q_.async([this, completion = std::move(completion)] {
    read(completion);
    std::lock_guard<std::mutex> lock(srcLock_);
    fetchBusy_ = false;
  });
}

void NowPlaying::read(const Completion& completion) {
  // The posted closure holds its own copies of the completion and the results, because it may run
  // after read() has returned.
  auto deliver = [&completion](std::optional<Track> track, std::shared_ptr<const Image> image, bool lookupRan) {
    MainLoop::main().post([completion, track = std::move(track), image = std::move(image), lookupRan] {
      if (completion) completion(track, image, lookupRan);
    });
  };
  // The listing is kept in a field because browserTrack() and artwork() look up their player in it
  // later in the same reading.
  std::vector<PlayerInfo>& players = readingPlayers_;
  const auto src = activeSource(players);
  if (!src) {
    {
      std::lock_guard<std::mutex> lock(srcLock_);
      controllable_ = false;
    }
    // With the key cleared, the same track counts as fresh when it comes back, and its artwork is
    // looked up again.
    lastKey_.clear();
    deliver(std::nullopt, nullptr, false);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(srcLock_);
    controllable_ = isScriptable(src->bundle);
  }
  Reading reading = readSource(*src, players);
  if (!reading) {
    lastKey_.clear();
    // After a failed call (a hung or refusing player) the remembered player stays.
    if (!lastRunErrored_) {
      std::lock_guard<std::mutex> lock(srcLock_);
      // The source just read need not be the remembered one: a Firefox tab without media must not
      // make the reader forget a paused Rhythmbox.
      if (rememberedSrc_ && rememberedSrc_->bundle == src->bundle) {
        rememberedSrc_.reset();
        controllable_ = false;
      }
    }
    deliver(std::nullopt, nullptr, false);
    return;
  }
  auto& [track, fresh] = *reading;
  track.source = src->label;
  track.bundleID = src->bundle;
  // Must be built from the same parts as the key in freshFor(). artworkStep() compares it with the
  // key of the last failed lookup.
  const std::string key = src->bundle + "|" + track.title + "|" + track.artist + "|" + track.album;
  auto [image, lookupRan] = artworkStep(track, key, fresh);
  deliver(track, lookupRan ? image : nullptr, lookupRan);
}

NowPlaying::Reading NowPlaying::readSource(const Source& src, const std::vector<PlayerInfo>& players) {
  // Ids outside the table come from the sounding streams, as only table rows are ever remembered.
  // That is why the plain track below can be marked as playing without asking a player.
  if (const KnownSource* row = knownSource(src.bundle)) {
    if (row->reader == Reader::browser) return browserTrack(src);
    return mprisTrack(*row, players);
  }
  Track plain;
  plain.title = src.label;
  plain.playing = true;
  bool fresh = freshFor(plain, src.bundle);
  return std::make_pair(plain, fresh);
}

NowPlaying::Reading NowPlaying::mprisTrack(const KnownSource& row, const std::vector<PlayerInfo>& players) {
  const PlayerInfo* player = PlayerAppId::playerFor(row.bundle, players);
  if (!player) {
    // A player that is not there: no reply, and no error.
    lastRunErrored_ = false;
    return std::nullopt;
  }
  auto state = run(players_->read(player->busName));
  if (!state) return std::nullopt;
  // Any other status, such as "Stopped", counts as no track. The call itself did not fail, so
  // read() then forgets this player if it was the remembered one.
  if (state->playbackStatus != "Playing" && state->playbackStatus != "Paused") return std::nullopt;
  if (state->title.empty()) return std::nullopt;

  Track t;
  t.title = state->title;
  t.artist = state->artist;
  t.album = state->album;
  // The player reports microseconds: 215000000 becomes 215.0 seconds.
  t.position = double(state->positionMicros) / 1e6;
  t.duration = double(state->lengthMicros) / 1e6;
  t.playing = state->playbackStatus == "Playing";
  if (row.reader == Reader::music) {
    t.shuffle = state->shuffle;
    // Any loop mode but "None" counts as repeat, so "Track" and "Playlist" both turn it on.
    t.repeatOn = !state->loopStatus.empty() && state->loopStatus != "None";
  }
  // VLC gets a timeline only with a length above zero; the other players read here get one even
  // when the duration is 0.
  t.hasTimeline = row.reader == Reader::vlc ? t.duration > 0 : true;
  bool fresh = freshFor(t, std::string(row.bundle));
  return std::make_pair(std::move(t), fresh);
}

// Has a side effect: it stores the new key, so a second call for the same track returns false.
// Position and play state are not part of the key, so seeking or pausing does not make a track
// fresh.
bool NowPlaying::freshFor(const Track& track, const std::string& bundle) {
  std::string key = bundle + "|" + track.title + "|" + track.artist + "|" + track.album;
  if (key == lastKey_) return false;
  lastKey_ = std::move(key);
  return true;
}

void NowPlaying::command(std::string op, Dispatched dispatched) {
  // A separate queue lets a command go out while a reading is still waiting for a web answer.
  cmdQ_.async([this, op = std::move(op), dispatched = std::move(dispatched)] { runCommand(op, dispatched); });
}

void NowPlaying::runCommand(const std::string& op, const Dispatched& dispatched) {
  auto report = [&dispatched](bool ok) {
    if (!dispatched) return;
    MainLoop::main().post([dispatched, ok] { dispatched(ok); });
  };
  // A local listing, since readingPlayers_ belongs to the reading queue.
  std::vector<PlayerInfo> players;
  const auto src = activeSource(players);
  const KnownSource* row = src ? knownSource(src->bundle) : nullptr;
  if (!row || !row->scriptable) return report(false);

  const bool music = row->reader == Reader::music;
  // Stays empty for shuffle and repeat, which are not plain method calls and are handled after the
  // player is found.
  std::optional<PlayerMethod> method;
  if (op == "playpause") method = PlayerMethod::playPause;
  else if (op == "next") method = PlayerMethod::next;
  else if (op == "prev") method = PlayerMethod::previous;
  else if (!(music && (op == "shuffle" || op == "repeat"))) return report(false);

  const PlayerInfo* player = PlayerAppId::playerFor(row->bundle, players);
  if (!player) return report(false);
  const std::string& bus = player->busName;
  if (method) return report(players_->call(bus, *method).isOk());
  if (op == "shuffle") {
    // Shuffle is a toggle: the current value is read and its opposite written. If the read fails,
    // nothing is written and false is reported.
    auto on = players_->shuffle(bus);
    return report(on.isOk() && players_->setShuffle(bus, !on.value).isOk());
  }
  auto loop = players_->loopStatus(bus);
  // "None" becomes "Playlist"; any other mode, "Track" included, becomes "None".
  return report(loop.isOk() && players_->setLoopStatus(bus, loop.value == "None" ? "Playlist" : "None").isOk());
}
