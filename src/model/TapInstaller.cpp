#include "model/TapInstaller.hpp"

#include <algorithm>

#include "model/TapPreference.hpp"

namespace TapInstaller {

bool isCurrentTap(const std::optional<std::string>& name, const std::optional<std::string>& uid) {
  if (uid && !uid->empty()) return *uid == kCurrentTapUID;
  return name && *name == kCurrentTapName;
}

bool isOwnTap(const std::optional<std::string>& name, const std::optional<std::string>& uid) {
  auto among = [](const auto& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
  };
  if (uid && !uid->empty()) return among(TapPreference::uids, *uid) || among(TapPreference::mirrorUIDs, *uid);
  return name && among(TapPreference::names, *name);
}

}  // namespace TapInstaller
