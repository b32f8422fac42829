#pragma once
// HttpRequest: one request head of the web remote, parsed as the server reads it (the server's
// RemoteServer::Request). Only the method, the target (raw, and as path and query parameters)
// and the headers are kept; the HTTP version and any further words of the request line are
// ignored.
// A plain value; the parser is pure and may run on any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct HttpRequest {
  std::string method = "GET";                  // the first word as sent, case kept
  std::string target = "/";                    // the request target exactly as sent
  std::string path = "/";                      // the target up to its first "?", not decoded
  std::map<std::string, std::string> query;    // parameters after the first "?", values decoded
  std::map<std::string, std::string> headers;  // names lower-cased and trimmed, values trimmed

  // The "content-length" header as a whole signed decimal; 0 when absent or unreadable.
  int64_t contentLength() const;

  // Parses a head (the text before the blank line, already decoded as UTF-8).
  static HttpRequest parse(std::string_view head);
  // Percent-decodes text; none when a "%" is not followed by two hex digits or the bytes are
  // not UTF-8. "+" stays "+".
  static std::optional<std::string> percentDecode(std::string_view text);
  // A whole signed decimal (an optional "+" or "-", then digits only, no overflow), or none.
  static std::optional<int64_t> parseInteger(std::string_view text);
};
