/*
 * Writes the two calibration source settings together so that they agree.
 */
#include "model/CalSource.hpp"

#include "platform/Settings.hpp"

void saveCalSource(const CalSource& source, Settings& settings) {
  switch (source.kind) {
    case CalSource::Kind::mac:
      settings.setString(CalSourceKeys::kSource, CalSourceKeys::kMac);
      // Otherwise the name from an earlier phone run would remain beside "mac".
      settings.remove(CalSourceKeys::kSourceName);
      return;
    case CalSource::Kind::phone:
      settings.setString(CalSourceKeys::kSource, CalSourceKeys::kPhone);
      settings.setString(CalSourceKeys::kSourceName, source.name);
      return;
  }
}
