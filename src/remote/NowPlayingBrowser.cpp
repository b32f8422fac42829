// The browser rows of the now-playing reader: a browser's media tab read through the browser's
// own MPRIS player (one exists while a tab plays media), and the tab title clean-up.
#include <algorithm>

#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"
#include "remote/NowPlaying.hpp"

namespace {

constexpr std::string_view kTitleSuffixes[] = {" - YouTube", " | Spotify", " | SoundCloud", " - YouTube Music"};

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Lower case for the comparison with the generic titles: they are plain ASCII words, and no other
// character lower-cases to one of their letters alone, so ASCII folding decides the same way.
std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string NowPlaying::cleanBrowserTitle(std::string_view title) {
  std::string t = Text::trimWhitespaceAndNewlines(title);
  for (std::string_view suffix : kTitleSuffixes) {
    if (t.size() >= suffix.size() && std::string_view(t).substr(t.size() - suffix.size()) == suffix) {
      t.resize(t.size() - suffix.size());
    }
  }
  if (t.starts_with('(')) {
    auto close = t.find(')');
    if (close != std::string::npos && Text::isAllNumeric(std::string_view(t).substr(1, close - 1))) {
      t = std::string(trimBlanks(std::string_view(t).substr(close + 1)));
    }
  }
  return t;
}

NowPlaying::Reading NowPlaying::browserTrack(const Source& src) {
  // The browser's player that plays (the first in bus order), else its first player.
  const PlayerInfo* chosen = nullptr;
  for (const auto& p : readingPlayers_) {
    if (PlayerAppId::ofPlayer(p) != src.bundle) continue;
    if (!chosen) chosen = &p;
    if (p.playbackStatus == "Playing") {
      chosen = &p;
      break;
    }
  }
  if (!chosen) {
    lastRunErrored_ = false;
    return std::nullopt;
  }
  auto state = run(players_->read(chosen->busName));
  if (!state) return std::nullopt;

  const std::string url(trimBlanks(state->url));
  if (!url.empty()) {
    bool media = std::any_of(kMediaTabPatterns.begin(), kMediaTabPatterns.end(),
                             [&](std::string_view pattern) { return url.find(pattern) != std::string::npos; });
    if (!media) return std::nullopt;
  }
  std::string title = cleanBrowserTitle(state->title);
  if (title.empty()) return std::nullopt;

  std::string artist;
  const std::string lowered = asciiLower(title);
  bool generic = std::find(kGenericTabTitles.begin(), kGenericTabTitles.end(), lowered) != kGenericTabTitles.end();
  if (generic && !url.empty()) {
    std::tie(title, artist) = resolveGenericTitle(title, url);
  } else {
    lastTabURL_ = url;
    lastTabTitle_ = title;
  }
  Track t;
  t.title = std::move(title);
  t.artist = std::move(artist);
  t.playing = true;
  t.urlString = url;
  bool fresh = freshFor(t, src.bundle);
  return std::make_pair(std::move(t), fresh);
}
