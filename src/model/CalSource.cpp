#include "model/CalSource.hpp"

#include "platform/Settings.hpp"

namespace CalSource {

void save(const std::optional<std::string>& phoneName) {
  Settings& settings = Settings::standard();
  if (phoneName) {
    settings.setString(kSourceKey, "phone");
    settings.setString(kSourceNameKey, *phoneName);
  } else {
    settings.setString(kSourceKey, "mac");
    settings.remove(kSourceNameKey);
  }
}

}  // namespace CalSource
