// The diagnostics export: the file's devices and events, its name, and the toasts of a written
// and a failed export.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "StoreFixture.hpp"
#include "platform/Paths.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/TempDir.hpp"

namespace {

constexpr char kExported[] = "Diagnostics exported to Downloads.";
// 2025-03-07T18:04:11Z
const AppStore::Time kNow{std::chrono::seconds(1'741'370'651)};
// The stamp is kNow in UTC with hyphens for the colons. Taken in the fixture's Tokyo zone it would
// read 2025-03-08T03-04-11, and exported() would find no file.
constexpr char kFileName[] = "quillary-diagnostics-2025-03-07T18-04-11Z.json";

class StoreDiagnostics : public StoreFixture {
 protected:
  // The old folder is saved before useDownloads overwrites it, and its text is copied because
  // setenv may invalidate the pointer that getenv returned. The fixed clock lets the tests spell
  // out the file name and event stamps.
  void SetUp() override {
    StoreFixture::SetUp();
    if (const char* old = std::getenv("QUILLARY_DOWNLOADS_DIR")) oldDownloads_ = old;
    useDownloads(dir.path() / "Downloads");
    loop.setWallClock(kNow);
  }
  // Undoes the process-wide changes, which would otherwise reach the tests that run next. The
  // rename switch is reset here too because a test can end early, for example when exported()
  // throws, before its own reset.
  void TearDown() override {
    Paths::failRenamesForTesting(false);
    if (oldDownloads_) {
      setenv("QUILLARY_DOWNLOADS_DIR", oldDownloads_->c_str(), 1);
    } else {
      unsetenv("QUILLARY_DOWNLOADS_DIR");
    }
    StoreFixture::TearDown();
  }
  // Moves the member and the environment together, since exported() reads through the one and the
  // store through the other. It also works once the store exists: the folder is looked up at
  // export time.
  void useDownloads(const std::filesystem::path& path) {
    downloads = path;
    setenv("QUILLARY_DOWNLOADS_DIR", path.c_str(), 1);
  }
  // The exported document, or null when the file is not there.
  nlohmann::json exported() const {
    std::string text;
    if (!Paths::readFile(downloads / kFileName, text)) return nullptr;
    return nlohmann::json::parse(text);
  }
  // A store whose activity log holds these rows (newest first, as the store keeps it).
  std::shared_ptr<AppStore> storeWith(std::vector<SpeakerDevice> list, std::vector<AppStore::Activity> log = {}) {
    auto store = makeStore();
    setSpeakers(*store, std::move(list));
    store->activityLog.set(std::move(log));
    return store;
  }

  ScopedTimeZone zone{"Asia/Tokyo"};  // the stamps are UTC whatever the zone
  TempDir dir;
  std::filesystem::path downloads;

 private:
  // Empty means the variable was not set, and TearDown then unsets it; a variable that was set but
  // empty comes back as an empty string.
  std::optional<std::string> oldDownloads_;
};

}  // namespace

TEST_F(StoreDiagnostics, RoutedSpeakersAreDumpedWithTheirFiguresAndTheEventsOldestFirst) {
  auto a = makeSpeaker("a", {{Role::L}});
  a.name = "Kitchen";
  // One routed channel is enough to be dumped, here the second, and being lost does not keep a
  // speaker out. The idle speaker has no role on its channel and is dropped.
  auto lost = makeSpeaker("lost", {{}, {Role::R}}, DeviceKind::portable, DeviceStatus::lost);
  auto store = storeWith({a, makeSpeaker("idle", {{}}), lost},
                         {{"2", kNow - std::chrono::seconds(5), "Array started."},
                          {"1", kNow - std::chrono::hours(1), "Kitchen joined."}});
  DeviceMeasurement m;
  m.measuredArrivalMs = 12.5;
  m.levelTrimDB = -1.5;
  m.eqSections = 3;
  m.syncTrimMs = 0.25;
  m.clockPPM = 1.5;
  // The expected object has no place for calibratedAt and syncVia, and it is compared whole, so
  // writing them out would fail the test. reportedMs stays unset and has to appear as null.
  m.calibratedAt = kNow;
  m.syncVia = "mic";
  engine->script.measurement["a"] = m;
  MeasureDSP::DeviceCapability capability{80, 2, 0.5, 1.9, 7, 1, -2, "usb", std::nullopt, 3};
  engine->script.capability["a"] = capability;
  engine->script.tuneCurve["a"] = TuneCurve{{50, 100}, {-6, 0}, {3, 0}};
  store->syncTrimHistory.set({{"a", {0.5, 0.25}}});

  store->exportDiagnostics();
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(kExported));
  const auto doc = exported();
  ASSERT_FALSE(doc.is_null());
  const nlohmann::json expectedA = {
      {"name", "Kitchen"},
      {"measurement",
       {{"measuredArrivalMs", 12.5},
        {"reportedMs", nullptr},
        {"levelTrimDB", -1.5},
        {"eqSections", 3},
        {"syncTrimMs", 0.25},
        {"clockPPM", 1.5}}},
      {"capability", MeasureDSP::toJson(capability)},
      {"curveFreq", {50, 100}},
      {"curveMeasured", {-6, 0}},
      {"curveCorrection", {3, 0}},
      {"syncTrimRing", {0.5, 0.25}}};
  EXPECT_EQ(doc["devices"]["a"], expectedA);
  // A figure missing from the capability has no key at all, whereas one missing from the
  // measurement is a null.
  EXPECT_FALSE(doc["devices"]["a"]["capability"].contains("dirSensDB"));
  // Without curve, capability or history: only the name and the six figures.
  EXPECT_EQ(doc["devices"]["lost"],
            (nlohmann::json{{"name", "lost"},
                            {"measurement",
                             {{"measuredArrivalMs", nullptr},
                              {"reportedMs", nullptr},
                              {"levelTrimDB", nullptr},
                              {"eqSections", 0},
                              {"syncTrimMs", 0},
                              {"clockPPM", nullptr}}}}));
  EXPECT_FALSE(doc["devices"].contains("idle"));
  // The log is newest first and the file reverses it: one hour before 18:04:11 gives 17:04:11,
  // five seconds before gives 18:04:06. The success toast is absent because it is logged after the
  // events are gathered.
  EXPECT_EQ(doc["events"], (nlohmann::json{"2025-03-07T17:04:11Z Kitchen joined.", "2025-03-07T18:04:06Z Array started."}));

  // Pretty-printed with sorted keys.
  std::string text;
  ASSERT_TRUE(Paths::readFile(downloads / kFileName, text));
  EXPECT_NE(text.find("{\n  \"devices\": {\n    \"a\": {\n      \"capability\""), std::string::npos) << text;
  EXPECT_LT(text.find("\"curveCorrection\""), text.find("\"curveFreq\""));
}

TEST_F(StoreDiagnostics, NothingRoutedAndAnEmptyLogGiveEmptyCollections) {
  auto store = storeWith({makeSpeaker("idle", {{}})});
  store->exportDiagnostics();
  EXPECT_EQ(exported(), (nlohmann::json{{"devices", nlohmann::json::object()}, {"events", nlohmann::json::array()}}));
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(kExported));
}

TEST_F(StoreDiagnostics, NumbersThatAreNotFiniteAreWrittenAsNullAndTheExportGoesOn) {
  auto store = storeWith({makeSpeaker("a", {{Role::L}})});
  DeviceMeasurement m;
  // JSON has no NaN or infinity, so both have to become null without costing the rest of the
  // document or the success toast.
  m.clockPPM = std::numeric_limits<double>::quiet_NaN();
  m.syncTrimMs = std::numeric_limits<double>::infinity();
  engine->script.measurement["a"] = m;
  store->syncTrimHistory.set({{"a", {std::nan(""), 1}}});
  store->exportDiagnostics();
  const auto doc = exported();
  ASSERT_FALSE(doc.is_null());
  EXPECT_TRUE(doc["devices"]["a"]["measurement"]["clockPPM"].is_null());
  EXPECT_TRUE(doc["devices"]["a"]["measurement"]["syncTrimMs"].is_null());
  EXPECT_EQ(doc["devices"]["a"]["syncTrimRing"], (nlohmann::json{nullptr, 1}));
  EXPECT_EQ(store->lastNotice.get(), std::optional<std::string>(kExported));
}

TEST_F(StoreDiagnostics, AFailedWriteSaysWhyAndLeavesNoNewFile) {
  auto store = storeWith({makeSpeaker("a", {{Role::L}})}, {{"1", kNow, "first"}});
  store->exportDiagnostics();
  ASSERT_FALSE(exported().is_null());

  // The same second: the later export replaces the file.
  store->exportDiagnostics();
  EXPECT_EQ(exported()["events"].size(), 2u);  // "first" and the first export's toast

  // A write that fails keeps the old file and says why.
  Paths::failRenamesForTesting(true);
  // By now the log has a third entry, the second export's toast. A replaced file would list three
  // events, so the two counted below show that the old one is still in place.
  store->exportDiagnostics();
  const std::string failed = store->lastNotice->value_or("");
  EXPECT_EQ(failed.rfind("Export failed: ", 0), 0u) << failed;
  EXPECT_NE(failed.find("Input/output error"), std::string::npos) << failed;
  EXPECT_EQ(exported()["events"].size(), 2u);
  Paths::failRenamesForTesting(false);

  // A Downloads folder that cannot exist: a plain file stands where its parent should be.
  std::ofstream(dir.path() / "plain") << "x";
  useDownloads(dir.path() / "plain" / "Downloads");
  store->exportDiagnostics();
  const std::string reason = store->lastNotice->value_or("");
  EXPECT_EQ(reason.rfind("Export failed: ", 0), 0u) << reason;
  EXPECT_NE(reason.find("Not a directory"), std::string::npos) << reason;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "plain" / "Downloads"));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names.size(), 2u);  // "Downloads" and "plain"
}
