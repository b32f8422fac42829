#pragma once
// Grade: how one member of the array (a local output or a network node) plays, as the stage,
// the inspector, the room-health view, the lifecycle checks and the web remote all show it: a
// grade class, a link class and three texts. The rule is one pure function of one sample value
// (GradeRules::grade), so the store, the headless instruments and the harness share it without
// needing a store. Pure values and functions; any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/GradeClass.hpp"

// How a member's path behaves; never on the wire.
enum class GradeLink : std::uint8_t { array, bestEffort, steering, unseen, zone };

struct Grade {
  using Class = GradeClass;
  using Link = GradeLink;

  GradeClass cls = GradeClass::unseen;
  GradeLink link = GradeLink::unseen;  // always linkClass of the same sample
  std::string label;                   // one line for lists and the inspector
  std::string badge;                   // short chip text for the stage
  std::string reason;                  // one or two whole sentences

  bool operator==(const Grade&) const = default;
};

// Everything the grading rule reads about one member.
struct GradeSample {
  // A network node's telemetry.
  struct NodeSample {
    bool seen = false;
    int mode = 1;         // 2: deadline playout; any other value is fill-steered
    int64_t derrUs = 0;   // servo error against the playout deadline, signed
    int64_t fillMs = 0;   // buffer fill
    std::optional<int64_t> silentS;  // only while the presence is asleep
    bool operator==(const NodeSample&) const = default;
  };
  // What the link budget says while it holds the member out.
  struct LinkHoldNumbers {
    double usedMbps = 0;
    double budgetMbps = 0;
    double needMbps = 0;
    std::vector<int> cutLanes;  // routed lanes that would fall silent
    bool operator==(const LinkHoldNumbers&) const = default;
  };

  std::string conn;  // transport word shown to the user ("Built-in", "Bluetooth", "Wi-Fi", …)
  int64_t lat = 0;   // ms
  bool isNet = false;
  bool lost = false;
  bool parked = false;
  std::optional<std::string> sceneName;
  std::optional<LinkHoldNumbers> linkHold;
  std::optional<NodeSample> node;
  std::optional<int64_t> zoneLagMs;
  int64_t jitterMs = 0;
  std::optional<double> micArrivalMs;
  // A node with no channel routed to it: the array streams nothing to it.
  bool unrouted = false;

  bool operator==(const GradeSample&) const = default;
};

namespace GradeRules {

// A local output reporting more latency than this (ms) is best effort.
constexpr int64_t kArrayBoundMs = 40;
// A node is deadline-locked while |derr| stays below this (µs) in mode 2.
constexpr int64_t kLockBoundUs = 1000;
// Badges longer than this (characters) fall back to shorter forms.
constexpr std::size_t kBadgeMaxChars = 26;

GradeLink linkClass(const GradeSample& sample);
Grade grade(const GradeSample& sample);
// The wire form: exactly "cls" (the class's wire word), "label" and "reason".
std::map<std::string, std::string> gradeDict(const Grade& grade);

}  // namespace GradeRules
