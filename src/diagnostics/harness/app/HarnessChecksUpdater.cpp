// The harness check of the updater (H58), with no network: version codes, manifest parsing,
// archive addresses and file names, where the manifest is looked for, the sentences shown, the
// digest, and fetches and downloads from a temporary folder, good and rejected.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "appservices/UpdateController.hpp"
#include "appservices/Updater.hpp"
#include "diagnostics/harness/app/HarnessChecksHousehold.hpp"
#include "diagnostics/common/HarnessSupport.hpp"
#include "model/Maker.hpp"
#include "platform/Paths.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The SHA-256 of "abc", the example vector published with the standard.
const std::string kAbcHex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// A host under the reserved test domain: never contacted; only the scheme and path matter.
const std::string kFixtureHost = "updates.fixture.example";

// Handles only a to f, which is enough for a hex digest; digits pass through unchanged.
std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
  return text;
}

// The host of an absolute address ("scheme://host[:port]/..."), or none.
std::optional<std::string> hostOf(const std::string& address) {
  const auto start = address.find("://");
  if (start == std::string::npos) return std::nullopt;
  const auto from = start + 3;
  const auto end = address.find_first_of(":/?#", from);
  std::string host = address.substr(from, end == std::string::npos ? std::string::npos : end - from);
  if (host.empty()) return std::nullopt;
  return host;
}

// A manifest text as a compact JSON object with its members in the given order.
std::string compact(std::initializer_list<std::pair<const char*, ordered_json>> members) {
  // The ordered JSON type keeps members as inserted, and dump() without an indent writes a single
  // line.
  ordered_json object = ordered_json::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object.dump();
}

std::string manifestDump(const std::optional<Updater::Manifest>& m) {
  if (!m) return HarnessText::nil();
  return HarnessText::value(
      "Manifest", {{"versionCode", std::to_string(m->versionCode)},
                   {"versionName", HarnessText::quoted(m->versionName)},
                   {"url", HarnessText::quoted(m->url)},
                   {"bytes", m->bytes ? std::to_string(*m->bytes) : HarnessText::nil()},
                   {"sha256", HarnessText::quoted(m->sha256)},
                   {"notes", HarnessText::quoted(m->notes)},
                   {"built", m->built ? HarnessText::quoted(*m->built) : HarnessText::nil()}});
}

std::string caseName(Updater::Failure failure) { return std::string(Updater::toString(failure)); }

// A fetch, then the download of the fetched manifest; a failed fetch is the result.
Updater::Result<fs::path> fetchAndDownload(const std::string& manifestPath, const fs::path& destination) {
  // The manifest's own location is passed on in address form, because a relative archive url is
  // resolved against it. A fetch failure is returned as it is, so callers cannot tell from the
  // value which of the two steps refused.
  auto fetched = Updater::fetchManifest(manifestPath);
  if (auto* failure = std::get_if<Updater::Failure>(&fetched)) return *failure;
  return Updater::download(std::get<Updater::Manifest>(fetched), Updater::addressOf(manifestPath), destination);
}

}  // namespace

// Failures are collected as labels and the run goes on, so one pass reports them together. The
// network is never needed: fetched manifests and archives are local files, and the remote
// addresses are only parsed or refused.
Outcome appUpdater() {
  std::vector<std::string> failures;
  auto fail = [&](std::string label) { failures.push_back(std::move(label)); };

  // The reference manifest for the whole check. Its size and digest are those of the three-byte
  // text "abc", which is written later as the archive, so the three must change together.
  Updater::Manifest m3;
  m3.versionCode = 3;
  m3.versionName = "0.3";
  m3.url = "Quillary-0.3.zip";
  m3.bytes = 3;
  m3.sha256 = kAbcHex;
  m3.notes = "Calmer sync.";
  // Copies m3 and changes only the address, so a different outcome can come from nothing but the
  // url.
  auto withURL = [&](std::string url) {
    Updater::Manifest m = m3;
    m.url = std::move(url);
    return m;
  };
  const auto httpVariant = withURL("http://" + kFixtureHost + "/a.zip");
  const auto ftpVariant = withURL("ftp://" + kFixtureHost + "/a.zip");
  const auto httpsVariant = withURL("https://" + Maker::updateHost() + "/updates/Quillary-0.3.zip");
  Updater::Manifest noNotes = m3;
  noNotes.notes.clear();

  // 1. Version codes: digits only; anything else is unknown, never guessed.
  using Info = BundleInfo::Map;
  if (Updater::currentVersionCode(Info{{BundleInfo::kVersion, "2"}}) != 2) fail("code 2");
  // An optional result is tested for being present: "1.0" must give none, not a 1 read from its
  // first digit.
  if (Updater::currentVersionCode(Info{{BundleInfo::kVersion, "1.0"}})) fail("1.0 guessed");
  // Three ways to have no version: an empty value, a missing key and no bundle information at all.
  if (Updater::currentVersionCode(Info{{BundleInfo::kVersion, ""}}) || Updater::currentVersionCode(Info{}) ||
      Updater::currentVersionCode(std::nullopt))
    fail("missing code guessed");

  // 2. Only a strictly higher version code is an update.
  if (UpdateController::verdict(m3, 2, std::string("0.2")) != UpdateController::State::available(m3))
    fail("verdict available");

  // 3-5. Parsing.
  const std::string full = compact({{"versionCode", 3},
                                    {"versionName", "0.3"},
                                    {"url", "Quillary-0.3.zip"},
                                    {"bytes", 3},
                                    {"sha256", upper(kAbcHex)},
                                    {"notes", "Calmer sync."},
                                    {"built", "2026-10-01T09:00:00Z"}});
  // The JSON gives the digest in capitals while the expected manifest has it in lower case, so
  // this passes only if letter case makes no difference.
  Updater::Manifest m3Built = m3;
  m3Built.built = "2026-10-01T09:00:00Z";
  if (auto parsed = Updater::parse(full); parsed != m3Built) fail("full parse " + manifestDump(parsed));

  // The version code comes as the text "4" and is still accepted. Notes, size and build time are
  // left out and must not make parsing fail.
  const std::string lean = compact({{"versionCode", "4"},
                                    {"versionName", "0.4"},
                                    {"url", "https://" + kFixtureHost + "/a.zip"},
                                    {"sha256", kAbcHex}});
  if (auto parsed = Updater::parse(lean); !parsed || parsed->versionCode != 4 || !parsed->notes.empty() ||
                                          parsed->bytes)
    fail("lean parse");

  // The object entries spoil one member and keep the others usable, so a rejection points at that
  // rule. The non-hex digest has the full 64 characters, which shows that length alone is not
  // enough, and "two" marks the limit of accepting codes as text.
  const std::vector<std::pair<const char*, std::string>> rejects = {
      {"no sha", compact({{"versionCode", 3}, {"versionName", "0.3"}, {"url", "a.zip"}})},
      {"short sha", compact({{"versionCode", 3}, {"versionName", "0.3"}, {"url", "a.zip"}, {"sha256", "deadbeef"}})},
      {"non-hex sha",
       compact({{"versionCode", 3}, {"versionName", "0.3"}, {"url", "a.zip"}, {"sha256", std::string(64, 'z')}})},
      {"no url", compact({{"versionCode", 3}, {"versionName", "0.3"}, {"sha256", kAbcHex}})},
      {"no name", compact({{"versionCode", 3}, {"url", "a.zip"}, {"sha256", kAbcHex}})},
      {"code zero", compact({{"versionCode", 0}, {"versionName", "0"}, {"url", "a.zip"}, {"sha256", kAbcHex}})},
      {"code word", compact({{"versionCode", "two"}, {"versionName", "0"}, {"url", "a.zip"}, {"sha256", kAbcHex}})},
      {"not an object", "[1,2]"},
      {"not json", "<html>404</html>"},
      {"empty", ""},
  };
  for (const auto& [label, text] : rejects)
    if (Updater::parse(text)) fail(std::string("parsed ") + label);

  // 6-8. Archive addresses: https or file only, relative to the manifest.
  const std::string base = "file:///tmp/updates/mac.json";
  // The relative url replaces the last part of the manifest's address, so mac.json gives way to
  // the archive name in the same folder.
  if (Updater::downloadURL(m3, base) != std::optional<std::string>("file:///tmp/updates/Quillary-0.3.zip"))
    fail("relative url");
  // An absolute address in the manifest must not bring in another scheme, even when the manifest
  // itself came from a file.
  if (Updater::downloadURL(httpVariant, base) || Updater::downloadURL(ftpVariant, base)) fail("unsafe scheme passed");
  {
    // Only the hosts are compared, which leaves the spelling of the path open. The test for a
    // missing host comes first because two absent values would compare equal and pass.
    const auto resolved = Updater::downloadURL(httpsVariant, base);
    const auto host = resolved ? hostOf(*resolved) : std::nullopt;
    if (!host || host != hostOf(httpsVariant.url)) fail("https url");
  }

  // 9. File names.
  if (Updater::fileName(m3, "https://" + kFixtureHost + "/up/Quillary-0.3.zip") != "Quillary-0.3.zip")
    fail("file name");
  {
    // Decoded, %2F becomes a slash and %20 a space, so the last part could climb out of the
    // download folder. The exact replacement is left open; only the absence of both characters and
    // the .zip ending are required. The size test keeps size() - 4 from wrapping.
    const std::string odd = Updater::fileName(m3, "https://" + kFixtureHost + "/a/..%2F..%2Fevil%20x.zip");
    if (odd.find('/') != std::string::npos || odd.find(' ') != std::string::npos || odd.size() < 4 ||
        odd.compare(odd.size() - 4, 4, ".zip") != 0)
      fail("odd name " + odd);
  }
  // An address ending in a slash offers no name, so one has to come from the manifest.
  if (Updater::fileName(m3, "https://" + kFixtureHost + "/") != "Quillary-0.3.zip") fail("empty name fallback");

  // 10. Where the manifest is looked for: env > override > the built-in address.
  {
    // An empty map takes the place of the environment, so a variable set on the machine running
    // the check cannot change the result.
    const std::map<std::string, std::string> none;
    const std::string constant = Updater::defaultManifestLocation();
    const std::string suffix = "/updates/mac.json";
    // rfind with position 0 is a "begins with" test. The size comparison comes before the
    // subtraction, which would otherwise wrap for a short address.
    const bool constantOk = constant.rfind("https://" + Maker::updateHost() + "/", 0) == 0 &&
                            constant.size() > suffix.size() &&
                            constant.compare(constant.size() - suffix.size(), suffix.size(), suffix) == 0;
    // An empty override counts as no override; otherwise a cleared setting would leave the updater
    // without an address.
    if (!constantOk || Updater::manifestLocation(none, std::nullopt) != constant ||
        Updater::manifestLocation(none, std::string()) != constant)
      fail("constant url");
    if (Updater::manifestLocation(none, std::string("file:///a.json")) != "file:///a.json") fail("default override");
    if (Updater::manifestLocation({{"UPDATER_TEST_URL", "file:///e.json"}}, std::string("file:///a.json")) !=
        "file:///e.json")
      fail("env wins");
  }

  // 11. The sentences.
  if (Updater::availableLine(m3) != "Quillary 0.3 is available \u2014 Calmer sync.") fail("available line");
  // Without notes the sentence ends in a full stop, with no dash left hanging.
  if (Updater::availableLine(noNotes) != "Quillary 0.3 is available.") fail("available no notes");
  // Only the opening words are fixed here; how the version is added stays free.
  if (Updater::upToDateLine(std::string("0.2")).rfind("You\u2019re up to date", 0) != 0) fail("up to date line");
  for (auto failure : {Updater::Failure::unreachable, Updater::Failure::unreadable, Updater::Failure::badLocation,
                       Updater::Failure::sizeMismatch, Updater::Failure::checksumMismatch,
                       Updater::Failure::cannotSave}) {
    // The text must be present and must fit on one line, whichever of these failures it describes.
    const std::string line = Updater::failureLine(failure);
    if (line.empty() || line.find('\n') != std::string::npos) fail("failure copy " + caseName(failure));
  }
  if (Updater::downloadedLine("a.zip") !=
      "Downloaded a.zip to your Downloads folder and opened it. Quit Quillary, unpack the archive and run the "
      "quillary program inside it.")
    fail("downloaded copy");

  // 12. Digest of data.
  if (Updater::sha256Hex(std::string_view("abc")) != kAbcHex) fail("sha256 data");

  // 13-14. The work folder with the archive and the manifests.
  HarnessTempFolder folder = HarnessTempFolder::uuidNamed("qy-h58-");
  const fs::path work = folder.path();
  {
    std::error_code ec;
    fs::create_directories(work, ec);
  }
  // Returns the full path as text, which serves directly as a manifest location. Mode 0600 limits
  // the file to its owner.
  auto write = [&](const std::string& name, const std::string& content) {
    const fs::path file = work / name;
    Paths::writeFileAtomically(file, content, 0600);
    return file.string();
  };
  // Its name equals the relative url in the manifests, so they resolve to this file beside them.
  const fs::path archive = write("Quillary-0.3.zip", "abc");
  if (Updater::sha256Hex(archive) != kAbcHex) fail("sha256 file");

  const std::string good = write("mac.json", compact({{"versionCode", 3},
                                                      {"versionName", "0.3"},
                                                      {"url", "Quillary-0.3.zip"},
                                                      {"bytes", 3},
                                                      {"sha256", kAbcHex},
                                                      {"notes", "Calmer sync."}}));
  // The digest is well formed but wrong, so parsing accepts it and the refusal has to come from
  // comparing the downloaded content. No size is given, which keeps the size test out of this
  // case.
  const std::string badSha = write(
      "sha.json",
      compact({{"versionCode", 3}, {"versionName", "0.3"}, {"url", "Quillary-0.3.zip"}, {"sha256", std::string(64, '0')}}));
  // The digest is right and only the size is off, 4 stated against 3 real bytes, so sizeMismatch
  // cannot come from anything else.
  const std::string badSize = write("size.json", compact({{"versionCode", 3},
                                                          {"versionName", "0.3"},
                                                          {"url", "Quillary-0.3.zip"},
                                                          {"bytes", 4},
                                                          {"sha256", kAbcHex}}));
  const std::string junk = write("junk.json", "not json");
  // Everything except the scheme is acceptable, so the manifest is fetched normally and the
  // refusal falls to the download step.
  const std::string evil = write("evil.json", compact({{"versionCode", 3},
                                                       {"versionName", "0.3"},
                                                       {"url", "http://" + kFixtureHost + "/a.zip"},
                                                       {"sha256", kAbcHex}}));
  // Never written, so that fetching it meets a missing file.
  const std::string missing = (work / "none.json").string();

  // 15-19. Fetches: a path, a file address, junk, a missing file, a refused scheme.
  {
    auto r = Updater::fetchManifest(good);
    if (auto* m = std::get_if<Updater::Manifest>(&r)) {
      if (m->versionCode != 3 || m->notes != "Calmer sync.") fail("fetch good");
    } else {
      fail("fetch good failed");
    }
  }
  {
    auto r = Updater::fetchManifest("file://" + good);
    if (auto* m = std::get_if<Updater::Manifest>(&r)) {
      if (m->versionName != "0.3") fail("fetch file url");
    } else {
      fail("fetch file url failed");
    }
  }
  // Two labels keep the outcomes apart: one for a manifest that should not have been accepted, the
  // other, with the actual reason added, for a refusal on the wrong ground.
  auto mustFail = [&](const std::string& location, Updater::Failure wanted, const std::string& fetchedLabel,
                      const std::string& label) {
    auto r = Updater::fetchManifest(location);
    if (std::holds_alternative<Updater::Manifest>(r))
      fail(fetchedLabel);
    else if (auto f = std::get<Updater::Failure>(r); f != wanted)
      fail(label + " " + caseName(f));
  };
  // The three reasons differ by stage: content that was read but is no manifest, content that
  // could not be read, and a scheme refused outright.
  mustFail(junk, Updater::Failure::unreadable, "junk parsed", "junk");
  mustFail(missing, Updater::Failure::unreachable, "missing fetched", "missing");
  mustFail("ftp://" + kFixtureHost + "/mac.json", Updater::Failure::badLocation, "ftp fetched", "ftp");

  // 20. The good download lands with its digest intact.
  {
    // The Downloads folder does not exist yet, so the download has to create it.
    auto r = fetchAndDownload(good, work / "Downloads");
    if (auto* file = std::get_if<fs::path>(&r)) {
      // The digest is computed again from the saved file, so a copy damaged on its way to disk
      // would show.
      if (file->filename() != "Quillary-0.3.zip" || Updater::sha256Hex(*file) != kAbcHex) fail("download content");
    } else {
      fail("download good failed");
    }
  }

  // 21-22. Rejected downloads fail with their reason and keep nothing.
  const fs::path rejected = work / "Rejected";
  const std::vector<std::tuple<const char*, std::string, Updater::Failure>> refusals = {
      {"wrong sha", badSha, Updater::Failure::checksumMismatch},
      {"wrong size", badSize, Updater::Failure::sizeMismatch},
      {"http url", evil, Updater::Failure::badLocation},
  };
  for (const auto& [label, manifest, wanted] : refusals) {
    // In these rows the fetch itself is expected to succeed; a fetch failure would appear here
    // too, as a wrong reason.
    auto r = fetchAndDownload(manifest, rejected);
    if (std::holds_alternative<fs::path>(r))
      fail(std::string(label) + " passed");
    else if (auto f = std::get<Updater::Failure>(r); f != wanted)
      fail(std::string(label) + " " + caseName(f));
  }
  {
    std::error_code ec;
    bool kept = false;
    // The non-throwing forms are used because the folder may never have been created: opening it
    // then sets ec, the loop does not run and nothing counts as kept. Only .zip files directly
    // inside are looked for.
    for (fs::directory_iterator it(rejected, ec), end; !ec && it != end; it.increment(ec))
      if (it->path().extension() == ".zip") kept = true;
    if (kept) fail("a rejected file was kept");
  }

  Outcome outcome;
  // The pass text is fixed and not built from the checks, so it has to be edited along with them.
  outcome.pass = failures.empty();
  outcome.detail =
      outcome.pass
          ? "only a higher versionCode is an update (build number \"1.0\" or none = unknown, never guessed); "
            "parse needs versionCode/versionName/url/sha256 and rejects a bad digest; urls https/file only, "
            "relative to the manifest; env > update.url > constant; the downloaded sentence (unpack and run) "
            "verbatim; file:// fetch + download with sha256 verified, a wrong digest/size/scheme keeps nothing"
          : HarnessText::failures(failures);
  return outcome;
}

}  // namespace HarnessChecks
