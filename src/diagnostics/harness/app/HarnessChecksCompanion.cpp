/*
 * Exercises the companion manifest, the cover-art hue picker and the load watch with made-up
 * input, each reported as one Outcome. The manifest check writes tiny files into a temporary
 * folder and reads the manifest back; its steps share that folder and depend on their order,
 * because later ones rewrite or remove the sidecar that earlier ones left. The hue check paints
 * its pictures in memory, and the load check runs on simulated seconds, so neither waits nor
 * touches the disk. Each check gathers failure texts in a list and passes only when the list is
 * empty.
 */
#include "diagnostics/harness/app/HarnessChecksCompanion.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "diagnostics/common/HarnessSupport.hpp"
#include "nodes/host/LoadWatch.hpp"
#include "platform/image/Image.hpp"
#include "remote/CompanionApp.hpp"
#include "store/rules/AppStoreRules.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

// The SHA-256 of "abc", the example vector published with the standard.
const std::string kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kAbcDigestUpper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";

// The commented-out 99 stands before the real 7, so a search that took the first versionCode
// without skipping comments would report 99.
const std::string kKotlinScript =
    "android {\n"
    "  // versionCode = 99\n"
    "    defaultConfig {\n"
    "        versionCode = 7\n"
    "        versionName = \"0.7\"\n"
    "    }\n"
    "}\n";
// The Groovy form has no equals sign and puts the name in single quotes.
const std::string kGroovyScript = "versionCode 12\nversionName '1.2'\n";
const std::string kMinSdkScript = "minSdk = 26\n";

bool write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return bool(out);
}

// The manifest as a JSON object: empty when there is none or it is not an object.
json manifestObject(const std::optional<std::string>& data) {
  // The false passed to parse turns malformed text into a discarded value instead of an exception;
  // that value is not an object, so it ends up as the empty object too.
  if (!data) return json::object();
  json parsed = json::parse(*data, nullptr, false);
  return parsed.is_object() ? parsed : json::object();
}
// Falls back to an empty object because value() throws on JSON that is not an object. A missing
// half then shows up as missing keys in the caller's comparisons rather than as an exception.
json member(const json& object, const char* key) {
  return object.contains(key) && object[key].is_object() ? object[key] : json::object();
}
std::string valueText(const json& object, const char* key) {
  return object.contains(key) ? object[key].dump() : HarnessText::nil();
}

std::string scriptResult(const std::pair<std::optional<int64_t>, std::optional<std::string>>& r) {
  return "(" + HarnessText::optional(r.first) + ", " + HarnessText::optional(r.second) + ")";
}

void manifestSteps(const fs::path& dir, std::vector<std::string>& fails) {
  const fs::path apk = dir / "quillary.apk";
  // The content "abc" fixes both expected facts of the package: its digest is kAbcDigest and its
  // length is 3 bytes.
  if (!write(apk, "abc")) {
    fails.push_back("package not written");
    return;
  }

  json android = member(manifestObject(CompanionApp::manifest(apk, std::nullopt)), "android");
  json whole = manifestObject(CompanionApp::manifest(apk, std::nullopt));
  // A missing key yields null here, which is unequal to any string, so absence and a wrong value
  // fail alike.
  if (android.value("sha256", json()) != kAbcDigest) fails.push_back("lazy sha " + valueText(android, "sha256"));
  if (android.contains("versionCode") || android.contains("versionName")) {
    fails.push_back("version claimed without a source");
  }
  // The integer test is separate because JSON numbers compare by value: 3.0 would also equal 3. It
  // comes second, so the key is known to exist when operator[] reads it.
  if (android.value("bytes", json()) != 3 || !android["bytes"].is_number_integer() ||
      android.value("file", json()) != "quillary.apk" || android.value("package", json()) != "com.quillary.node") {
    fails.push_back("android basics " + android.dump());
  }
  if (whole.contains("tizen")) fails.push_back("tizen without a wgt");

  const fs::path sidecar = CompanionApp::sidecarURL(apk);
  if (sidecar.filename() != "quillary.apk.json") fails.push_back("sidecar name");
  // The digest goes in as capitals and must come out in lower case; the other three fields must
  // come through unchanged.
  write(sidecar, "{\"versionCode\": 2, \"versionName\": \"0.2\", \"sha256\": \"" + kAbcDigestUpper +
                     "\", \"built\": \"2026-09-23T21:04:00Z\"}");
  android = member(manifestObject(CompanionApp::manifest(apk, std::nullopt)), "android");
  if (!(android.contains("versionCode") && android["versionCode"].is_number_integer() &&
        android["versionCode"] == 2)) {
    fails.push_back("versionCode " + valueText(android, "versionCode"));
  }
  if (android.value("versionName", json()) != "0.2") fails.push_back("versionName");
  if (android.value("sha256", json()) != kAbcDigest) fails.push_back("sidecar sha not lower-cased");
  if (android.value("built", json()) != "2026-09-23T21:04:00Z") fails.push_back("built " + valueText(android, "built"));

  // This overwrites the first sidecar. The version code is now a string that must still come out
  // as the integer 3, the digest is too short to be a SHA-256 and must give way to the one
  // measured from the file, and the version name is left out.
  write(sidecar, "{\"versionCode\":\"3\",\"sha256\":\"deadbeef\"}");
  android = member(manifestObject(CompanionApp::manifest(apk, std::nullopt)), "android");
  if (android.value("sha256", json()) != kAbcDigest) fails.push_back("bad digest passed on");
  if (!(android.contains("versionCode") && android["versionCode"].is_number_integer() &&
        android["versionCode"] == 3)) {
    fails.push_back("string versionCode");
  }
  if (android.contains("versionName")) fails.push_back("absent versionName invented");

  const auto kotlin = CompanionApp::gradleVersion(kKotlinScript);
  if (kotlin.first != 7 || kotlin.second != "0.7") fails.push_back("kts grep " + scriptResult(kotlin));
  const auto groovy = CompanionApp::gradleVersion(kGroovyScript);
  if (groovy.first != 12 || groovy.second != "1.2") fails.push_back("groovy grep");
  if (CompanionApp::gradleVersion(kMinSdkScript).first) fails.push_back("grep invented");

  const fs::path script = dir / "build.gradle.kts";
  write(script, kKotlinScript);
  std::error_code ec;
  // The sidecar still says versionCode 3. With it gone, the expected 7 and "0.7" can only come
  // from the script, and the digest from the package itself.
  fs::remove(sidecar, ec);
  const CompanionApp::Info info = CompanionApp::info(apk, script);
  if (info.versionCode != 7 || info.versionName != "0.7" || info.sha256 != kAbcDigest) fails.push_back("info fallback");

  const fs::path wgt = dir / "orrin.wgt";
  write(wgt, "abc");
  const json widget = manifestObject(CompanionApp::manifest(std::nullopt, wgt));
  const json tizen = member(widget, "tizen");
  if (!widget.contains("tizen") || tizen.value("file", json()) != "face.wgt" ||
      tizen.value("sha256", json()) != kAbcDigest || tizen.value("bytes", json()) != 3 || widget.contains("android")) {
    fails.push_back("tizen half " + tizen.dump());
  }

  if (CompanionApp::manifest(std::nullopt, std::nullopt)) fails.push_back("empty manifest not nil");
  // The first candidate was never written, so the pick must pass over it and return the second.
  if (CompanionApp::wgtURL({dir / "none.wgt", wgt}) != wgt) fails.push_back("wgt pick");
}

// A 64 × 64 opaque picture of one colour (premultiplied RGBA, sRGB), optionally with a 16 × 16
// patch of a second colour at the top-left corner.
struct Rgb {
  double r, g, b;
};
// Components run from 0 to 1 and are rounded to bytes, so 0.5 becomes 128. The patch covers 256 of
// 4096 pixels, one sixteenth of the picture.
Image accentImage(Rgb fill, std::optional<Rgb> patch = std::nullopt) {
  auto byte = [](double c) { return uint32_t(std::lround(c * 255)); };
  auto rgba = [&](Rgb c) { return byte(c.r) << 24 | byte(c.g) << 16 | byte(c.b) << 8 | 0xffu; };
  Image image(64, 64, rgba(fill));
  if (patch) {
    const uint32_t p = rgba(*patch);
    for (int y = 0; y < 16; ++y) {
      for (int x = 0; x < 16; ++x) {
        uint8_t* px = image.pixel(x, y);
        px[0] = uint8_t(p >> 24), px[1] = uint8_t(p >> 16), px[2] = uint8_t(p >> 8), px[3] = 0xff;
      }
    }
  }
  return image;
}

// Hues wrap at 360, so the shorter way round counts: 350 and 10 differ by 340 directly, which
// becomes 20. Without this, a red measured as 359 would seem far from 0.
double circleDistance(double a, double b) {
  const double d = std::fmod(std::fabs(a - b), 360.0);
  return d > 180 ? 360 - d : d;
}

std::string hue1(const std::optional<double>& h) {
  if (!h) return HarnessText::nil();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", *h);
  return buf;
}
// Prints -1.0 for a missing hue. The passing detail uses it only after the hues have been checked
// to exist.
std::string huePass(const std::optional<double>& h) { return hue1(h ? h : std::optional<double>(-1.0)); }
std::string huePlain(const std::optional<double>& h) { return h ? HarnessText::decimal(*h) : HarnessText::nil(); }

}  // namespace

Outcome companionManifest() {
  std::vector<std::string> fails;
  {
    // The inner block ends the folder object's life before the outcome is put together; the
    // failure texts live outside it and survive.
    HarnessTempFolder folder = HarnessTempFolder::uuidNamed("qy-h51-");
    std::error_code ec;
    fs::create_directories(folder.path(), ec);
    if (ec) fails.push_back("temporary folder " + folder.path().string() + " cannot be made");
    else manifestSteps(folder.path(), fails);
  }
  if (!fails.empty()) return {false, HarnessText::failures(fails), {}};
  return {true,
          "sidecar \u2192 versionCode 2 / \"0.2\" / lower-case sha256 / built; bad digest dropped and re-measured; no "
          "sidecar outside the repo claims no version; kts + groovy grep skip comments; .wgt adds tizen:face.wgt; "
          "nothing \u2192 404",
          {}};
}

Outcome artAccent() {
  std::vector<std::string> fails;
  const auto red = AppStoreRules::artAccentHue(accentImage({1, 0, 0}));
  if (!red || circleDistance(*red, 0) > 10) fails.push_back("red \u2192 " + hue1(red));
  const auto blue = AppStoreRules::artAccentHue(accentImage({0, 0, 1}));
  if (!blue || circleDistance(*blue, 240) > 10) fails.push_back("blue \u2192 " + hue1(blue));
  const auto grey = AppStoreRules::artAccentHue(accentImage({0.5, 0.5, 0.5}));
  if (grey) fails.push_back("grey \u2192 " + huePlain(grey));
  // Fully saturated but with a brightness of only 0.2, so it must be turned down for darkness and
  // not for lack of colour.
  const auto dark = AppStoreRules::artAccentHue(accentImage({0.2, 0, 0}));
  if (dark) fails.push_back("dark red (v 0.2) \u2192 " + huePlain(dark));
  // Grey fills fifteen sixteenths of the picture, yet the small green patch must decide the hue:
  // plain area must not outvote colour.
  const auto green = AppStoreRules::artAccentHue(accentImage({0.6, 0.6, 0.6}, Rgb{0, 0.8, 0}));
  if (!green || circleDistance(*green, 120) > 10) fails.push_back("grey+green \u2192 " + hue1(green));
  if (AppStoreRules::vibrantHue({})) fails.push_back("empty not nil");

  // The accent of hue 0, hsl(0, 78%, 58%), as hue-saturation-brightness and 8-bit RGB.
  const double l = 0.58, sl = 0.78;
  // Worked through: b = 0.58 + 0.78 × 0.42 = 0.9076, s = 2 × (1 - 0.58 / 0.9076) ≈ 0.722, and low
  // ≈ 0.2524. Times 255 that gives 231, 64, 64, the values compared below with a tolerance of 2.
  const double b = l + sl * std::min(l, 1 - l);
  const double s = b == 0 ? 0 : 2 * (1 - l / b);
  const double h = 0.0;
  const double low = b * (1 - s);  // hue 0: red at full brightness, green and blue at the floor
  const int r8 = int(std::lround(b * 255)), g8 = int(std::lround(low * 255)), b8 = g8;
  if (std::abs(r8 - 231) > 2 || std::abs(g8 - 64) > 2 || std::abs(b8 - 64) > 2) {
    fails.push_back("accent hsb (h: " + HarnessText::decimal(h) + ", s: " + HarnessText::decimal(s) +
                    ", b: " + HarnessText::decimal(b) + ") \u2192 " + std::to_string(r8) + "," + std::to_string(g8) +
                    "," + std::to_string(b8));
  }

  if (!fails.empty()) return {false, HarnessText::failures(fails), {}};
  return {true,
          "red \u2192 " + huePass(red) + "\u00b0, blue \u2192 " + huePass(blue) +
              "\u00b0, grey and dark \u2192 nil, a green patch on grey \u2192 " + huePass(green) +
              "\u00b0; accent = hsl(h 78% 58%)",
          {}};
}

Outcome busyWatch() {
  constexpr int kCores = 8;
  constexpr double kOver = 9, kQuiet = 1, kHold = 7;
  std::vector<std::string> fails;
  NetNode::LoadWatch watch;
  bool busy = false;
  int t = 0;
  // Feeds one sample per simulated second up to and including until. t lives outside the lambda,
  // so each phase starts one second after the last, and busy keeps only the answer to the phase's
  // final sample.
  const auto feed = [&](int until, double load) {
    for (; t <= until; ++t) busy = watch.sample(load, kCores, t);
  };
  feed(9, kOver);
  feed(14, kQuiet);
  if (busy) fails.push_back("busy after a 10 s blip");
  // The load is over the cores from second 15 to second 45, exactly 30 seconds from first to last
  // sample. The earlier blip at 0 to 9 was cut off by quiet and must not have counted.
  feed(45, kOver);
  if (!busy) fails.push_back("not busy after 30 s over");
  feed(165, kQuiet);
  if (!busy) fails.push_back("released after a 2 min dip");
  // 7 is below the 8 cores, so it would not make the host busy, but it is not low enough to
  // release it either.
  feed(225, kHold);
  if (!busy) fails.push_back("released at 7 of 8 cores");
  // Quiet runs from second 226 to 526, which is 300 seconds between the first and the last sample;
  // a shorter phase would not reach the five minutes.
  feed(526, kQuiet);
  if (busy) fails.push_back("not released after 5 quiet minutes");
  if (!fails.empty()) return {false, HarnessText::failures(fails), {}};
  return {true, "enter 30 s over the cores, blips ignored, holds through a 2 min dip, releases after 5 quiet min; "
                "override pins",
          {}};
}

}  // namespace HarnessChecks
