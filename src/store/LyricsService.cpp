/*
 * Builds one lookup URL, sends it through the shared HTTP client and boils the answer down to
 * lyrics or none. fetch puts the URL and the size and time limits into the request; when the
 * client answers, its closure passes the body to syncedLyrics. Transport errors, malformed JSON
 * and missing lyrics all reach the caller as the same empty result.
 */
#include "store/LyricsService.hpp"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "model/AnonymousSession.hpp"
#include "model/AppIdentity.hpp"

namespace LyricsService {

namespace {

// One query item's value, percent-encoded (so "+" and "&" in a title survive).
std::string escaped(const std::string& text) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return {};
  char* out = curl_easy_escape(curl.get(), text.data(), static_cast<int>(text.size()));
  if (!out) return {};
  // Copied before curl_free releases curl's buffer; the handle itself is released by the
  // unique_ptr on return.
  std::string result(out);
  curl_free(out);
  return result;
}

}  // namespace

std::string requestURL(const std::string& title, const std::string& artist, const std::string& album) {
  std::string url = std::string("https://") + kHost + "/api/get?track_name=" + escaped(title) +
                    "&artist_name=" + escaped(artist);
  if (!album.empty()) url += "&album_name=" + escaped(album);
  return url;
}

std::optional<std::string> syncedLyrics(std::string_view body) {
  // With exceptions turned off, malformed JSON yields a discarded value, which then fails the
  // object test.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("syncedLyrics");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

void fetch(const std::string& title, const std::string& artist, const std::string& album,
           std::function<void(std::optional<std::string>)> done) {
  HttpClientRequest request;
  request.url = requestURL(title, artist, album);
  request.timeoutSeconds = kTimeoutSeconds;
  request.maxBodyBytes = kMaxBodyBytes;
  request.headers.emplace_back("User-Agent", AppIdentity::userAgent());
  AnonymousSession::shared().dataTask(
      std::move(request), [done = std::move(done)](std::optional<std::string> data, std::optional<HttpResponse>,
                                                   std::optional<HttpError> error) {
        if (error || !data) return done(std::nullopt);
        done(syncedLyrics(*data));
      });
}

}  // namespace LyricsService
