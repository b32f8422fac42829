#include "model/TapInstaller.hpp"

namespace TapInstaller {

bool isCurrentTap(const std::optional<std::string>& name, const std::optional<std::string>& uid) {
  if (uid && !uid->empty()) return *uid == kCurrentTapUID;
  return name && *name == kCurrentTapName;
}

}  // namespace TapInstaller
