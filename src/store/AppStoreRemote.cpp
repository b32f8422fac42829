// The web remote's calls that the store answers itself, and the pairing token's keeping.
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"

namespace {

// Where the remote keeps its token (in the standard domain).
constexpr const char* kTokenKey = "remote.token";

}  // namespace

void AppStore::setHelloAt(const std::string& uid, Time at) { helloAt[uid] = at; }

std::string AppStore::helloNoticeNote(const std::string& uid) {
  // A forgotten node that is back (paired again) plays no part until it has a role again.
  const std::string id = NetNode::canonicalUID(uid);
  if (!forgottenNodes.erase(id)) return {};
  const auto index = indexOf(id);
  if (index && speakers->at(*index).isRouted()) return {};
  return " It is back unrouted: give it a role in Tune to play it in the array.";
}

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
