#pragma once
// LyricsService: the synced lyrics of one track from a public web service that answers
// "GET /api/get?track_name=…&artist_name=…[&album_name=…]" with a JSON object whose
// "syncedLyrics" holds the timed lines. Requests go through the shared cookie-less client
// (AnonymousSession) with the application's user agent. Kept apart from the store's own header
// (the web client's request type and the web remote's share a name).
//
// fetch() may be called from any normal thread; its completion runs on the client's queue.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace LyricsService {

// The service's host (HTTPS).
inline constexpr const char* kHost = "lrclib.net";
// Each request's time-out, and the largest answer read.
inline constexpr double kTimeoutSeconds = 6.0;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// The request URL: the three query items percent-encoded, "album_name" only with an album.
std::string requestURL(const std::string& title, const std::string& artist, const std::string& album);
// The lyrics of an answer body: "syncedLyrics" when the body is a JSON object and that member a
// non-empty string; none for anything else.
std::optional<std::string> syncedLyrics(std::string_view body);
// Asks the service once; done gets the lyrics, or none for any failure or empty answer.
void fetch(const std::string& title, const std::string& artist, const std::string& album,
           std::function<void(std::optional<std::string>)> done);

}  // namespace LyricsService
