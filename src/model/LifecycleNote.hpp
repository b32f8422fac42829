#pragma once
// LifecycleNote: the lifecycle log, "lifecycle.log" in the support folder: one plain line per
// note (the UTC stamp "yyyy-MM-dd HH:mm:ss +0000", a blank, the text), appended; past its cap
// the oldest lines are dropped.
// Node path changes, key-file problems and the other facts of the array's life are written
// here, and each note is also recorded as a life event of kind "lifecycle" in the shared event
// log (except the face poster, window capture and cut-out chatter). A test process (launch
// modes, crash tests) writes no file but still mirrors into the event log when one exists.
//
// write() may be called from any normal thread, also before the store exists; it takes no lock
// of its own: each call opens the file in append mode and writes its line with one write, so
// lines from different threads never interleave. A failed write is not reported.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace LifecycleNote {

using Time = std::chrono::system_clock::time_point;

// Appends the note now (and mirrors it into the event log).
void write(std::string_view text);

// The file: "lifecycle.log" in the support folder.
std::filesystem::path fileURL();
// "yyyy-MM-dd HH:mm:ss +0000" in UTC.
std::string stamp(Time instant);
// The stamp, a blank, the text with each carriage return and line feed made one blank, and a
// line feed (so one note is always exactly one line).
std::string line(std::string_view text, Time instant);
// The file's cap, the event log's: past it, the oldest lines go until a quarter of it is free.
inline constexpr std::uintmax_t kCapBytes = 5'000'000;
// Appends bytes (one or more whole lines) to file with one write in append mode, creating
// the file (0600) and its folder when missing, then keeps the file to capBytes. A failure is
// not reported.
void appendLine(const std::filesystem::path& file, std::string_view bytes, std::uintmax_t capBytes = kCapBytes);
// False for the chatter that reaches the lifecycle log only: texts beginning "poster: sent ",
// "screen: capturing" or "subjectlift: ".
bool mirrorsToEventLog(std::string_view text);

}  // namespace LifecycleNote
