/*
 * Turns an instant into short localized text by way of ICU. Both public functions first take the
 * process's local wall-clock fields as if they were UTC, then open an ICU format fixed to UTC, so
 * that ICU applies no zone shift of its own. shortTimeOfDay() uses a ready-made time style, while
 * dayMonthTime() asks a pattern generator for the locale's own arrangement. Both end in
 * formatAndClose(), which owns the format from then on; every failure comes out as an empty
 * string.
 */
#include "platform/text/LocaleTime.hpp"

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/ustring.h>

#include <ctime>
#include <optional>
#include <vector>

namespace LocaleTime {

namespace {

const UChar kUTC[] = {u'U', u'T', u'C', 0};

// The pointer borrows from locale, so it is good only while that string lives. ICU takes null as
// its default locale.
const char* localeId(const std::string& locale) { return locale.empty() ? nullptr : locale.c_str(); }

// ICU keeps its own copy of the default time zone from its first use; localtime_r follows TZ
// now. So the local wall-clock fields are taken here and formatted as a UTC instant.
std::optional<UDate> localWallClock(std::chrono::system_clock::time_point at) {
  // Rounds down before 1970 too: half a second before the epoch becomes -1, not 0.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  // UDate counts milliseconds. At 12:05 UTC in a zone two hours ahead, local holds 14:05; timegm
  // reads that as 14:05 UTC, and a UTC format prints 14:05.
  return double(timegm(&local)) * 1000.0;
}

std::string utf8(const UChar* text, int32_t length) {
  // One UTF-16 unit needs at most three bytes in UTF-8 (a surrogate pair takes four for two
  // units); the extra byte leaves room for the terminator.
  std::string out(std::size_t(length) * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode convert = U_ZERO_ERROR;
  u_strToUTF8(out.data(), int32_t(out.size()), &written, text, length, &convert);
  if (U_FAILURE(convert)) return {};
  out.resize(std::size_t(written));
  return out;
}

// Formats the wall-clock time with an opened format (in UTC) and closes it; empty on failure.
std::string formatAndClose(UDateFormat* format, UDate when, UErrorCode status) {
  // Takes the status of the caller's udat_open, so callers need no check of their own.
  if (U_FAILURE(status) || format == nullptr) {
    if (format) udat_close(format);
    return {};
  }
  std::vector<UChar> buffer(64);
  int32_t length = udat_format(format, when, buffer.data(), int32_t(buffer.size()), nullptr, &status);
  // On overflow ICU returns the full length needed, so the second attempt fits. The status must be
  // reset first, because ICU functions do nothing when handed a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    buffer.resize(std::size_t(length) + 1);
    length = udat_format(format, when, buffer.data(), int32_t(buffer.size()), nullptr, &status);
  }
  udat_close(format);
  if (U_FAILURE(status)) return {};
  return utf8(buffer.data(), length);
}

}  // namespace

std::string shortTimeOfDay(std::chrono::system_clock::time_point at, const std::string& locale) {
  const auto when = localWallClock(at);
  if (!when) return {};
  UErrorCode status = U_ZERO_ERROR;
  // The time style comes before the date style in this call.
  UDateFormat* format = udat_open(UDAT_SHORT, UDAT_NONE, localeId(locale), kUTC, -1, nullptr, 0, &status);
  return formatAndClose(format, *when, status);
}

std::string dayMonthTime(std::chrono::system_clock::time_point at, const std::string& locale) {
  const auto when = localWallClock(at);
  if (!when) return {};
  UErrorCode status = U_ZERO_ERROR;
  UDateTimePatternGenerator* generator = udatpg_open(localeId(locale), &status);
  if (U_FAILURE(status) || generator == nullptr) {
    if (generator) udatpg_close(generator);
    return {};
  }
  // The j stands for the hour in the locale's preferred cycle, 12 or 24 hours; a fixed h or H
  // would force one.
  static const UChar kSkeleton[] = {u'd', u'M', u'M', u'M', u'j', u'm', u'm', 0};
  std::vector<UChar> pattern(64);
  int32_t length = udatpg_getBestPattern(generator, kSkeleton, -1, pattern.data(), int32_t(pattern.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    pattern.resize(std::size_t(length) + 1);
    length = udatpg_getBestPattern(generator, kSkeleton, -1, pattern.data(), int32_t(pattern.size()), &status);
  }
  udatpg_close(generator);
  if (U_FAILURE(status)) return {};
  // The pattern is used only because both styles are UDAT_PATTERN.
  UDateFormat* format =
      udat_open(UDAT_PATTERN, UDAT_PATTERN, localeId(locale), kUTC, -1, pattern.data(), length, &status);
  return formatAndClose(format, *when, status);
}

}  // namespace LocaleTime
