// The web remote's calls that the store answers itself, and the pairing token's keeping.
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"

namespace {

// Where the remote keeps its token (in the standard domain).
constexpr const char* kTokenKey = "remote.token";

}  // namespace

void AppStore::setHelloAt(const std::string& uid, Time at) { helloAt[uid] = at; }

void AppStore::regeneratePairingToken() {
  if (!remote) return;
  remote->regenerateToken();
  refreshPairingUnsaved();
}

// A token from the environment was never written and never needs to be; one read from the file
// is kept; a fresh one is kept once a write of the standard domain succeeds.
void AppStore::refreshPairingUnsaved() {
  pairingUnsaved.set(remote && !remote->token().empty() && Settings::standard().isUnsaved(kTokenKey));
}
