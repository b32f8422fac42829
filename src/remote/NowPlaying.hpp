#pragma once
// NowPlaying: what the computer is playing, read from the source that makes the sound. It knows
// the players and browsers of the `known` table and treats any other regular application that
// produces sound as a plain source named after itself. The source follows the sound: it is
// picked from the audio server's sounding streams, and a paused player stays the source while
// nothing else plays.
//
// fetch(), command() and controllable() are virtual so that a test can stand a scripted reader in
// for the store. fetch() and command() may be called from any thread. Readings run one at a time on `q`,
// commands one at a time on `cmdQ`; completions and command reports run on the main queue.
// `srcLock` guards the remembered source, the controllable flag and the busy flag; every other
// field is touched only on `q`.
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/SerialQueue.hpp"
#include "platform/http/HttpClient.hpp"
#include "platform/image/Image.hpp"
#include "platform/players/MediaPlayers.hpp"
#include "platform/players/SoundingApps.hpp"
#include "remote/MediaServiceHosts.hpp"

class NowPlaying {
 public:
  // One reading of a source.
  struct Track {
    std::string title;      // track or tab title; for a plain source the application's name
    std::string artist;
    std::string album;
    double position = 0;    // seconds, as reported
    double duration = 0;    // seconds; 0 when not reported
    bool playing = false;   // the source reports playback (not paused)
    bool shuffle = false;   // the music row only
    bool repeatOn = false;  // the music row only
    std::string source;     // the source's label
    bool hasTimeline = false;  // position and duration are meaningful
    std::string urlString;  // the tab's URL for browser sources
    std::string bundleID;   // the source's app id

    // All twelve fields, the position included.
    bool operator==(const Track&) const = default;
  };

  // A source: its app id and its label.
  struct Source {
    std::string bundle;
    std::string label;
    bool operator==(const Source&) const = default;
  };

  enum class Reader { music, spotify, vlc, browser };
  struct KnownSource {
    std::string_view bundle;
    std::string_view label;
    bool scriptable;  // takes transport commands
    Reader reader;
  };
  // The known sources in priority order. The first row is the music player, the one that takes
  // shuffle and repeat.
  static constexpr std::array<KnownSource, 7> known{{
      {"org.gnome.Rhythmbox3", "Rhythmbox", true, Reader::music},
      {"spotify", "Spotify", true, Reader::spotify},
      {"vlc", "VLC", true, Reader::vlc},
      {"firefox-esr", "Firefox", false, Reader::browser},
      {"firefox", "Firefox", false, Reader::browser},
      {"chromium", "Chromium", false, Reader::browser},
      {"google-chrome", "Chrome", false, Reader::browser},
  }};
  // Our own app id: our own streams are never a source.
  static constexpr std::string_view kOwnAppId = "quillary";

  // (track or none, artwork or none, whether an artwork lookup ran).
  using Completion = std::function<void(std::optional<Track>, std::shared_ptr<const Image>, bool)>;
  using Dispatched = std::function<void(bool)>;
  using NoteSink = std::function<void(std::string_view)>;
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // An artwork answer: the image or none, and whether the answer is final for the track.
  struct Art {
    std::shared_ptr<const Image> image;
    bool settled = false;
  };

  // Artwork retries: only while at most this many lookups of the key failed.
  static constexpr int kArtRetryLimit = 4;
  // The largest local artwork file read.
  static constexpr std::size_t kArtFileLimit = 20u * 1024u * 1024u;
  // A YouTube thumbnail of this many bytes or fewer is a placeholder.
  static constexpr std::size_t kThumbnailPlaceholderBytes = 2048;
  // Title lookups and Spotify's artwork: request time-out and the longest wait for it.
  static constexpr double kTitleTimeout = 3.0, kTitleWait = 3.5;
  // Each request of a tab's artwork.
  static constexpr double kTabArtTimeout = 4.0, kTabArtWait = 4.5;
  // The title cache starts over with one entry when an insertion leaves more than this many.
  static constexpr std::size_t kTitleCacheLimit = 40;
  // The URL fragments of the media services a browser tab may play (any one matches).
  static constexpr std::array<std::string_view, 11> kMediaTabPatterns{
      "youtube.com/watch", "youtube.com/shorts", "music.youtube", "soundcloud.com", "open.spotify.com",
      "netflix.com/watch", "primevideo.com",    "twitch.tv",     "vimeo.com",      "hotstar.com",
      "music.apple.com"};
  // Tab titles that only name the service (compared lower-cased).
  static constexpr std::array<std::string_view, 11> kGenericTabTitles{
      "youtube music", "youtube", "spotify",  "soundcloud", "netflix",    "prime video",
      "twitch",        "vimeo",   "hotstar",  "jiohotstar", "apple music"};

  // The one instance over the session bus and PipeWire; made on first use, never destroyed.
  static NowPlaying& shared();

  // A reader over the given players and sounding apps; notes go to the lifecycle log unless a
  // sink is given.
  NowPlaying(std::shared_ptr<MediaPlayers> players, std::shared_ptr<SoundingApps> apps, NoteSink note = {});
  virtual ~NowPlaying();
  NowPlaying(const NowPlaying&) = delete;
  NowPlaying& operator=(const NowPlaying&) = delete;

  // Starts one reading unless one is under way (then returns at once, and completion is never
  // called for this call). Otherwise completion runs exactly once on the main queue.
  virtual void fetch(Completion completion);
  // Sends one transport command ("playpause", "next", "prev", "shuffle", "repeat") to the active
  // source. dispatched, when given, runs once on the main queue: true when the player took the
  // call within its time-out.
  virtual void command(std::string op, Dispatched dispatched = {});

  // For tests and side-by-side runs; call before the first fetch(). The clock of the artwork
  // retries (the system clock by default), the web services' hosts and the web client.
  void setClock(Clock clock) { clock_ = std::move(clock); }
  void setServiceHosts(MediaServiceHosts hosts) { hosts_ = std::move(hosts); }
  void setHttpClient(HttpClient* client) { http_ = client; }

  // The active source takes transport commands (under srcLock).
  virtual bool controllable() const;
  // The remembered player (under srcLock).
  std::optional<Source> rememberedSource() const;
  // A reading is under way (under srcLock).
  bool isFetching() const;

  // The app ids of the sounding streams, normalised, without `ownId`, empty ids and duplicates,
  // in stream order.
  static std::vector<std::string> playingBundles(const std::vector<SoundingStream>& streams,
                                                 const std::vector<PlayerInfo>& players,
                                                 std::string_view ownId = kOwnAppId);
  // The row of a known app id, or null.
  static const KnownSource* knownSource(std::string_view bundle);
  static bool isScriptable(std::string_view bundle);
  // A tab title without the service's suffix and an unread-count prefix.
  static std::string cleanBrowserTitle(std::string_view title);

  // The text lifecycle notes begin with for a failed player call.
  static constexpr std::string_view kPlayerErrorNote = "nowplaying: player error ";

 private:
  using Reading = std::optional<std::pair<Track, bool>>;  // (track, fresh)

  // The source by the priority rule; `players` gets the listing it used.
  std::optional<Source> activeSource(std::vector<PlayerInfo>& players);
  void read(const Completion& completion);
  Reading readSource(const Source& src, const std::vector<PlayerInfo>& players);
  Reading mprisTrack(const KnownSource& row, const std::vector<PlayerInfo>& players);
  Reading browserTrack(const Source& src);
  // The artwork step of a reading: (image, whether a lookup ran).
  std::pair<std::shared_ptr<const Image>, bool> artworkStep(const Track& track, const std::string& key, bool fresh);
  Art artwork(const std::string& bundle);
  Art browserArt(const std::string& urlString);
  // The title step for a generic tab title: (title, artist).
  std::pair<std::string, std::string> resolveGenericTitle(const std::string& title, const std::string& url);
  std::optional<std::pair<std::string, std::string>> fetchOEmbedTitle(const std::string& url);
  // One GET through the web client, waited for at most `wait` seconds.
  HttpResult get(const std::string& url, double timeout, double wait);
  HttpClient& http();
  bool freshFor(const Track& track, const std::string& bundle);
  // A player call's reply as an optional value: sets lastRunErrored_, notes a new error name.
  template <typename T>
  std::optional<T> run(PlayerReply<T> reply);
  void runCommand(const std::string& op, const Dispatched& dispatched);

  std::shared_ptr<MediaPlayers> players_;
  std::shared_ptr<SoundingApps> apps_;
  NoteSink note_;

  mutable std::mutex srcLock_;
  std::optional<Source> rememberedSrc_;  // srcLock_
  bool controllable_ = false;            // srcLock_
  bool fetchBusy_ = false;               // srcLock_

  // Set before the first reading.
  Clock clock_;
  MediaServiceHosts hosts_;
  HttpClient* http_ = nullptr;

  // Touched on q_ only.
  std::vector<PlayerInfo> readingPlayers_;  // the players the current reading saw
  std::string lastKey_;
  std::string lastErrNote_;
  bool lastRunErrored_ = false;
  std::string artRetryKey_;
  int artFails_ = 0;
  std::chrono::system_clock::time_point artRetryAt_{};
  std::string lastTabURL_;
  std::string lastTabTitle_;
  std::map<std::string, std::pair<std::string, std::string>> oembedCache_;

  // Last, so that they stop (running what is due) before the fields above go.
  SerialQueue q_{"twk.nowplaying"};
  SerialQueue cmdQ_{"twk.nowplaying.cmd"};
};

template <typename T>
inline std::optional<T> NowPlaying::run(PlayerReply<T> reply) {
  lastRunErrored_ = reply.isFailed();
  if (reply.isFailed()) {
    if (reply.error != lastErrNote_) {
      lastErrNote_ = reply.error;
      note_(std::string(kPlayerErrorNote) + reply.error);
    }
    return std::nullopt;
  }
  if (!reply.isOk()) return std::nullopt;
  return std::move(reply.value);
}
