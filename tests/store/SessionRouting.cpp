/*
 * Sends the shared anonymous client's requests for the listed hosts to one loopback port, and an
 * empty list undoes it.
 */
#include "SessionRouting.hpp"

#include "model/AnonymousSession.hpp"

namespace SessionRouting {

void route(const std::vector<std::string>& hosts, int port, const std::string& caFile) {
  std::vector<HttpClient::TestRoute> routes;
  for (const auto& h : hosts) routes.push_back({h, port});
  AnonymousSession::shared().setTestRouting(routes, caFile);
}

void clear() { AnonymousSession::shared().setTestRouting({}, ""); }

}  // namespace SessionRouting
