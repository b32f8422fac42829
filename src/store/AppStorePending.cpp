// Members of the store whose behaviour other work builds. Each answers the neutral value (does
// nothing, false, empty, none, JSON null) until its own file replaces it; the file goes when
// the last of them has moved out.
#include "store/AppStore.hpp"

// ---- nodes, remote bridge and now playing ----
RemoteCalSession::Outcome AppStore::phoneCalOutcome(const std::shared_ptr<RemoteCalSession>&,
                                                    const std::optional<std::string>&) {
  return {};
}

// ---- the web remote's interface ----
bool AppStore::remoteCommand(const std::string&, const nlohmann::json&) { return false; }
PhoneCalBegin AppStore::beginPhoneCalibration(const std::string&, bool, int) { return {}; }
