/*
 * Fetches a small JSON manifest describing the newest build, then downloads that build's archive
 * and saves it once its size and digest match. fetchManifest() reads the manifest from a file or
 * over https and hands the bytes to parse(). download() resolves the archive's address against the
 * manifest's, fills a temporary file, checks it and only then moves it into the target folder.
 * Both block the calling thread and return a value or a Failure, which failureLine() puts into
 * words. selfTest() runs the same path and prints each step.
 */
#include "appservices/Updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "model/AnonymousSession.hpp"
#include "model/Maker.hpp"
#include "platform/FileDigest.hpp"
#include "platform/HmacSha256.hpp"
#include "platform/Identifiers.hpp"
#include "platform/Paths.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"

namespace Updater {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The same key as UpdateController::kUpdateURLKey; the two must stay equal, or the self-test would
// read another setting than the application.
constexpr char kUpdateURLKey[] = "update.url";

bool isDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A sign, a space or an empty text is refused by isDigits(), and a number too large for 64 signed
// bits by from_chars: "42" gives 42, "+42" and a text of twenty nines give none.
std::optional<int64_t> digitsValue(std::string_view text) {
  if (!isDigits(text)) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A JSON integer as it is (a fraction gives none), or a text of ASCII digits fitting 64 bits.
std::optional<int64_t> integerOf(const json& value) {
  // Tested first because is_number_integer() is also true for unsigned numbers, and reading 2^63
  // as int64_t would turn it negative.
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    if (v > uint64_t(INT64_MAX)) return std::nullopt;
    return int64_t(v);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) return digitsValue(value.get_ref<const std::string&>());
  return std::nullopt;
}

// A value of another type counts as missing, so parse() refuses a required field that holds a
// number instead of a text.
std::optional<std::string> stringOf(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Trimmed of white space and line breaks (ASCII and Unicode) at both ends.
std::string trimWhiteAndLines(std::string text) {
  // The Unicode breaks take two or three bytes in UTF-8, so they are compared as strings, not as
  // single characters.
  static const std::string_view breaks[] = {"\n", "\r", "\v", "\f", "\u0085", "\u2028", "\u2029"};
  // Removing one kind can expose another: in "\n \nText" the first break hides a space and the
  // space a second break. The loop ends when a pass changes nothing.
  for (;;) {
    std::string before = text;
    text = Text::trimSpaces(text);
    for (auto b : breaks) {
      while (text.size() >= b.size() && text.compare(0, b.size(), b) == 0) text.erase(0, b.size());
      while (text.size() >= b.size() && text.compare(text.size() - b.size(), b.size(), b) == 0) {
        text.erase(text.size() - b.size());
      }
    }
    if (text == before) return text;
  }
}

// A letter, then letters, digits, "+", "-" or "." up to the first colon: "https:" passes,
// "mac.json" and ":x" don't.
bool hasScheme(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// A parsed URL (libcurl's RFC 3986 parser).
struct ParsedURL {
  std::string text;    // the normalized absolute form
  std::string scheme;  // lower case
  std::string path;    // percent-decoded
  // Still percent-encoded, so that fileName() splits only at real slashes and not at an encoded
  // "%2F".
  std::string rawPath;
};

// A part the URL doesn't have gives an empty text. libcurl allocates the string, so it is copied
// and then released with curl_free.
std::string urlPart(CURLU* handle, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  std::string text;
  if (curl_url_get(handle, part, &out, flags) == CURLUE_OK && out) text = out;
  curl_free(out);
  return text;
}

std::optional<ParsedURL> parseURL(const std::string& reference, const std::optional<std::string>& base = std::nullopt) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  // The base has to be set first: libcurl resolves the next URL set on the same handle against the
  // one it holds. The flag lets schemes unknown to libcurl parse, which leaves the decision to
  // safeScheme().
  if (base && curl_url_set(handle.get(), CURLUPART_URL, base->c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(handle.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  ParsedURL url;
  url.text = urlPart(handle.get(), CURLUPART_URL, 0);
  url.scheme = Text::lowercased(urlPart(handle.get(), CURLUPART_SCHEME, 0));
  url.path = urlPart(handle.get(), CURLUPART_PATH, CURLU_URLDECODE);
  url.rawPath = urlPart(handle.get(), CURLUPART_PATH, 0);
  if (url.text.empty()) return std::nullopt;
  return url;
}

// Compares exactly, so it needs the lower-case scheme parseURL() delivers. Plain http is refused
// like the rest.
bool safeScheme(const std::string& scheme) { return scheme == "https" || scheme == "file"; }

// Builds a name from the version, with a dash for each character that isn't an ASCII letter, digit
// or dot: "1.2 beta" gives "Quillary-1.2-beta.zip".
std::string fallbackName(const Manifest& manifest) {
  std::string name = "Quillary-";
  const std::string& version = manifest.versionName;
  for (std::size_t i = 0; i < version.size();) {
    const char c = version[i];
    // Steps over a whole UTF-8 character, so that "é" becomes one dash and not two; the minimum of
    // 1 keeps the loop moving if the length is 0.
    const std::size_t length = std::max<std::size_t>(1, Text::utf8SequenceLength(version, i));
    const bool plain = length == 1 && static_cast<unsigned char>(c) < 0x80 &&
                       (std::isalnum(static_cast<unsigned char>(c)) || c == '.');
    if (plain) {
      name += c;
    } else {
      name += '-';
    }
    i += length;
  }
  return name + ".zip";
}

// For cleanup only: the error_code form doesn't throw, and a failure is ignored.
void removeQuietly(const fs::path& file) {
  std::error_code error;
  fs::remove(file, error);
}

// A fresh temporary file; its path and open descriptor.
std::optional<std::pair<fs::path, int>> makeTemporary() {
  std::error_code error;
  fs::path folder = fs::temp_directory_path(error);
  if (error) folder = "/tmp";
  std::string pattern = (folder / "qy-download-XXXXXX").string();
  // mkstemp creates the file and writes the final name over the X characters, so pattern holds the
  // real path afterwards.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The caller owns both: it must close the descriptor and remove or move the file.
  return std::make_pair(fs::path(pattern), fd);
}

bool readSmallFile(const fs::path& path, std::string& out) {
  std::error_code error;
  // Folders and devices are refused, and the size is checked before anything is read into memory.
  if (!fs::is_regular_file(path, error)) return false;
  const auto size = fs::file_size(path, error);
  if (error || size > kMaxManifestBytes) return false;
  return Paths::readFile(path, out);
}

// Moves from to to, copying across file systems.
bool moveFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // EXDEV means the two paths lie on different file systems, where rename() can't work; only then
  // is copying tried.
  if (errno != EXDEV) return false;
  std::error_code error;
  if (!fs::copy_file(from, to, fs::copy_options::overwrite_existing, error)) {
    // A copy that broke off must not stay behind under the final name. The source is kept here,
    // and download() removes it.
    removeQuietly(to);
    return false;
  }
  removeQuietly(from);
  return true;
}

void printLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  // Flushed line by line, so that a reader on a pipe sees each step as it happens.
  std::fflush(stdout);
}

}  // namespace

std::string_view toString(Failure failure) {
  switch (failure) {
    case Failure::unreachable: return "unreachable";
    case Failure::unreadable: return "unreadable";
    case Failure::badLocation: return "badLocation";
    case Failure::sizeMismatch: return "sizeMismatch";
    case Failure::checksumMismatch: return "checksumMismatch";
    case Failure::cannotSave: return "cannotSave";
  }
  return "unreachable";
}

std::optional<Manifest> parse(std::string_view bytes) {
  // The last argument turns exceptions off; broken JSON gives a discarded value, caught on the
  // next line.
  const json document = json::parse(bytes.begin(), bytes.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return std::nullopt;
  Manifest manifest;

  // contains() comes first because operator[] on a const object must not be given a missing key.
  auto code = document.contains("versionCode") ? integerOf(document["versionCode"]) : std::nullopt;
  if (!code || *code < 1) return std::nullopt;
  manifest.versionCode = *code;

  auto name = stringOf(document, "versionName");
  if (!name) return std::nullopt;
  manifest.versionName = Text::trimSpaces(*name);
  if (manifest.versionName.empty()) return std::nullopt;

  auto url = stringOf(document, "url");
  if (!url) return std::nullopt;
  manifest.url = Text::trimSpaces(*url);
  if (manifest.url.empty()) return std::nullopt;

  auto digest = stringOf(document, "sha256");
  if (!digest) return std::nullopt;
  std::string sha = Text::trimSpaces(*digest);
  // Lower case, so that download() can compare the digests as plain text.
  for (char& c : sha) c = char(std::tolower(static_cast<unsigned char>(c)));
  // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits.
  if (sha.size() != 64 || !std::all_of(sha.begin(), sha.end(), [](char c) { return Text::hexDigitValue(c) >= 0; })) {
    return std::nullopt;
  }
  manifest.sha256 = sha;

  // Optional: a size that is missing, unreadable or below 1 is ignored, and download() then skips
  // the size comparison.
  if (document.contains("bytes")) {
    auto size = integerOf(document["bytes"]);
    if (size && *size >= 1) manifest.bytes = size;
  }
  if (auto notes = stringOf(document, "notes")) manifest.notes = trimWhiteAndLines(*notes);
  manifest.built = stringOf(document, "built");
  return manifest;
}

// None when there is no bundle information, no version entry or one that isn't all digits: " 42"
// gives 42, "1.2" gives none.
std::optional<int64_t> currentVersionCode(const std::optional<BundleInfo::Map>& info) {
  if (!info) return std::nullopt;
  auto it = info->find(BundleInfo::kVersion);
  if (it == info->end()) return std::nullopt;
  return digitsValue(Text::trimSpaces(it->second));
}

std::string defaultManifestLocation() { return "https://" + Maker::updateHost() + "/updates/mac.json"; }

// The environment wins over the stored setting and the setting over the default; an empty text
// counts as not set.
std::string manifestLocation(const std::map<std::string, std::string>& env, const std::optional<std::string>& override) {
  if (auto it = env.find("UPDATER_TEST_URL"); it != env.end() && !it->second.empty()) return it->second;
  if (override && !override->empty()) return *override;
  return defaultManifestLocation();
}

std::string addressOf(const std::string& location) {
  if (!location.empty() && location.front() == '/') return "file://" + Text::percentEncoded(location, "/");
  return location;
}

Result<Manifest> fetchManifest(const std::string& location) {
  const std::string address = addressOf(location);
  // Checked apart from parsing so that the answers differ: no scheme is a bad location, while an
  // address libcurl can't parse counts as unreachable.
  if (!hasScheme(address)) return Failure::badLocation;
  const auto url = parseURL(address);
  if (!url) return Failure::unreachable;
  if (!safeScheme(url->scheme)) return Failure::badLocation;
  std::string body;
  if (url->scheme == "file") {
    // Uses the decoded path, which undoes the percent-encoding of addressOf().
    if (!readSmallFile(url->path, body)) return Failure::unreachable;
  } else {
    HttpClientRequest request;
    request.url = url->text;
    request.idleTimeoutSeconds = kIdleTimeoutSeconds;
    // The scheme test above sees only the first address, so redirects have to be held to https
    // separately.
    request.httpsOnlyRedirects = true;
    HttpResult result = AnonymousSession::shared().data(request);
    if (!result.ok() || !result.data) return Failure::unreachable;
    // An error page is an answer too; without this test it would go to parse() and be reported as
    // unreadable.
    if (result.response->statusCode < 200 || result.response->statusCode > 299) return Failure::unreachable;
    body = std::move(*result.data);
  }
  auto manifest = parse(body);
  if (!manifest) return Failure::unreadable;
  return *manifest;
}

std::optional<std::string> downloadURL(const Manifest& manifest, const std::optional<std::string>& relativeTo) {
  auto url = parseURL(manifest.url, relativeTo);
  // Tests the scheme after resolving, so a relative address takes on the manifest's scheme and an
  // absolute one is judged by its own.
  if (!url || !safeScheme(url->scheme)) return std::nullopt;
  return url->text;
}

// Takes the last path segment, decodes it and then replaces characters. "Quillary%20Setup.zip"
// becomes "Quillary-Setup.zip"; "..%2Fa.zip" decodes to "../a.zip", turns into "..-a.zip" and ends
// as "a.zip", so the result never contains a slash.
std::string fileName(const Manifest& manifest, const std::string& url) {
  std::string last;
  if (auto parsed = parseURL(url)) {
    const std::string& raw = parsed->rawPath;
    const std::size_t slash = raw.rfind('/');
    last = slash == std::string::npos ? raw : raw.substr(slash + 1);
    // Percent-decoded.
    std::string decoded;
    for (std::size_t i = 0; i < last.size(); ++i) {
      // Only a percent sign with two hexadecimal digits after it is decoded: "%41" gives 4 * 16 +
      // 1 = 65, "A". A lone "%" is kept and becomes a dash below.
      if (last[i] == '%' && i + 2 < last.size() && Text::hexDigitValue(last[i + 1]) >= 0 &&
          Text::hexDigitValue(last[i + 2]) >= 0) {
        decoded += char(Text::hexDigitValue(last[i + 1]) * 16 + Text::hexDigitValue(last[i + 2]));
        i += 2;
      } else {
        decoded += last[i];
      }
    }
    last = decoded;
  }
  std::string name;
  for (std::size_t i = 0; i < last.size();) {
    const char c = last[i];
    const std::size_t length = std::max<std::size_t>(1, Text::utf8SequenceLength(last, i));
    const bool plain = length == 1 && static_cast<unsigned char>(c) < 0x80 &&
                       (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_');
    name += plain ? c : '-';
    i += length;
  }
  // Dots and dashes are cut at both ends, so the file is neither hidden nor readable as a
  // command's option; a name made only of them becomes empty.
  const std::size_t first = name.find_first_not_of(".-");
  name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(".-") - first + 1);
  // An empty name, or one without a dot and so without an extension, gives way to the name built
  // from the version.
  if (!name.empty() && name.find('.') != std::string::npos) return name;
  return fallbackName(manifest);
}

fs::path downloadsDirectory() { return Paths::downloadsDir(); }

Result<fs::path> download(const Manifest& manifest, const std::optional<std::string>& manifestURL,
                          const fs::path& folder) {
  const auto address = downloadURL(manifest, manifestURL);
  if (!address) return Failure::badLocation;
  const auto url = parseURL(*address);
  if (!url) return Failure::badLocation;

  auto temporary = makeTemporary();
  if (!temporary) return Failure::cannotSave;
  const auto [tempPath, fd] = *temporary;
  bool fetched = false;
  if (url->scheme == "file") {
    ::close(fd);
    std::error_code error;
    // mkstemp has already created the target, so the copy must be allowed to overwrite it.
    fetched = fs::is_regular_file(url->path, error) &&
              fs::copy_file(url->path, tempPath, fs::copy_options::overwrite_existing, error);
  } else {
    HttpClientRequest request;
    request.url = url->text;
    request.idleTimeoutSeconds = kIdleTimeoutSeconds;
    request.httpsOnlyRedirects = true;
    request.bodyFd = fd;
    // The promised size doubles as the limit, so a longer body stops the transfer instead of
    // filling the disk.
    request.maxBodyBytes = manifest.bytes ? std::size_t(*manifest.bytes) : kMaxArchiveBytes;
    HttpResult result = AnonymousSession::shared().data(request);
    ::close(fd);
    // Only a limit taken from the manifest makes this a size mismatch; hitting the general limit
    // falls through to unreachable.
    if (result.error && result.error->code == HttpError::Code::tooLarge && manifest.bytes) {
      // More bytes than the manifest promised.
      removeQuietly(tempPath);
      return Failure::sizeMismatch;
    }
    fetched = result.ok() && result.response->statusCode >= 200 && result.response->statusCode <= 299;
  }
  if (!fetched) {
    removeQuietly(tempPath);
    return Failure::unreachable;
  }
  // Catches a body that is too short, and a local file of any wrong size, since that path has no
  // limit while copying.
  if (manifest.bytes) {
    std::error_code error;
    const auto size = fs::file_size(tempPath, error);
    if (error || int64_t(size) != *manifest.bytes) {
      removeQuietly(tempPath);
      return Failure::sizeMismatch;
    }
  }
  // Computed from the file on disk after the descriptor is closed. A file that can't be read
  // counts as a mismatch.
  const auto digest = sha256Hex(tempPath);
  if (!digest || *digest != manifest.sha256) {
    removeQuietly(tempPath);
    return Failure::checksumMismatch;
  }
  const fs::path destination = folder / fileName(manifest, *address);
  std::error_code error;
  fs::create_directories(folder, error);
  bool saved = !error;
  // symlink_status looks at the link itself, so an old link of this name is removed rather than
  // written through. A folder with content can't be removed and leads to cannotSave.
  if (saved && fs::exists(fs::symlink_status(destination, error))) saved = fs::remove(destination, error);
  saved = saved && moveFile(tempPath, destination);
  if (!saved) {
    removeQuietly(tempPath);
    return Failure::cannotSave;
  }
  return destination;
}

std::string sha256Hex(std::string_view bytes) {
  const auto digest = sha256({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    // High half first: the byte 0xAF gives "af".
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

std::optional<std::string> sha256Hex(const fs::path& file) { return FileDigest::sha256Hex(file); }

std::string availableLine(const Manifest& manifest) {
  std::string line = "Quillary " + manifest.versionName + " is available";
  // Notes follow a dash and bring their own punctuation; without them the sentence ends in a full
  // stop.
  return manifest.notes.empty() ? line + "." : line + " \u2014 " + manifest.notes;
}

std::string upToDateLine(const std::optional<std::string>& name) {
  return name ? "You\u2019re up to date \u2014 Quillary " + *name + "." : "You\u2019re up to date.";
}

std::string failureLine(Failure failure) {
  const std::string domain(Maker::webDomain);
  switch (failure) {
    case Failure::unreachable:
      return "Couldn\u2019t reach the update server. Check your internet connection and try again.";
    case Failure::unreadable:
      return "The update information couldn\u2019t be read. Try again later.";
    case Failure::badLocation:
      return "The update points somewhere that isn\u2019t a safe link, so it wasn\u2019t downloaded. Get the app from " +
             domain + " instead.";
    // Both mean that the file isn't the promised one, and the advice is the same, so they share a
    // sentence.
    case Failure::sizeMismatch:
    case Failure::checksumMismatch:
      return "The download didn\u2019t match its checksum, so it was thrown away. Try again; if it keeps happening, get "
             "the app from " +
             domain + ".";
    case Failure::cannotSave:
      return "Couldn\u2019t save the download to your Downloads folder. Check that it has room and try again.";
  }
  return {};
}

bool opensAfterDownload(const std::string& file) {
  // The length is tested first because size() - 4 would wrap around for a shorter name. ".ZIP"
  // counts as well.
  return file.size() >= 4 && Text::lowercased(file.substr(file.size() - 4)) == ".zip";
}

// Uses the same test as UpdateController::download(), so the wording follows what is done with the
// file.
std::string downloadedLine(const std::string& file) {
  return "Downloaded " + file + " to your Downloads folder and " +
         (opensAfterDownload(file) ? "opened it" : "showed it in the file manager") +
         ". Quit Quillary, unpack the archive and run the quillary program inside it.";
}

// Returns 1 when the fetch or the download fails and 0 otherwise, also when there is nothing
// newer.
int32_t selfTest(const std::map<std::string, std::string>& env) {
  int32_t status = 0;
  // The check runs on a worker while the calling (main) thread waits for it.
  std::thread worker([&] {
    const std::string location = manifestLocation(env, Settings::standard().stringValue(kUpdateURLKey));
    int64_t running = 1;
    if (auto it = env.find("UPDATER_CURRENT"); it != env.end()) {
      std::string_view text = it->second;
      const bool negative = !text.empty() && text.front() == '-';
      // digitsValue() takes no sign, so it is cut off and applied afterwards: "-5" gives -5. A
      // text that isn't a number leaves the default of 1.
      if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
      if (auto value = digitsValue(text)) running = negative ? -*value : *value;
    }
    printLine("UPDATER_TEST: manifest " + location + ", running versionCode " + std::to_string(running));
    auto fetched = fetchManifest(location);
    if (auto* failure = std::get_if<Failure>(&fetched)) {
      printLine("UPDATER_TEST: fetch failed " + std::string(toString(*failure)) + " \u2014 " + failureLine(*failure));
      status = 1;
      return;
    }
    const Manifest& manifest = std::get<Manifest>(fetched);
    printLine("UPDATER_TEST: parsed " + manifest.versionName + " (" + std::to_string(manifest.versionCode) +
              ") sha256 " + manifest.sha256.substr(0, 12) + "\u2026");
    // The opposite of the comparison in UpdateController::verdict(): equal codes count as up to
    // date.
    if (running >= manifest.versionCode) {
      printLine("UPDATER_TEST: up to date");
      return;
    }
    printLine("UPDATER_TEST: " + availableLine(manifest));
    fs::path folder;
    if (auto it = env.find("UPDATER_DEST"); it != env.end()) {
      folder = it->second;
    } else {
      std::error_code error;
      // A new folder for each run, so the test doesn't replace a file in Downloads unless
      // UPDATER_DEST points there.
      folder = fs::temp_directory_path(error) / ("qy-updater-" + Identifiers::newUUID());
    }
    // The base must be an address with a scheme; a bare path would fail to parse and end as
    // badLocation.
    auto saved = download(manifest, addressOf(location), folder);
    if (auto* failure = std::get_if<Failure>(&saved)) {
      printLine("UPDATER_TEST: download failed " + std::string(toString(*failure)) + " \u2014 " +
                failureLine(*failure));
      status = 1;
      return;
    }
    const fs::path& file = std::get<fs::path>(saved);
    printLine("UPDATER_TEST: downloaded " + file.string() + ", sha256 verified");
    printLine("UPDATER_TEST: " + downloadedLine(file.filename().string()));
  });
  // The worker uses status and env by reference, so both must outlive it; status is read only
  // after the join.
  worker.join();
  return status;
}

}  // namespace Updater
