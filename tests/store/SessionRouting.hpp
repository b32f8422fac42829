#pragma once
// Routes the shared anonymous web client's HTTPS requests for test hosts to a loopback server.
// Kept apart from the store's headers: the web client's request type and the web remote's share
// a name, so one file cannot include both.
#include <string>
#include <vector>

namespace SessionRouting {

// Every listed host's "<host>:443" goes to 127.0.0.1:port, trusting the authority in caFile.
void route(const std::vector<std::string>& hosts, int port, const std::string& caFile);
// Back to the system's routes and authorities.
void clear();

}  // namespace SessionRouting
