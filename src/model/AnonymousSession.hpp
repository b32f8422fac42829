#pragma once
// AnonymousSession: the one process-wide web client for artwork, site icons and lyrics. It keeps
// no cookies (none stored, sent or accepted) and no cache; every request carries its own
// time-out; dataTask() completions run on the client's own background queue. Made on first use;
// any thread.
#include "platform/http/HttpClient.hpp"

namespace AnonymousSession {

// The shared client.
HttpClient& shared();

}  // namespace AnonymousSession
