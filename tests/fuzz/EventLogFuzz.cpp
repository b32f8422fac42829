// fuzz-links: quillary_model
// Event-log files as the program reads them back: every line through EventLog::parse (and its
// stamp through parseStamp), the day view of a parsed event's day through dayLines, and the
// log's own day view (dayText) over a folder whose "events.log" holds the input. Properties:
// a parsed event written as a line (EventLog::line) parses again to itself after one pass
// (stamps keep milliseconds, numbers three decimals); the events' JSON array reads as JSON
// with one object each; a day view holds only lines of that day, in order.
//
// Input: the file's bytes.
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.hpp"
#include "model/EventLog.hpp"

namespace {

// Equal events, with not-a-number equal to itself (a non-finite number is written as null).
bool sameEvent(const LifeEvent& a, const LifeEvent& b) {
  if (a.t != b.t || a.kind != b.kind || a.uid != b.uid || a.text != b.text || a.n.size() != b.n.size()) return false;
  for (auto i = a.n.begin(), j = b.n.begin(); i != a.n.end(); ++i, ++j) {
    if (i->first != j->first) return false;
    if (!(i->second == j->second || (std::isnan(i->second) && std::isnan(j->second)))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<LifeEvent> events;
  std::size_t lines = 0;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const auto piece = text.substr(start, end - start);
    start = end + 1;
    ++lines;
    (void)EventLog::parseStamp(piece);
    const auto event = EventLog::parse(piece);
    if (!event) continue;
    const auto once = EventLog::parse(EventLog::line(*event));
    FUZZ_CHECK(once.has_value());
    FUZZ_CHECK(std::llabs((once->t - event->t).count()) <=
               std::chrono::duration_cast<LifeEvent::Time::duration>(std::chrono::microseconds(500)).count());
    const auto twice = EventLog::parse(EventLog::line(*once));
    FUZZ_CHECK(twice.has_value() && sameEvent(*twice, *once));
    FUZZ_CHECK(EventLog::line(*twice) == EventLog::line(*once));
    events.push_back(*event);
  }

  const auto array = nlohmann::json::parse(EventLog::json(events), nullptr, false);
  FUZZ_CHECK(array.is_array() && array.size() == events.size());

  if (events.empty()) return 0;
  const auto zone = EventLog::TimeZone::utc();
  const std::string day = EventLog::dayKey(events.front().t, zone);
  const auto dayLines = EventLog::dayLines(text, day);
  FUZZ_CHECK(dayLines.size() <= lines);
  for (const auto& l : dayLines) FUZZ_CHECK(l.rfind("{\"t\":\"" + day, 0) == 0 && l.find('\n') == std::string::npos);

  const auto folder = FuzzSupport::folder("events");
  FuzzSupport::writeFile(folder / "events.log", {data, size});
  auto log = std::make_unique<EventLog>(folder, EventLog::kStandardCapBytes);
  const std::string view = log->dayText(events.front().t);
  FUZZ_CHECK(view.size() <= size);
  return 0;
}
