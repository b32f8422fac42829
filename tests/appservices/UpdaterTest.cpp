// The updater's rules and its file:// end-to-end paths: version codes, the manifest's parse
// (full, lean, rejects and the table's edge cases), archive addresses, file names, the
// manifest location, the sentences, the digests, fetches and verified downloads.
#include "appservices/Updater.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "appservices/AbcDigest.hpp"
#include "appservices/UpdateController.hpp"
#include "model/Maker.hpp"
#include "support/TempDir.hpp"

namespace fs = std::filesystem;

namespace {

using Updater::Failure;
using Updater::Manifest;

// Well formed as a digest (64 hex digits), so a manifest carrying it parses and can only fail
// later, when the archive's contents are hashed.
const std::string zeroHex(64, '0');

// Matches the fixture's mac.json field for field: bytes is the length of the archive "abc" and
// sha256 its digest. Tests compare whole manifests with it, so a change here needs the same change
// in SetUp. built stays unset.
Manifest m3() {
  Manifest m;
  m.versionCode = 3;
  m.versionName = "0.3";
  m.url = "Quillary-0.3.zip";
  m.bytes = 3;
  m.sha256 = abcHex;
  m.notes = "Calmer sync.";
  return m;
}

// The cast to unsigned char is needed because toupper is undefined for negative char values.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The temporary stream closes at the end of the statement, so the content is on file before the
// caller reads it. Binary mode keeps the byte count exact, which the size checks depend on.
void write(const fs::path& file, const std::string& content) {
  std::ofstream(file, std::ios::binary) << content;
}

TEST(Updater, VersionCodes) {
  using Map = BundleInfo::Map;
  EXPECT_EQ(Updater::currentVersionCode(Map{{BundleInfo::kVersion, "2"}}), 2);
  // Blanks around the bundle's version are trimmed here, whereas a manifest's versionCode text of
  // " 3" is rejected below.
  EXPECT_EQ(Updater::currentVersionCode(Map{{BundleInfo::kVersion, " 42\t"}}), 42);
  EXPECT_EQ(Updater::currentVersionCode(Map{{BundleInfo::kVersion, "1.0"}}), std::nullopt);
  EXPECT_EQ(Updater::currentVersionCode(Map{{BundleInfo::kVersion, ""}}), std::nullopt);
  // Twenty digits exceed 64 bits; the result must be absent, not wrapped or clamped.
  EXPECT_EQ(Updater::currentVersionCode(Map{{BundleInfo::kVersion, "99999999999999999999"}}), std::nullopt);
  EXPECT_EQ(Updater::currentVersionCode(Map{}), std::nullopt);
  // No bundle information at all gives the same answer as a map without the version key.
  EXPECT_EQ(Updater::currentVersionCode(std::nullopt), std::nullopt);
}

TEST(Updater, VerdictOfTheReferenceManifest) {
  // The manifest's code 3 is above the running code 2, so the verdict is available and the state
  // carries the manifest.
  const auto state = UpdateController::verdict(m3(), 2, "0.2");
  ASSERT_EQ(state.kind, UpdateController::State::Kind::available);
  EXPECT_EQ(*state.manifest, m3());
}

TEST(Updater, FullAndLeanParse) {
  // The digest goes in upper-case while the expected manifest holds it in lower-case, so equality
  // also proves that parse normalises it.
  const std::string full = R"({"versionCode":3,"versionName":"0.3","url":"Quillary-0.3.zip","bytes":3,"sha256":")" +
                           upper(abcHex) + R"(","notes":"Calmer sync.","built":"2026-10-01T09:00:00Z"})";
  Manifest expected = m3();
  expected.built = "2026-10-01T09:00:00Z";
  EXPECT_EQ(Updater::parse(full), expected);

  // Only the required members are present, and versionCode is the text "4", which parse accepts as
  // well as a number.
  const auto lean = Updater::parse(R"({"versionCode":"4","versionName":"0.4","url":"https://h.quillary.example/a.zip","sha256":")" +
                                   abcHex + R"("})");
  ASSERT_TRUE(lean);
  EXPECT_EQ(lean->versionCode, 4);
  // Missing notes become an empty string, while missing bytes and built stay absent.
  EXPECT_EQ(lean->notes, "");
  EXPECT_EQ(lean->bytes, std::nullopt);
  EXPECT_EQ(lean->built, std::nullopt);
}

// The rows that are JSON objects each break one rule of an otherwise acceptable manifest, so a row
// that parses points at the rule that was lost.
TEST(Updater, RejectedManifests) {
  const std::string sha = "\"sha256\":\"" + abcHex + "\"";
  const std::vector<std::pair<std::string, std::string>> rejects = {
      {"no sha", R"({"versionCode":3,"versionName":"0.3","url":"a.zip"})"},
      {"short sha", R"({"versionCode":3,"versionName":"0.3","url":"a.zip","sha256":"deadbeef"})"},
      {"non-hex sha", R"({"versionCode":3,"versionName":"0.3","url":"a.zip","sha256":")" + std::string(64, 'z') + "\"}"},
      {"no url", R"({"versionCode":3,"versionName":"0.3",)" + sha + "}"},
      {"no name", R"({"versionCode":3,"url":"a.zip",)" + sha + "}"},
      {"code zero", R"({"versionCode":0,"versionName":"0","url":"a.zip",)" + sha + "}"},
      {"code word", R"({"versionCode":"two","versionName":"0","url":"a.zip",)" + sha + "}"},
      {"not an object", "[1,2]"},
      {"not json", "<html>404</html>"},
      {"empty", ""},
      // The table's edge cases.
      {"code -1", R"({"versionCode":-1,"versionName":"0","url":"a.zip",)" + sha + "}"},
      {"code text blank", R"({"versionCode":" 3","versionName":"0","url":"a.zip",)" + sha + "}"},
      {"code text sign", R"({"versionCode":"+3","versionName":"0","url":"a.zip",)" + sha + "}"},
      {"code text fraction", R"({"versionCode":"3.0","versionName":"0","url":"a.zip",)" + sha + "}"},
      {"code fraction", R"({"versionCode":3.5,"versionName":"0","url":"a.zip",)" + sha + "}"},
      {"code above 64 bits", R"({"versionCode":18446744073709551615,"versionName":"0","url":"a.zip",)" + sha + "}"},
      {"name of blanks", R"({"versionCode":3,"versionName":" \u00a0 ","url":"a.zip",)" + sha + "}"},
      {"url of blanks", R"({"versionCode":3,"versionName":"0","url":"   ",)" + sha + "}"},
      {"name not a string", R"({"versionCode":3,"versionName":3,"url":"a.zip",)" + sha + "}"},
      {"63 digits", R"({"versionCode":3,"versionName":"0","url":"a.zip","sha256":")" + abcHex.substr(1) + "\"}"},
      {"65 digits", R"({"versionCode":3,"versionName":"0","url":"a.zip","sha256":")" + abcHex + "0\"}"},
      {"line break in digest", R"({"versionCode":3,"versionName":"0","url":"a.zip","sha256":")" + abcHex + "\\n\"}"},
  };
  for (const auto& [label, text] : rejects) EXPECT_EQ(Updater::parse(text), std::nullopt) << label;
}

TEST(Updater, ParseEdgeCasesThatKeepTheManifest) {
  // Closes the object with a digest that has a space before it, a tab escape after it and
  // upper-case digits; all three are tolerated.
  const std::string tail = R"(,"sha256":" )" + upper(abcHex) + "\\t\"}";
  auto m = Updater::parse(std::string(R"({"versionCode":3,"versionName":"0.3\n","url":" a.zip ","bytes":0,"notes":"\n Hi \u2028")") +
                          R"(,"built":7)" + tail);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->sha256, abcHex) << "stored lower-case";
  EXPECT_EQ(m->versionName, "0.3\n") << "a line break is not horizontal white space";
  EXPECT_EQ(m->url, "a.zip");
  EXPECT_EQ(m->bytes, std::nullopt);
  EXPECT_EQ(m->notes, "Hi");
  EXPECT_EQ(m->built, std::nullopt) << "wrong type: absent";
  // bytes is optional, so a negative, fractional, empty or non-numeric value only makes it absent;
  // the same kind of fault in versionCode rejects the whole manifest.
  for (const char* bytes : {"-4", "\"x\"", "2.5", "\"\""}) {
    auto b = Updater::parse(std::string(R"({"versionCode":"3","versionName":"0","url":"a","bytes":)") + bytes + tail);
    ASSERT_TRUE(b) << bytes;
    EXPECT_EQ(b->bytes, std::nullopt) << bytes;
  }
  // As with versionCode, a number written as text counts.
  EXPECT_EQ(Updater::parse(std::string(R"({"versionCode":"3","versionName":"0","url":"a","bytes":"12")") + tail)->bytes, 12);
}

TEST(Updater, ArchiveAddresses) {
  // A relative url replaces the last component of the manifest's own address: mac.json gives way
  // to Quillary-0.3.zip.
  EXPECT_EQ(Updater::downloadURL(m3(), "file:///tmp/updates/mac.json"), "file:///tmp/updates/Quillary-0.3.zip");
  // An absolute address keeps its own scheme, and neither http nor ftp is accepted, even when the
  // manifest came from a file.
  for (const char* unsafe : {"http://h.quillary.example/a.zip", "ftp://h.quillary.example/a.zip"}) {
    Manifest m = m3();
    m.url = unsafe;
    EXPECT_EQ(Updater::downloadURL(m, "file:///tmp/updates/mac.json"), std::nullopt) << unsafe;
  }
  Manifest https = m3();
  https.url = "https://" + Maker::updateHost() + "/updates/Quillary-0.3.zip";
  const auto resolved = Updater::downloadURL(https, "file:///tmp/updates/mac.json");
  ASSERT_TRUE(resolved);
  // rfind with position 0 can match only at the start, so this is a prefix test: the base's file
  // scheme and path must not leak into an absolute address.
  EXPECT_EQ(resolved->rfind("https://" + Maker::updateHost() + "/", 0), 0u) << *resolved;
  EXPECT_EQ(Updater::downloadURL(m3(), std::nullopt), std::nullopt) << "relative with no base";
}

TEST(Updater, FileNames) {
  EXPECT_EQ(Updater::fileName(m3(), "https://h.quillary.example/up/Quillary-0.3.zip"), "Quillary-0.3.zip");
  // The escapes stand for slashes and a space. None of these may reach the name, or it could point
  // outside the download folder.
  const std::string odd = Updater::fileName(m3(), "https://h.quillary.example/a/..%2F..%2Fevil%20x.zip");
  EXPECT_EQ(odd.find('/'), std::string::npos) << odd;
  EXPECT_EQ(odd.find(' '), std::string::npos) << odd;
  EXPECT_TRUE(odd.ends_with(".zip")) << odd;
  // With no last path component in the address, the name is built from versionName instead.
  EXPECT_EQ(Updater::fileName(m3(), "https://h.quillary.example/"), "Quillary-0.3.zip");
  Manifest odd_name = m3();
  odd_name.versionName = "1_2 \u00e9";
  // "..." is no usable name either, so versionName is used, with one dash for each replaced
  // character: "1_2 é" turns into "1-2--". The é is two bytes in UTF-8 but gives a single dash.
  EXPECT_EQ(Updater::fileName(odd_name, "https://h.quillary.example/..."), "Quillary-1-2--.zip");
  // Percent escapes are decoded before the replacement, so %C3%A9 is one character and one dash.
  EXPECT_EQ(Updater::fileName(m3(), "https://h.quillary.example/caf%C3%A9.zip"), "caf-.zip");
}

// The order is UPDATER_TEST_URL from the map, then the second argument, then the built-in address.
// An empty value at either level counts as not set and falls through to the next.
TEST(Updater, ManifestLocation) {
  const std::string builtIn = Updater::manifestLocation({}, std::nullopt);
  EXPECT_EQ(builtIn, "https://" + Maker::updateHost() + "/updates/mac.json");
  EXPECT_EQ(Updater::manifestLocation({}, ""), builtIn);
  EXPECT_EQ(Updater::manifestLocation({}, "file:///a.json"), "file:///a.json");
  EXPECT_EQ(Updater::manifestLocation({{"UPDATER_TEST_URL", "file:///e.json"}}, "file:///a.json"), "file:///e.json");
  EXPECT_EQ(Updater::manifestLocation({{"UPDATER_TEST_URL", ""}}, "file:///a.json"), "file:///a.json");
}

TEST(Updater, Sentences) {
  // With notes, their own full stop ends the sentence; without them the line supplies one.
  EXPECT_EQ(Updater::availableLine(m3()), "Quillary 0.3 is available \u2014 Calmer sync.");
  Manifest plain = m3();
  plain.notes = "";
  EXPECT_EQ(Updater::availableLine(plain), "Quillary 0.3 is available.");
  EXPECT_EQ(Updater::upToDateLine(std::nullopt), "You\u2019re up to date.");
  EXPECT_EQ(Updater::upToDateLine("0.2"), "You\u2019re up to date \u2014 Quillary 0.2.");
  const std::vector<std::pair<Failure, std::string>> failures = {
      {Failure::unreachable, "Couldn\u2019t reach the update server. Check your internet connection and try again."},
      {Failure::unreadable, "The update information couldn\u2019t be read. Try again later."},
      {Failure::badLocation,
       "The update points somewhere that isn\u2019t a safe link, so it wasn\u2019t downloaded. Get the app from "
       "quillary.example instead."},
      {Failure::sizeMismatch,
       "The download didn\u2019t match its checksum, so it was thrown away. Try again; if it keeps happening, get the "
       "app from quillary.example."},
      {Failure::cannotSave,
       "Couldn\u2019t save the download to your Downloads folder. Check that it has room and try again."},
  };
  for (const auto& [failure, sentence] : failures) EXPECT_EQ(Updater::failureLine(failure), sentence);
  // Both mismatches mean the same to the user, so they share a sentence and differ only in
  // toString.
  EXPECT_EQ(Updater::failureLine(Failure::checksumMismatch), Updater::failureLine(Failure::sizeMismatch));
  // Listed in the order of the enumerators, since the loop casts 0 to 5 to Failure. A new or moved
  // enumerator needs this list and the bound changed too.
  const std::vector<std::string> names = {"unreachable", "unreadable", "badLocation", "sizeMismatch", "checksumMismatch", "cannotSave"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Updater::toString(Failure(i)), names[std::size_t(i)]);
  // Where the download went and what to run; a file that is not opened is said to be shown.
  EXPECT_EQ(Updater::downloadedLine("a.zip"),
            "Downloaded a.zip to your Downloads folder and opened it. Quit Quillary, unpack the archive and run the "
            "quillary program inside it.");
  // The extension is compared without regard to case, so .ZIP is opened like .zip, while .tar.gz
  // is only shown.
  EXPECT_NE(Updater::downloadedLine("Q.ZIP").find(" and opened it. "), std::string::npos);
  EXPECT_EQ(Updater::downloadedLine("q.tar.gz"),
            "Downloaded q.tar.gz to your Downloads folder and showed it in the file manager. Quit Quillary, unpack the "
            "archive and run the quillary program inside it.");
}

// Lays out one archive holding "abc" and a set of manifests beside it, each leading to a different
// outcome. The manifests are reached by plain path, so fetch and download run without a network.
class UpdaterFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write(dir / "Quillary-0.3.zip", "abc");
    // An unfinished object ending in a comma; each manifest built on it adds its own size and
    // digest and the closing brace.
    const std::string head = R"({"versionCode":3,"versionName":"0.3","url":"Quillary-0.3.zip",)";
    write(dir / "mac.json", head + R"("bytes":3,"sha256":")" + abcHex + R"(","notes":"Calmer sync."})");
    write(dir / "sha.json", head + R"("sha256":")" + zeroHex + "\"}");
    // The digest is right and only the size is wrong, 4 against the archive's 3 bytes, so the size
    // check alone has to refuse it.
    write(dir / "size.json", head + R"("bytes":4,"sha256":")" + abcHex + "\"}");
    write(dir / "junk.json", "not json");
    write(dir / "evil.json", R"({"versionCode":3,"versionName":"0.3","url":"http://h.quillary.example/a.zip","sha256":")" +
                                 abcHex + "\"}");
  }
  std::string path(const std::string& name) { return (dir / name).string(); }
  // Runs fetch and then download, passing the manifest's address on as the base for its relative
  // url. A fetch failure is returned unchanged, so callers see one result for both steps.
  Updater::Result<fs::path> dl(const std::string& manifest, const fs::path& into) {
    auto fetched = Updater::fetchManifest(path(manifest));
    if (auto* failure = std::get_if<Failure>(&fetched)) return *failure;
    return Updater::download(std::get<Manifest>(fetched), Updater::addressOf(path(manifest)), into);
  }
  TempDir dir{"qy-updater-test"};
};

TEST_F(UpdaterFiles, Digests) {
  // The explicit string_view selects hashing of the text itself; a path hashes the file's
  // contents.
  EXPECT_EQ(Updater::sha256Hex(std::string_view("abc")), abcHex);
  EXPECT_EQ(Updater::sha256Hex(dir / "Quillary-0.3.zip"), abcHex);
  // A file that cannot be read gives no digest, rather than the digest of empty input.
  EXPECT_EQ(Updater::sha256Hex(dir / "none"), std::nullopt);
}

TEST_F(UpdaterFiles, FileFetches) {
  auto good = Updater::fetchManifest(path("mac.json"));
  ASSERT_TRUE(std::holds_alternative<Manifest>(good));
  EXPECT_EQ(std::get<Manifest>(good), m3());
  auto byURL = Updater::fetchManifest("file://" + path("mac.json"));
  ASSERT_TRUE(std::holds_alternative<Manifest>(byURL));
  EXPECT_EQ(std::get<Manifest>(byURL).versionName, "0.3");
  const std::vector<std::pair<std::string, Failure>> failing = {
      {path("junk.json"), Failure::unreadable},
      {path("none.json"), Failure::unreachable},
      {"ftp://h.quillary.example/mac.json", Failure::badLocation},
      {"http://h.quillary.example/mac.json", Failure::badLocation},
      {"no scheme at all", Failure::badLocation},
      {"https://[bad", Failure::unreachable},
  };
  for (const auto& [location, failure] : failing) {
    auto result = Updater::fetchManifest(location);
    ASSERT_TRUE(std::holds_alternative<Failure>(result)) << location;
    EXPECT_EQ(std::get<Failure>(result), failure) << location;
  }
}

TEST_F(UpdaterFiles, DownloadsVerifyOrKeepNothing) {
  // SetUp does not create this folder, so download has to.
  auto good = dl("mac.json", dir / "Downloads");
  ASSERT_TRUE(std::holds_alternative<fs::path>(good));
  EXPECT_EQ(std::get<fs::path>(good).filename(), "Quillary-0.3.zip");
  EXPECT_EQ(Updater::sha256Hex(std::get<fs::path>(good)), abcHex);

  const std::vector<std::pair<std::string, Failure>> rejected = {
      {"sha.json", Failure::checksumMismatch}, {"size.json", Failure::sizeMismatch}, {"evil.json", Failure::badLocation}};
  for (const auto& [manifest, failure] : rejected) {
    auto result = dl(manifest, dir / "Rejected");
    ASSERT_TRUE(std::holds_alternative<Failure>(result)) << manifest;
    EXPECT_EQ(std::get<Failure>(result), failure) << manifest;
  }
  // The folder may never have been made. With an error code the iterator then equals the end and
  // the loop is skipped, where the other form would throw.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir / "Rejected", error)) {
    EXPECT_FALSE(entry.path().string().ends_with(".zip")) << entry.path();
  }
}

TEST_F(UpdaterFiles, ExistingDestinationReplacedOnlyByAVerifiedDownload) {
  fs::create_directories(dir / "Downloads");
  write(dir / "Downloads" / "Quillary-0.3.zip", "older");
  // sha.json names the same archive, so this attempt aims at the existing file and must fail
  // without touching it.
  EXPECT_TRUE(std::holds_alternative<Failure>(dl("sha.json", dir / "Downloads")));
  std::ifstream kept(dir / "Downloads" / "Quillary-0.3.zip");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "older");
  EXPECT_TRUE(std::holds_alternative<fs::path>(dl("mac.json", dir / "Downloads")));
  EXPECT_EQ(Updater::sha256Hex(dir / "Downloads" / "Quillary-0.3.zip"), abcHex);
}

}  // namespace

#include "model/AnonymousSession.hpp"
#include "support/LoopbackHttpServer.hpp"

namespace {

// One https fetch and download through the loopback server in its TLS mode, reached as
// "updates.test" with its own certificate authority trusted through the client's test hooks.
TEST(UpdaterHttps, FetchesOverTlsAndRefusesWhatIsNotAnOkHttpsAnswer) {
  // The url is relative, so the later download resolves it against the https address the manifest
  // was fetched from.
  const std::string manifest = R"({"versionCode":3,"versionName":"0.3","url":"Quillary-0.3.zip","bytes":3,"sha256":")" +
                               abcHex + R"("})";
  // A plain server that would answer the manifest, were a redirect to http followed.
  LoopbackHttpServer plain([&](const LoopbackHttpServer::Request&) {
    LoopbackHttpServer::Reply reply;
    reply.body = manifest;
    return reply;
  });
  LoopbackHttpServer server(LoopbackHttpServer::Tls{{"updates.test"}}, [&](const LoopbackHttpServer::Request& r) {
    LoopbackHttpServer::Reply reply;
    if (r.target == "/updates/mac.json") {
      reply.body = manifest;
    } else if (r.target == "/updates/Quillary-0.3.zip") {
      reply.body = "abc";
    } else if (r.target == "/updates/plain.json") {
      reply.status = 302;
      // Following this would yield a valid manifest from the plain server, so a failure below
      // shows that the redirect was not followed.
      reply.headers = {{"Location", "http://127.0.0.1:" + std::to_string(plain.port()) + "/mac.json"}};
    } else {
      reply.status = 404;
    }
    return reply;
  });
  // Sends updates.test to the local server's port and trusts its authority. This alters the shared
  // session, so it is undone at the end.
  AnonymousSession::shared().setTestRouting({{"updates.test", server.port()}}, server.caFile());

  auto good = Updater::fetchManifest("https://updates.test/updates/mac.json");
  ASSERT_TRUE(std::holds_alternative<Manifest>(good));
  EXPECT_EQ(std::get<Manifest>(good).versionCode, 3);
  // A 404 and a redirect to http are reported alike, as unreachable.
  for (const char* refused : {"https://updates.test/updates/none.json", "https://updates.test/updates/plain.json"}) {
    auto result = Updater::fetchManifest(refused);
    ASSERT_TRUE(std::holds_alternative<Failure>(result)) << refused;
    EXPECT_EQ(std::get<Failure>(result), Failure::unreachable) << refused;
  }
  TempDir into;
  // The address serves only as the base for the relative url; the manifest is not fetched again.
  auto saved = Updater::download(std::get<Manifest>(good), "https://updates.test/updates/mac.json", into.path());
  ASSERT_TRUE(std::holds_alternative<fs::path>(saved));
  EXPECT_EQ(Updater::sha256Hex(std::get<fs::path>(saved)), abcHex);

  // The session outlives this test, so the routing is cleared before the local servers are
  // destroyed.
  AnonymousSession::shared().setTestRouting({}, "");
}

}  // namespace
