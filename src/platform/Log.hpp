#pragma once
// Process log for facts a developer reads (standard error, one line each, with an area prefix).
// Not for the real-time threads: they write fixed records into a ring that a normal thread
// formats. Any normal thread may call these.
#include <string>
#include <string_view>

namespace Log {

void line(std::string_view area, std::string_view text);

// Writes the line only the first time this key is seen in the process.
void once(std::string_view key, std::string_view area, std::string_view text);

// Makes text safe for one log line: control characters (line feeds included) become
// "\n", "\t" or "\xNN" escapes, so text from a peer can never forge a line.
std::string escapeForLine(std::string_view text);

}  // namespace Log
