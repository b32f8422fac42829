#pragma once
// WebUrl: the parts of a URL text that the now-playing reader looks at (scheme, host, path,
// query), with the URL rules it needs: what counts as a valid URL, query items, and percent
// encoding for a URL placed inside a query. Pure functions; any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct WebUrl {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when the URL has no authority
  std::string path;    // as written (still percent-encoded)
  std::string query;   // after "?", without the fragment; empty when none
  bool hasQuery = false;

  // A URL text: a scheme, ":", then printable ASCII without blanks, quotes, angle brackets,
  // braces, "|", "\\", "^" or "`". Nothing for anything else.
  static std::optional<WebUrl> parse(std::string_view text);
  // http or https.
  bool isWeb() const { return scheme == "http" || scheme == "https"; }
  // The value of the first query item of that name, percent-decoded; nothing when there is no
  // such item or it has no "=".
  std::optional<std::string> queryItem(std::string_view name) const;
  // The path's components as a file system names them: "/shorts/ID" gives "/", "shorts", "ID".
  std::vector<std::string> pathComponents() const;
};

// text with every byte outside a URL query's allowed characters (letters, digits and
// "-._~!$&'()*+,;=:@/?") written as %XX.
std::string percentEncodeForQuery(std::string_view text);
// %XX sequences decoded; a broken sequence stays as written.
std::string percentDecode(std::string_view text);
