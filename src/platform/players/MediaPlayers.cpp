/*
 * Gives transport methods their bus names and turns numbers sent as text into doubles, without
 * regard to the process locale.
 */
#include "platform/players/MediaPlayers.hpp"

#include <charconv>

std::string_view toString(PlayerMethod method) {
  switch (method) {
    case PlayerMethod::playPause: return "PlayPause";
    case PlayerMethod::next: return "Next";
    case PlayerMethod::previous: return "Previous";
  }
  return "";
}

double parsePlayerNumber(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string s(text);
  for (char& c : s) {
    if (c == ',') c = '.';
  }
  std::string_view body = s;
  // from_chars takes a leading minus but not a plus. " +1,5 " thus becomes 1.5.
  if (body.starts_with('+')) body.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Requiring the whole text to be used makes "12s" give 0 instead of 12.
  if (ec != std::errc() || end != body.data() + body.size()) return 0;
  return value;
}
