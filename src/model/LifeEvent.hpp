#pragma once
// LifeEvent: one entry of the event log: when it happened, what kind of event it was, the
// device it concerns (if any), one sentence for a person and a few named numbers.
// A plain value; any thread.
#include <chrono>
#include <map>
#include <optional>
#include <string>

struct LifeEvent {
  using Time = std::chrono::system_clock::time_point;

  Time t{};
  std::string kind;
  std::optional<std::string> uid;
  std::string text;
  std::map<std::string, double> n;

  LifeEvent() = default;
  LifeEvent(Time t, std::string kind, std::optional<std::string> uid, std::string text,
            std::map<std::string, double> n = {})
      : t(t), kind(std::move(kind)), uid(std::move(uid)), text(std::move(text)), n(std::move(n)) {}

  bool operator==(const LifeEvent&) const = default;
};
