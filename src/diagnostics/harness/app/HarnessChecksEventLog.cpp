/*
 * Checks the event log from its single-line format up to real files on disk. Pure steps come
 * first: one exact line, its parsing back and the rotation arithmetic. Then a log with a small cap
 * is filled in a temporary folder and its files are measured against that arithmetic, and a second
 * log in a subfolder tests the in-memory tail and the JSON made from it. All steps use the one
 * fixed time kT1, and the measured counts are kept outside the folder's block for the passing
 * detail.
 */
#include "diagnostics/harness/app/HarnessChecksEventLog.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "model/EventLog.hpp"

namespace HarnessChecks {

using HarnessSelfTest::Outcome;
namespace fs = std::filesystem;

namespace {

// 2026-08-29 10:40:00.345 UTC.
const LifeEvent::Time kT1{std::chrono::milliseconds(1'788'000'000'345)};

// The root the check's folder must lie under: TMPDIR when set, else the system's own.
fs::path temporaryRoot() {
  const char* env = std::getenv("TMPDIR");
  std::error_code ec;
  fs::path root = env && *env ? fs::path(env) : fs::temp_directory_path(ec);
  root = root.lexically_normal();
  // A path such as "/tmp/x/" has an empty last component, which would match nothing when under()
  // compares piece by piece. Taking the parent gives "/tmp/x"; the root directory itself is left
  // alone.
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path()) root = root.parent_path();
  return root;
}

// Compares whole components, so "/tmp/ab" is not under "/tmp/a". The test is on text only:
// symbolic links are not resolved.
bool under(const fs::path& path, const fs::path& root) {
  const fs::path p = path.lexically_normal();
  return std::mismatch(root.begin(), root.end(), p.begin(), p.end()).first == root.end();
}

std::int64_t sizeOf(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // -1 can never equal an expected size, so a missing file fails the comparison instead of passing
  // as empty.
  return ec ? -1 : std::int64_t(size);
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Non-empty pieces of text between line feeds.
std::int64_t lineCount(const std::string& text) {
  // For "a\n\nb" the pieces are "a", an empty one that is skipped, and "b", giving 2. A last piece
  // without a line feed still counts.
  std::int64_t n = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) ++n;
    start = end + 1;
  }
  return n;
}

double secondsBetween(LifeEvent::Time a, LifeEvent::Time b) {
  return std::fabs(std::chrono::duration<double>(a - b).count());
}

}  // namespace

Outcome eventsLog() {
  std::vector<std::string> failures;
  const std::string stamp = EventLog::stamp(kT1);

  // 1–3. The exact line of E1, one physical line, and its inverse.
  const LifeEvent e1(kT1, "sleep", "net:s23", "S23 Ultra stopped \"answering\"\nline two \\ done",
                     {{"silent_s", 34.0}, {"derr_us", -59.0}, {"ratio", 0.5}});
  // The numbers were given as silent_s, derr_us, ratio but must come out sorted by key. Whole
  // values are written without a fraction, 0.5 with three decimals, and the quote, line feed and
  // backslash inside the text are escaped.
  const std::string want = "{\"t\":\"" + stamp + "\",\"kind\":\"sleep\",\"uid\":\"net:s23\"," +
                           "\"text\":\"S23 Ultra stopped \\\"answering\\\"\\nline two \\\\ done\"," +
                           "\"n\":{\"derr_us\":-59,\"ratio\":0.500,\"silent_s\":34}}\n";
  const std::string line = EventLog::line(e1);
  if (line != want) failures.push_back("line '" + line + "'");
  // The final line feed belongs to the format, so it is cut off before the search; any other would
  // split the record in two. The empty test comes first because size() - 1 would wrap around.
  if (line.empty() || line.substr(0, line.size() - 1).find('\n') != std::string::npos) {
    failures.push_back("raw newline");
  }
  // Time is compared within 2 ms since it passes through text; the other fields must match
  // exactly.
  const std::optional<LifeEvent> back = EventLog::parse(line);
  if (!back) {
    failures.push_back("parse");
  } else if (back->kind != e1.kind || back->uid != e1.uid || back->text != e1.text || back->n != e1.n ||
             !(secondsBetween(back->t, e1.t) < 0.002)) {
    failures.push_back("round trip");
  }

  // 4. An absent id and an empty number map.
  const std::string e2 = EventLog::line(LifeEvent(kT1, "death", std::nullopt, "x"));
  // An absent id is written as null and an empty map as {}, so the keys are present in every
  // record.
  if (e2.find("\"uid\":null") == std::string::npos || e2.find("\"n\":{}") == std::string::npos) {
    failures.push_back("null uid");
  }

  // 5. Rotation arithmetic: (lines, line bytes, cap) → rotations.
  struct Rotation {
    std::int64_t lines, bytes, cap, want;
  };
  // With 100-byte lines a cap of 1000 holds ten: the tenth fills it exactly without rotating, the
  // eleventh causes the first rotation and the twenty-first the second.
  const Rotation table[] = {{10, 100, 1000, 0}, {11, 100, 1000, 1}, {20, 100, 1000, 1},
                            {21, 100, 1000, 2}, {0, 100, 1000, 0},  {50'000, 200, EventLog::kStandardCapBytes, 1}};
  for (const Rotation& r : table) {
    if (EventLog::rotations(r.lines, r.bytes, r.cap) != r.want) {
      failures.push_back("rotation arithmetic");
      break;
    }
  }

  // 6. A real log whose cap holds seven unit lines and not eight.
  const LifeEvent unit(kT1, "toast", std::nullopt, "fixed width line", {{"k", 1.0}});
  const auto unitBytes = std::int64_t(EventLog::line(unit).size());
  // The 3 spare bytes keep the cap from being an exact multiple while an eighth line still cannot
  // fit.
  const std::int64_t cap = 7 * unitBytes + 3;
  const fs::path root = temporaryRoot();
  HarnessTempFolder folder = HarnessTempFolder::processNamed("twk-h38-");
  int logRotations = -1;
  std::int64_t currentLines = 0;
  std::int64_t dayCount = 0;
  if (!folder.ready()) {
    failures.push_back(folder.refusal());
  } else {
    EventLog log(folder.path(), cap);
    for (int i = 0; i < 25; ++i) log.append(unit);
    // Flushing comes before the sizes and text are read, so that they reflect all 25 appended
    // lines.
    log.flush();
    const std::int64_t currentSize = sizeOf(log.fileURL());
    const std::int64_t rotatedSize = sizeOf(log.rotatedURL());
    const std::int64_t r = EventLog::rotations(25, unitBytes, cap);
    const std::string currentText = readText(log.fileURL());
    currentLines = lineCount(currentText);
    logRotations = log.rotations();
    std::error_code ec;
    const bool noSecond = !fs::exists(folder.path() / "events.log.2", ec);
    const std::string folderPath = folder.path().string();
    // 25 lines fall into groups of 7, 7, 7 and 4, hence three rotations, 4 lines in the current
    // file and 7 in the rotated one. The size must be a whole number of lines, so no record is
    // cut, and no second rotated file may exist: the oldest 14 lines are gone.
    if (!(r == 3 && logRotations == 3 && currentSize <= cap && currentSize == unitBytes * currentLines &&
          rotatedSize == 7 * unitBytes && currentLines == 4 && noSecond && under(folder.path(), root) &&
          folderPath.find("/Library/") == std::string::npos)) {
      failures.push_back("file: rotations " + std::to_string(logRotations) + " want " + std::to_string(r) +
                         ", size " + std::to_string(currentSize) + "/" + std::to_string(cap) + ", rotated " +
                         std::to_string(rotatedSize) + ", lines " + std::to_string(currentLines));
    }

    // 7. The day filter over the rotated and the current file.
    dayCount = lineCount(log.dayText(kT1));
    const auto otherDay = std::int64_t(EventLog::dayLines(currentText, "1999-01-01").size());
    const std::string key = EventLog::dayKey(kT1, EventLog::TimeZone::current());
    // Every unit line carries kT1, so the day's text must hold the 4 current and 7 rotated lines,
    // 11 in all. The ten-character key must also be the start of the stamp, so both have to use
    // the same time zone.
    if (!(dayCount == currentLines + 7 && otherDay == 0 && key.size() == 10 && stamp.rfind(key, 0) == 0)) {
      failures.push_back("day filter " + std::to_string(dayCount) + " / " + std::to_string(otherDay) + " / " + key);
    }

    // 8. The in-memory tail of a second log.
    EventLog tailLog(folder.path() / "tail", 1'048'576);
    for (int i = 0; i < 250; ++i) tailLog.append(LifeEvent(kT1, "k", std::nullopt, "e" + std::to_string(i)));
    const std::vector<LifeEvent> last200 = tailLog.tail(200);
    std::vector<std::string> last3;
    for (const LifeEvent& e : tailLog.tail(3)) last3.push_back(e.text);
    // Of e0 to e249 the last 200 start at e50, since 250 - 200 = 50. The tail runs from oldest to
    // newest.
    if (!(last200.size() == 200 && last200.front().text == "e50" && last200.back().text == "e249" &&
          last3 == std::vector<std::string>{"e247", "e248", "e249"})) {
      failures.push_back("tail");
    }

    // 9. The JSON the web remote reads.
    tailLog.flush();
    // Malformed text gives a discarded value rather than an exception, and the is_array test then
    // rejects it before any element is read.
    const nlohmann::json doc = nlohmann::json::parse(EventLog::json(tailLog.tail(2)), nullptr, false);
    bool shapeOk = doc.is_array() && doc.size() == 2 && doc[0].is_object() && doc[1].is_object() &&
                   doc[1].contains("text") && doc[1]["text"] == "e249";
    if (shapeOk) {
      std::set<std::string> keys;
      for (const auto& item : doc[0].items()) keys.insert(item.key());
      // Comparing whole sets rejects extra keys as well as missing ones; uid must be there
      // although these events have none.
      shapeOk = keys == std::set<std::string>{"t", "kind", "uid", "text", "n"};
    }
    if (!shapeOk) failures.push_back("json shape");
  }

  // 10. A self-test process never has the shared log.
  if (EventLog::shared()) failures.push_back("a shared log was installed in a test");

  if (!failures.empty()) return {false, HarnessText::failures(failures), {}};
  return {true, "line format + inverse (" + std::to_string(unitBytes) + " B unit line), rotation arithmetic, " +
                    "real log at cap " + std::to_string(cap) + " B: 25 lines → " + std::to_string(logRotations) +
                    " rotations, " + std::to_string(currentLines) + " in the current file, 7 in .1; day filter " +
                    std::to_string(dayCount) + "; tail 200 of 250; JSON shape; no shared log in this process",
          {}};
}

}  // namespace HarnessChecks
