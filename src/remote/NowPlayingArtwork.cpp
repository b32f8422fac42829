// Artwork and titles for a now-playing reading: the artwork step with its retry back-off, the
// players' own artwork, a browser tab's thumbnail (YouTube by video id, SoundCloud and the
// Spotify web player through oEmbed), and the real title behind a generic tab title.
//
// Every web request goes through the shared anonymous client and is waited for at most a fixed
// time; a late answer lands in a box only its request still holds, and changes nothing.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <sys/stat.h>

#include "model/AnonymousSession.hpp"
#include "platform/Paths.hpp"
#include "platform/image/ImageDecode.hpp"
#include "remote/NowPlaying.hpp"
#include "remote/WebUrl.hpp"

namespace {

// Returns null for bytes that do not decode. Callers pair that with a settled answer, so a broken
// image is not asked for again.
std::shared_ptr<const Image> decodeImage(const std::string& bytes) {
  auto image = ImageDecode::decode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!image) return nullptr;
  return std::make_shared<const Image>(std::move(*image));
}

// A missing response counts as failure, as does any status from 300 up, so an unfollowed redirect
// (301) fails like a 404.
bool succeeded(const HttpResult& r) { return !r.error && r.response && r.response->statusCode <= 299; }

// The local file a "file://" URL names (host empty or "localhost"), or nothing.
std::optional<std::string> localPath(const std::string& url) {
  constexpr std::string_view kFile = "file://";
  if (!url.starts_with(kFile)) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(kFile.size());
  if (rest.starts_with("localhost/")) rest.remove_prefix(9);
  if (!rest.starts_with('/')) return std::nullopt;
  // The cut comes before decoding, so an encoded "%3F" in a file name survives as part of the
  // name.
  if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  return percentDecode(rest);
}

// A regular file of at most `limit` bytes, read whole.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t limit) {
  struct stat st{};
  // Checking the type first keeps a pipe or device from being opened, and the size check avoids
  // loading a huge file. The size is checked again after reading because the file may have grown
  // in between.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > limit) return std::nullopt;
  std::string bytes;
  if (!Paths::readFile(path, bytes) || bytes.size() > limit) return std::nullopt;
  return bytes;
}

}  // namespace

HttpClient& NowPlaying::http() { return http_ ? *http_ : AnonymousSession::shared(); }

// Turns the asynchronous request into a blocking call, which holds up the reading queue for up to
// `wait` seconds. Callers pass a wait half a second longer than the request's own time-out,
// leaving the client room to report its own error first.
HttpResult NowPlaying::get(const std::string& url, double timeout, double wait) {
  struct Box {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<HttpResult> result;
  };
  // Shared ownership keeps the box alive for a callback that comes after this function has given
  // up.
  auto box = std::make_shared<Box>();
  HttpClientRequest request;
  request.url = url;
  request.timeoutSeconds = timeout;
  http().dataTask(std::move(request), [box](std::optional<std::string> data, std::optional<HttpResponse> response,
                                            std::optional<HttpError> error) {
    std::lock_guard<std::mutex> lock(box->mutex);
    box->result = HttpResult{std::move(data), std::move(response), std::move(error)};
    box->done.notify_all();
  });
  // The lock is taken only after the request has started, so a client that answers at once from
  // the same thread does not deadlock. The predicate also catches an answer that arrived before
  // the wait began.
  std::unique_lock<std::mutex> lock(box->mutex);
  if (!box->done.wait_for(lock, std::chrono::duration<double>(wait), [&] { return box->result.has_value(); })) {
    // Giving up looks like any other failed request, so callers need no separate case for it.
    return HttpResult{std::nullopt, std::nullopt, HttpError{HttpError::Code::timedOut, "No answer in time."}};
  }
  return *box->result;
}

// Looks for artwork when the track is fresh or when a retry of its failed lookup is due. The
// second value tells "no lookup ran" apart from "a lookup ran and found nothing".
std::pair<std::shared_ptr<const Image>, bool> NowPlaying::artworkStep(const Track& track, const std::string& key,
                                                                      bool fresh) {
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  // A settled answer clears artRetryKey_, and a real key always contains "|", so a settled track
  // never matches here.
  const bool retry = key == artRetryKey_ && artFails_ <= kArtRetryLimit && now >= artRetryAt_;
  if (!fresh && !retry) return {nullptr, false};
  // Only browser tracks carry a URL. A tab without one goes to artwork(), which settles at once
  // with no image.
  Art art = track.urlString.empty() ? artwork(track.bundleID) : browserArt(track.urlString);
  if (art.settled) {
    artRetryKey_.clear();
    artFails_ = 0;
    return {art.image, true};
  }
  // Failures are counted per key, so a new track starts with a full set of retries.
  if (artRetryKey_ != key) artFails_ = 0;
  artRetryKey_ = key;
  ++artFails_;
  // The waits double: failures one to four give 4, 8, 16 and 32 seconds. The fifth gives 60, as 64
  // is capped, but by then artFails_ is above kArtRetryLimit and no further retry is made for the
  // key.
  const int delay = std::min(1 << std::min(artFails_ + 1, 6), 60);
  artRetryAt_ = now + std::chrono::seconds(delay);
  return {nullptr, true};
}

// Only the music and Spotify rows have artwork of their own here; VLC and plain sources settle
// with none. Unsettled answers make artworkStep() schedule a retry.
NowPlaying::Art NowPlaying::artwork(const std::string& bundle) {
  const KnownSource* row = knownSource(bundle);
  if (!row || (row->reader != Reader::music && row->reader != Reader::spotify)) return {nullptr, true};
  const PlayerInfo* player = PlayerAppId::playerFor(bundle, readingPlayers_);

  if (row->reader == Reader::music) {
    // The music player's own cover: a local file its art URL names. A failed call leaves the
    // lookup open; it is not noted (the reading's own call already was).
    if (!player) return {nullptr, true};
    // Called without run(), which would also change lastRunErrored_ and lastErrNote_.
    auto state = players_->read(player->busName);
    if (state.isFailed()) return {nullptr, false};
    auto path = localPath(state.value.artUrl);
    if (!path) return {nullptr, true};
    auto bytes = readSmallFile(*path, kArtFileLimit);
    // A file that is missing, too large or undecodable is a final answer too, so it is not tried
    // again for this track.
    return {bytes ? decodeImage(*bytes) : nullptr, true};
  }

  // Unlike the music row, a missing Spotify player or an art URL that does not parse leaves the
  // lookup open for a retry.
  if (!player) return {nullptr, false};
  auto state = run(players_->read(player->busName));
  if (!state) return {nullptr, false};
  auto url = WebUrl::parse(state->artUrl);
  if (!url) return {nullptr, false};
  // Only web addresses are fetched: anything else has no artwork to find.
  if (!url->isWeb()) return {nullptr, true};
  HttpResult r = get(state->artUrl, kTitleTimeout, kTitleWait);
  if (r.error || !r.data || r.data->empty()) return {nullptr, false};
  return {decodeImage(*r.data), true};
}

NowPlaying::Art NowPlaying::browserArt(const std::string& urlString) {
  auto url = WebUrl::parse(urlString);
  if (!url) return {nullptr, true};
  const std::string& host = url->host;
  // The empty check matters: find("") succeeds on any string, so a blank host setting would
  // otherwise match every tab.
  auto hostHas = [&](const std::string& part) { return !part.empty() && host.find(part) != std::string::npos; };

  if (hostHas(hosts_.youtubeDomain) || hostHas(hosts_.youtubeShortDomain)) {
    // "/watch?v=abc" gives "abc" from the query; "/shorts/abc" has no such item, and the id is
    // taken from the path.
    std::optional<std::string> id = url->queryItem("v");
    if (!id) {
      auto parts = url->pathComponents();
      if (url->path.starts_with("/shorts/") && parts.size() > 2) id = parts[2];
    }
    if (!id || id->empty()) return {nullptr, true};
    // The larger picture is tried first. A body of 2048 bytes or fewer moves on to the next size,
    // while a failed request ends the loop and leaves the lookup open. If both sizes give small
    // bodies, the answer is final with no image.
    for (const char* size : {"maxresdefault", "hqdefault"}) {
      const std::string thumb = hosts_.youtubeThumbnails + "/vi/" + *id + "/" + size + ".jpg";
      if (!WebUrl::parse(thumb)) continue;
      HttpResult r = get(thumb, kTabArtTimeout, kTabArtWait);
      if (!succeeded(r)) return {nullptr, false};
      if (r.data && r.data->size() > kThumbnailPlaceholderBytes) return {decodeImage(*r.data), true};
    }
    return {nullptr, true};
  }

  if (hostHas(hosts_.soundcloudDomain) || hostHas(hosts_.spotifyPlayerHost)) {
    const std::string endpoint = host.find("soundcloud") != std::string::npos
                                     ? hosts_.soundcloudWeb + "/oembed?format=json&url="
                                     : hosts_.spotifyPlayer + "/oembed?url=";
    // The tab's URL may hold its own "?" and "&", which without encoding would be read as
    // parameters of the oEmbed request.
    const std::string request = endpoint + percentEncodeForQuery(urlString);
    if (!WebUrl::parse(request)) return {nullptr, true};
    HttpResult r = get(request, kTabArtTimeout, kTabArtWait);
    if (!succeeded(r)) return {nullptr, false};
    if (!r.data) return {nullptr, true};
    // Exceptions are turned off, so malformed JSON comes back as a discarded value. A reply that
    // arrived but is unusable settles the lookup; only failed requests are retried.
    auto json = nlohmann::json::parse(*r.data, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return {nullptr, true};
    auto thumb = json.find("thumbnail_url");
    if (thumb == json.end() || !thumb->is_string()) return {nullptr, true};
    const std::string thumbUrl = thumb->get<std::string>();
    // The answer comes from the web: only a web address is fetched, never a local file.
    auto parsed = WebUrl::parse(thumbUrl);
    if (!parsed || !parsed->isWeb()) return {nullptr, true};
    HttpResult img = get(thumbUrl, kTabArtTimeout, kTabArtWait);
    if (!succeeded(img)) return {nullptr, false};
    return {img.data && !img.data->empty() ? decodeImage(*img.data) : nullptr, true};
  }
  return {nullptr, true};
}

// Tries the cache, then oEmbed, then the last real title seen for the same URL, and finally gives
// the generic title back. Only oEmbed answers are cached, so after a failure the next reading asks
// again.
std::pair<std::string, std::string> NowPlaying::resolveGenericTitle(const std::string& title, const std::string& url) {
  if (auto hit = oembedCache_.find(url); hit != oembedCache_.end()) return hit->second;
  if (auto found = fetchOEmbedTitle(url)) {
    oembedCache_[url] = *found;
    // The 41st URL empties the cache down to that newest entry, which keeps it bounded without
    // tracking age.
    if (oembedCache_.size() > kTitleCacheLimit) oembedCache_ = {{url, *found}};
    return *found;
  }
  // browserTrack() stores these two fields when a tab shows a title that is not generic, so a page
  // that falls back to "YouTube" for a moment keeps its real title.
  if (url == lastTabURL_ && !lastTabTitle_.empty()) return {lastTabTitle_, ""};
  return {title, ""};
}

std::optional<std::pair<std::string, std::string>> NowPlaying::fetchOEmbedTitle(const std::string& url) {
  auto parsed = WebUrl::parse(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  const std::string& host = parsed->host;
  bool youtube = host.find(hosts_.youtubeDomain) != std::string::npos ||
                 host.find(hosts_.youtubeShortDomain) != std::string::npos;
  // Other hosts get no request, and the caller falls back to the titles it already has.
  if (!youtube) return std::nullopt;
  const std::string request = hosts_.youtubeMain + "/oembed?format=json&url=" + percentEncodeForQuery(url);
  if (!WebUrl::parse(request)) return std::nullopt;
  HttpResult r = get(request, kTitleTimeout, kTitleWait);
  if (!succeeded(r) || !r.data) return std::nullopt;
  auto json = nlohmann::json::parse(*r.data, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto title = json.find("title");
  // An empty title counts as no answer, so it neither reaches the cache nor hides the fallback
  // title.
  if (title == json.end() || !title->is_string() || title->get<std::string>().empty()) return std::nullopt;
  auto author = json.find("author_name");
  // The author is optional: without one the title is still used, with an empty artist.
  std::string artist = author != json.end() && author->is_string() ? author->get<std::string>() : "";
  return std::make_pair(cleanBrowserTitle(title->get<std::string>()), artist);
}
