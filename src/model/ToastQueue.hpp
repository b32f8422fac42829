#pragma once
// ToastQueue: the store's one-at-a-time user notices. One toast is shown; later ones wait
// (at most 6, the oldest dropped first). A toast stays for min(max(words / 12, 5.5), 20) s;
// one of a sticky kind ("failure", "lock-lost") stays until something replaces it or the user
// clicks it away. A plain value; the store uses it on the main thread.
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ToastQueue {
  using Time = std::chrono::system_clock::time_point;

  struct Item {
    std::string text;
    std::string kind;
    bool operator==(const Item&) const = default;
  };

  static constexpr std::size_t kMaxWaiting = 6;
  static constexpr std::array<std::string_view, 2> stickyKinds{"failure", "lock-lost"};
  // How early (s) expire() may be called before the deadline and still expire.
  static constexpr double kExpireSlackSeconds = 0.05;

  std::optional<Item> current;
  std::optional<Time> shownAt;
  std::vector<Item> waiting;  // oldest first

  bool operator==(const ToastQueue&) const = default;

  static bool isSticky(std::string_view kind);
  // Runs of non-white-space characters.
  static int words(std::string_view text);
  // Seconds a toast with this text stays: min(max(words / 12, 5.5), 20).
  static double dwell(std::string_view text);

  // When the current toast goes: none when nothing is shown, or while a sticky toast is
  // shown and nothing waits.
  std::optional<Time> deadline() const;
  // Shows item at once (true) or queues it (false).
  bool push(Item item, Time at);
  // Moves on when the deadline has come (within 0.05 s); true when it did.
  bool expire(Time at);
  // The user's click: the next waiting toast is shown, or the queue clears.
  void advance(Time at);
};
