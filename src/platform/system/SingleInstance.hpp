#pragma once
// SingleInstance: one running copy per user. The first copy holds an exclusive lock on
// folder/"instance.lock" (with its process id written in the file) for the rest of its life and
// listens on folder/"activate.sock"; a later copy finds the lock held, reads the holder's id,
// sends it the word "activate", closes its sending side and reads the holder's short answer (what
// the holder wants the later copy to tell its user). The folder is the user's private runtime
// folder, and the socket is the user's alone.
//
// The lock's descriptor is close-on-exec, so a child the holder starts (xdg-open, a helper)
// never inherits it and never keeps it after the holder has died.
//
// claim() and sendActivate() on any thread (the start-up calls them on the main thread); the
// activation callback runs on a listener thread of its own.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace SingleInstance {

enum class Outcome {
  acquired,       // this process holds the lock now
  heldElsewhere,  // another process holds it; holder is its id (0 when unreadable)
  unavailable,    // the lock file cannot be opened or locked
};

struct Claim {
  Outcome outcome = Outcome::unavailable;
  pid_t holder = 0;
};

inline constexpr char kActivateWord[] = "activate";
// The longest answer a later copy reads; the rest is dropped.
inline constexpr std::size_t kMaxAnswerBytes = 1024;

// Tries to take the lock. On success keeps it for the life of the process, writes this
// process's id into the file and calls onActivate (on the listener thread) for every
// connection that sends exactly "activate"; what it returns is written back as the answer.
Claim claim(const std::filesystem::path& folder, std::function<std::string()> onActivate);
// Sends "activate" to the holder's socket and returns its answer (empty when it gave none, at
// most kMaxAnswerBytes); none when nobody listens.
std::optional<std::string> sendActivate(const std::filesystem::path& folder);

}  // namespace SingleInstance
