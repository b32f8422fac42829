#include "model/AnonymousSession.hpp"

namespace AnonymousSession {

HttpClient& shared() {
  // Never destroyed: completions may still be running while the process ends.
  static HttpClient* client = [] {
    HttpClient::Options options;
    options.label = "anon.session";
    return new HttpClient(options);
  }();
  return *client;
}

}  // namespace AnonymousSession
