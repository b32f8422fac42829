// What the computer plays, as the store keeps it: the 1 s poll timer, one reading and how it
// lands in the members, the subject cut-out and the synced lyrics of the track (each tied to the
// track by its key), the transport commands and the format card's faster polling. Main thread;
// the reader, the cut-out and the lyrics answer on the main loop or hop to it.
#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "remote/SubjectLift.hpp"
#include "store/AppStore.hpp"
#include "store/LyricsService.hpp"
#include "store/NowPlayingBridge.hpp"

namespace {

constexpr double kPollSeconds = 1.0;
constexpr double kHeroPollSeconds = 5.0;
// A command is followed by a reading this long after it.
constexpr double kCommandFollowUpSeconds = 0.4;

// The host of text read as a URL; empty when it is not a URL or has no host.
std::string urlHost(const std::string& text) {
  if (text.empty()) return {};
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return {};
  std::string result(host);
  curl_free(host);
  return result;
}

std::string trackKey(const std::string& title, const std::string& artist, const std::string& album) {
  return title + "|" + artist + "|" + album;
}

}  // namespace

void AppStore::startNowPlayingLoop() {
  if (nowLoop || !loop_) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  nowLoop = loop_->every(kPollSeconds, [weak] {
    MainLoop::main().post([weak] {
      auto store = weak.lock();
      if (!store) return;
      if (store->live || store->showFormatHero) store->pollNowPlaying();
      store->refreshFaceMark();
      store->sendBeacon(false);
    });
  });
}

void AppStore::pollNowPlaying() {
  if (!live && !showFormatHero) return;
  const int64_t generation = nowPollGen;
  std::weak_ptr<AppStore> weak = weak_from_this();
  NowPlayingBridge::fetch(options.nowPlaying.get(), [weak, generation](std::optional<NowPlayingBridge::Track> track,
                                                                         std::shared_ptr<const Image> art, bool artFlag) {
    auto store = weak.lock();
    if (!store || store->nowPollGen.get() != generation) return;
    AppStore& s = *store;
    // 4. The reading's facts.
    const bool has = track.has_value();
    s.nowTitle.set(has ? track->title : "");
    s.nowArtist.set(has ? track->artist : "");
    s.nowAlbum.set(has ? track->album : "");
    s.nowDuration.set(has ? track->duration : 0);
    s.nowPositionBase.set(has ? track->position : 0);
    s.nowPositionAt.set(s.wallNow());
    s.nowPlaying.set(has && track->playing);
    s.nowShuffle.set(has && track->shuffle);
    s.nowRepeat.set(has && track->repeatOn);
    s.nowSource.set(has ? track->source : "");
    s.nowSourceBundle.set(has ? track->bundleID : "");
    s.nowURLHost.set(has ? urlHost(track->urlString) : "");
    s.nowHasTimeline.set(has ? track->hasTimeline : true);
    s.nowControllable.set(NowPlayingBridge::controllable(s.options.nowPlaying.get()));
    // 5. and 6. The artwork; without a track nothing of the last one stays.
    if (artFlag) s.nowArtwork.set(art);
    if (!has) {
      s.nowArtwork.set(nullptr);
      s.nowCutout.set(std::nullopt);
      s.nowLyrics.set(std::nullopt);
      s.cutoutKey.set("");
      s.lyricsKey.set("");
    }
    // 7. A fresh artwork answer starts its cut-out.
    if (artFlag) {
      const std::string key = has ? trackKey(track->title, track->artist, track->album) : "||";
      s.cutoutKey.set(key);
      s.nowCutout.set(std::nullopt);
      if (art) {
        SubjectLift::extract(art, [weak, key](std::optional<SubjectLift::PNG> png) {
          auto store = weak.lock();
          if (!store || store->cutoutKey.get() != key || !png) return;
          store->nowCutout.set(std::move(*png));
          store->sendBeacon(true);
        });
      }
    }
    // 8. The lyrics of the track.
    if (has) {
      if (!track->artist.empty()) {
        s.fetchLyrics(track->title, track->artist, track->album);
      } else {
        s.nowLyrics.set(std::nullopt);
        s.lyricsKey.set("");
      }
    }
  });
}

void AppStore::fetchLyrics(const std::string& title, const std::string& artist, const std::string& album) {
  const std::string key = trackKey(title, artist, album);
  if (key == lyricsKey.get() || title.empty()) return;
  lyricsKey.set(key);
  nowLyrics.set(std::nullopt);
  std::weak_ptr<AppStore> weak = weak_from_this();
  LyricsService::fetch(title, artist, album, [weak, key](std::optional<std::string> lyrics) {
    if (!lyrics || !MainLoop::hasMain()) return;
    MainLoop::main().post([weak, key, lyrics = std::move(*lyrics)] {
      auto store = weak.lock();
      if (!store || store->lyricsKey.get() != key) return;
      store->nowLyrics.set(lyrics);
      store->sendBeacon(true);
    });
  });
}

void AppStore::playerCommand(const std::string& cmd) {
  if (cmd == "playpause" && nowControllable && (live || showFormatHero)) nowPlaying.set(!nowPlaying);
  std::weak_ptr<AppStore> weak = weak_from_this();
  NowPlayingBridge::command(options.nowPlaying.get(), cmd, [weak](bool dispatched) {
    if (dispatched) return;
    if (auto store = weak.lock()) store->pollNowPlaying();
  });
  if (loop_) {
    loop_->after(kCommandFollowUpSeconds, [weak] {
      if (auto store = weak.lock()) store->pollNowPlaying();
    });
  }
}

void AppStore::showFormatHeroDidChange(const bool& old) {
  if (old == showFormatHero.get()) return;
  if (showFormatHero) {
    pollNowPlaying();
    if (!loop_) return;
    std::weak_ptr<AppStore> weak = weak_from_this();
    heroTimer = loop_->every(kHeroPollSeconds, [weak] {
      MainLoop::main().post([weak] {
        if (auto store = weak.lock()) store->pollNowPlaying();
      });
    });
    return;
  }
  if (heroTimer && loop_) loop_->cancel(*heroTimer);
  heroTimer.reset();
  if (live) return;
  nowPollGen.mutate([](int64_t& gen) { ++gen; });
  clearNowState();
  sendBeacon(true);
}

void AppStore::clearNowState() {
  for (auto* text : {&nowTitle, &nowArtist, &nowAlbum, &nowSource, &nowSourceBundle, &nowURLHost, &cutoutKey, &lyricsKey}) {
    text->set("");
  }
  nowDuration.set(0);
  nowPositionBase.set(0);
  nowPlaying.set(false);
  nowShuffle.set(false);
  nowRepeat.set(false);
  nowControllable.set(false);
  nowHasTimeline.set(true);
  nowArtwork.set(nullptr);
  nowCutout.set(std::nullopt);
  nowLyrics.set(std::nullopt);
}

double AppStore::nowPosition() const {
  if (!nowPlaying) return nowPositionBase;
  const double since = std::chrono::duration<double>(wallNow() - nowPositionAt.get()).count();
  return std::min(nowPositionBase + since, nowDuration.get());
}

std::optional<double> AppStore::nowArtAccentHue() {
  const auto art = nowArtwork.get();
  if (!art) return std::nullopt;
  if (artAccentFor.lock() == art) return artAccentHueCache;
  artAccentHueCache = artAccentHue(*art);
  artAccentFor = art;
  return artAccentHueCache;
}
