#pragma once
// EventLog: the one process-wide event log. It keeps the last 200 events in memory and appends
// every event as one JSON line to "events.log" in its folder, on a serial queue of its own
// ("twk.events"). When a line would take the file past the size cap, the file first moves to
// "events.log.1" (replacing the older one).
//
// Appending never fails the caller: a write error is counted and reported once on the process
// log. Every member may be called from any thread; flush() and dayText() wait for the queue
// and so must not be called from a real-time thread (nor does append(), which allocates).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/LifeEvent.hpp"
#include "platform/SerialQueue.hpp"

class EventLog {
 public:
  using Time = LifeEvent::Time;

  // The events kept in memory for tail().
  static constexpr std::size_t kRingCapacity = 200;
  // The cap the normal start passes.
  static constexpr std::int64_t kStandardCapBytes = 5'000'000;

  // A time zone for day keys and stamps: the process's current local zone (TZ and the system
  // setting, as the C library reads them) or a fixed offset from UTC.
  class TimeZone {
   public:
    static TimeZone current() { return TimeZone(true, 0); }
    static TimeZone utc() { return TimeZone(false, 0); }
    static TimeZone fixed(int offsetSeconds) { return TimeZone(false, offsetSeconds); }
    // Offset from UTC in seconds at the given instant.
    int offsetAt(Time instant) const;

   private:
    TimeZone(bool local, int offset) : local_(local), offset_(offset) {}
    bool local_;
    int offset_;
  };

  // Makes the log on dir (created when missing). Nothing is written until the first append.
  EventLog(std::filesystem::path dir, std::int64_t capBytes);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path fileURL() const { return dir_ / "events.log"; }
  std::filesystem::path rotatedURL() const { return dir_ / "events.log.1"; }
  std::int64_t capBytes() const { return capBytes_; }
  // Rotations this instance made.
  int rotations() const { return rotations_.load(); }
  // Lines that could not be written (folder or file errors).
  int writeErrors() const { return writeErrors_.load(); }

  // Keeps the event in memory at once and queues the write of its line.
  void append(const LifeEvent& event);
  // Returns when every write queued so far is done.
  void flush();
  // The last n events kept in memory, oldest first.
  std::vector<LifeEvent> tail(std::size_t n) const;
  // The lines of the local day of now, from "events.log.1" and then "events.log", joined with
  // line feeds (empty when none). Waits for the queued writes first.
  std::string dayText(Time now) const;

  // The process-wide log: empty until the normal start installs one (never in launch modes).
  static std::shared_ptr<EventLog> shared();
  static void setShared(std::shared_ptr<EventLog> log);
  // The program's support folder, where the normal start keeps its log.
  static std::filesystem::path appSupportDir();

  // One event as one JSON line ending in a line feed; keys t, kind, uid, text, n in that order.
  static std::string line(const LifeEvent& event);
  // ISO 8601 internet date-time with milliseconds in the given zone ("Z" for UTC).
  static std::string stamp(Time instant, const TimeZone& zone = TimeZone::current());
  // Parses a stamp back (any offset). None when the text is not one, or names an instant the
  // clock cannot hold.
  static std::optional<Time> parseStamp(std::string_view text);
  // One line back into an event; none when it is not a log line.
  static std::optional<LifeEvent> parse(std::string_view line);
  // Rotations caused by writing `lines` equal lines of lineBytes into an empty log.
  static std::int64_t rotations(std::int64_t lines, std::int64_t lineBytes, std::int64_t capBytes);
  // "yyyy-MM-dd" of an instant in a zone.
  static std::string dayKey(Time instant, const TimeZone& zone);
  // The non-empty lines of text that begin with {"t":" and the day key, in order.
  static std::vector<std::string> dayLines(std::string_view text, std::string_view day);
  // The events as a JSON array of objects with exactly t, kind, uid, text and n.
  static std::string json(const std::vector<LifeEvent>& events);

 private:
  void write(const std::string& line);
  void reportWriteError(const std::string& what);

  std::filesystem::path dir_;
  std::int64_t capBytes_;
  std::atomic<int> rotations_{0};
  std::atomic<int> writeErrors_{0};
  mutable std::mutex ringMutex_;
  std::deque<LifeEvent> ring_;
  // Last: destroyed first, so queued writes finish while the rest still exists.
  mutable SerialQueue queue_{"twk.events"};
};
