#pragma once
// The room stage's rules, without a toolkit: the heading and the colour key, the hidden
// speakers' menu, each speaker node's look, the level envelope and peak hold, the drag, scrub
// and clamp arithmetic, the beams, the room outline and rings, the radar angle and the drawing
// order of the nodes. Numbers are formatted in the C locale. Any thread for the functions;
// NodeLevel belongs to the view that owns it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/DeviceStatus.hpp"
#include "model/Role.hpp"
#include "model/SpeakerDevice.hpp"
#include "store/rules/AppStoreRules.hpp"
#include "uilogic/ColourTokens.hpp"

class AppStore;

namespace StageRules {

// A colour token with the opacity the stage applies where it uses it.
struct Tint {
  const ColourToken* token = &D::stageInk;
  double opacity = 1.0;
  bool operator==(const Tint&) const = default;
};

// ---- the chrome ----

inline constexpr std::string_view kRoom = "Room";
inline constexpr std::string_view kSelectAll = "Select all";
inline constexpr std::string_view kClear = "Clear";
inline constexpr std::string_view kRescan = "Rescan";
inline constexpr std::string_view kScanning = "Scanning\u2026";
inline constexpr std::string_view kHiddenHelp = "Speakers removed from the array \u2014 restore any";
inline constexpr std::string_view kTuneHint = "drag speakers + YOU to match your room";
inline constexpr std::string_view kNoSpeakersYet = "No speakers yet";
inline constexpr std::string_view kConnectPrompt =
    "Connect a speaker, or scan the phone code to add a phone as a speaker";
inline constexpr std::string_view kLooking = "Looking for speakers\u2026";
inline constexpr std::string_view kListenerName = "Listener position";
inline constexpr std::string_view kYou = "YOU";
inline constexpr std::string_view kRoomWidthName = "Room width";
inline constexpr std::string_view kRoomWidthHelp =
    "Approximate room width \u2014 scales drawn distances into milliseconds";

// "No speakers nearby" below 1; else "n speaker(s) nearby · k in the array".
std::string headline(int nearby, int inArray);

struct KeyItem {
  Tint colour;
  std::string label;
  bool hollow = false;
  bool operator==(const KeyItem&) const = default;
};
// The key's entries in order: playing, placed, asleep, then reconnecting while some speaker is
// lost and the zone entry while there are zones.
std::vector<KeyItem> keyItems(bool anyLost, bool anyZone);

// "Hidden (n)".
std::string hiddenFace(std::size_t count);
struct HiddenItem {
  std::string id;
  std::string title;  // "Restore <name>", or "Restore speaker" without a stored name
  bool operator==(const HiddenItem&) const = default;
};
// One item per excluded id, sorted ascending as text.
std::vector<HiddenItem> hiddenItems(const AppStoreRules::IdSet& excluded, const AppStoreRules::NameMap& names);

// ---- a speaker node ----

inline constexpr double kNodeWidth = 170;
inline constexpr double kMarkerRow = 26;
inline constexpr double kMarkerSize = 13;
inline constexpr double kSelectionRing = 30;

// What a node's look depends on, read from the store and the speaker.
struct NodeInputs {
  std::string id;
  std::string name;
  std::optional<std::string> routingBadge;
  DeviceStatus status = DeviceStatus::ready;
  bool routed = false;
  bool selected = false;
  bool flowing = false;  // audible, live and not asleep
  bool muted = false;
  bool solo = false;
  bool zone = false;
  bool videoParked = false;  // video mode on and the id among the parked ones
  bool sceneNewcomer = false;
  bool linkHeld = false;
  std::string gradeBadge;

  bool heldBack() const { return videoParked || sceneNewcomer || linkHeld; }
  bool fullMember() const {
    return status != DeviceStatus::asleep && status != DeviceStatus::lost && routed && !zone;
  }
};

// The node's inputs from the store (selected, flowing, zone, holds, grade).
NodeInputs nodeInputs(const AppStore& store, const SpeakerDevice& device);
// The same with the device's grade as the caller read it.
NodeInputs nodeInputs(const AppStore& store, const SpeakerDevice& device, const Grade& grade);
// The level the node shows: the loudest meter capped at 1 while flowing, else 0.
double nodeLevel(const AppStore& store, const SpeakerDevice& device, bool flowing);

struct NodeLook {
  Tint marker;
  bool dashed = true;
  bool filled = false;
  std::string badge;
  Tint badgeColour;
  Tint nameColour;
  std::string metaText;
  Tint metaColour;
  double opacity = 1;
  std::string stateWord;  // "MUTED", "SOLO" or empty
  Tint stateColour;
  std::string accessibleName;
  std::string accessibleValue;
  bool operator==(const NodeLook&) const = default;
};
NodeLook nodeLook(const NodeInputs& in);

// "%+.1f dB" while selected and |trim| > 0.05; none otherwise.
std::optional<std::string> trimTag(bool selected, std::optional<double> levelTrimDB);

// The glow's and the peak ring's diameter for a level: level × 80 + 120.
inline double haloDiameter(double level) { return level * 80 + 120; }
inline bool glowShown(double env) { return env > 0.01; }

// NodeLevel: the node's level envelope and peak hold on a clock the caller gives (seconds).
// A level change eases the envelope out to the new level, over 0.08 s rising and 0.45 s
// falling (at once when instant), and re-arms the peak when the level reaches it or the held
// peak is older than 1 s.
class NodeLevel {
 public:
  static constexpr double kRise = 0.08;
  static constexpr double kFall = 0.45;

  // The level the node shows when it first appears (no animation, no peak).
  explicit NodeLevel(double initialLevel = 0) : level_(initialLevel) {}

  // The level read at a redraw; acts only when it changed.
  void update(double level, double now, bool instant = false);
  double env(double now) const;
  // True while the envelope is still easing towards the level.
  bool moving(double now) const { return duration_ > 0 && now - start_ < duration_; }
  double peakHold() const { return peakHold_; }
  std::optional<double> peakAt() const { return peakAt_; }
  // The ring's opacity at now, or none when no ring is drawn.
  std::optional<double> ringOpacity(double now) const;

 private:
  double level_;
  double from_ = 0, to_ = 0, start_ = 0, duration_ = 0;
  double peakHold_ = 0;
  std::optional<double> peakAt_;  // none: the distant past
};

// ---- gestures ----

inline constexpr double kDragStart = 10;
// True once the pointer has moved 10 points from where it was pressed.
bool dragStarted(double dx, double dy);
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
// A speaker's unclamped target: base + translation ÷ stage size (the store clamps).
Point speakerDragTarget(Point base, double dx, double dy, double W, double H);
// The listener's target, limited to 0.1 … 0.9 across and 0.15 … 0.9 down.
Point listenerDragTarget(Point base, double dx, double dy, double W, double H);

inline constexpr double kDefaultRoomWidth = 4.0;
// (base or 4.0) + dx × 0.02, raised to 2 and lowered to 12.
double scrubbedRoomWidth(std::optional<double> base, double dx);
std::string roomWidthText(double metres);   // "room %.1f m"
std::string roomWidthValue(double metres);  // "%.1f metres"

// ---- backdrop ----

struct Rect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};
// The room outline: from (34, 34), max(1, W − 68) × max(1, H − 68).
Rect roomRect(double W, double H);
inline constexpr double kInnerRing = 0.22;
inline constexpr double kOuterRing = 0.42;

// The radar's angle at t seconds since the reference date: 2π × frac(t ÷ 1.5).
double radarAngle(double t);
// The sweep's far end: L + (cos a, sin a) × max(W, H).
Point radarEnd(Point listener, double angle, double W, double H);

struct Beam {
  std::string id;
  Point from;  // the speaker's stage point
  double opacity = 0.1;
  bool operator==(const Beam&) const = default;
};
// A beam from each speaker that is heard (routed, not muted, not shut out by a solo, not lost),
// nothing while stopped; 0.22 when selected and 0.1 otherwise.
std::vector<Beam> beams(const AppStore& store, double W, double H);

// The nodes' drawing order: indices into the speaker list by stacking order y × 10 + 3,
// lower on the stage later; equal ones keep list order.
std::vector<std::size_t> drawOrder(const std::vector<SpeakerDevice>& speakers);

// True when the text is a role code, compared exactly.
std::optional<Role> droppedRole(const std::vector<std::string>& strings);

}  // namespace StageRules
