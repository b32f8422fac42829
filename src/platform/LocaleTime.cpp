#include "platform/LocaleTime.hpp"

#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <ctime>
#include <vector>

namespace LocaleTime {

std::string shortTimeOfDay(std::chrono::system_clock::time_point at, const std::string& locale) {
  // ICU keeps its own copy of the default time zone from its first use; localtime_r follows TZ
  // now. So the local wall-clock fields are taken here and formatted as a UTC instant.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return {};
  const std::time_t wall = timegm(&local);
  const UDate when = double(wall) * 1000.0;

  UErrorCode status = U_ZERO_ERROR;
  static const UChar kUTC[] = {u'U', u'T', u'C', 0};
  UDateFormat* format = udat_open(UDAT_SHORT, UDAT_NONE, locale.empty() ? nullptr : locale.c_str(), kUTC, -1,
                                  nullptr, 0, &status);
  if (U_FAILURE(status) || format == nullptr) return {};
  std::vector<UChar> buffer(64);
  int32_t length = udat_format(format, when, buffer.data(), int32_t(buffer.size()), nullptr, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    buffer.resize(std::size_t(length) + 1);
    length = udat_format(format, when, buffer.data(), int32_t(buffer.size()), nullptr, &status);
  }
  udat_close(format);
  if (U_FAILURE(status)) return {};

  std::string out(std::size_t(length) * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode convert = U_ZERO_ERROR;
  u_strToUTF8(out.data(), int32_t(out.size()), &written, buffer.data(), length, &convert);
  if (U_FAILURE(convert)) return {};
  out.resize(std::size_t(written));
  return out;
}

}  // namespace LocaleTime
