/*
 * Computes what the room stage draws and how gestures move things on it. For a speaker, nodeInputs
 * copies the store's and device's state into a plain struct, and nodeLook turns that struct into
 * colours, texts and opacity without touching the store again. nodeLevel supplies the level that a
 * NodeLevel object smooths: its owner calls update with the new level, then reads env and
 * ringOpacity on the same clock. The drag functions work in fractions of the stage size, while the
 * beams, room outline and radar come out in stage points.
 */
#include "uilogic/StageRules.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string_view>

#include "platform/Text.hpp"
#include "store/AppStore.hpp"

namespace StageRules {

namespace {
constexpr double kRoomInset = 34;
constexpr double kRadarPeriod = 1.5;
constexpr double kWidthPerPoint = 0.02;
constexpr double kMinRoomWidth = 2;
constexpr double kMaxRoomWidth = 12;
constexpr double kTrimShownAbove = 0.05;
constexpr double kPeakFresh = 1.0;
constexpr double kPeakLife = 2.0;
constexpr double kPeakShownAbove = 0.05;
constexpr double kRingOpacity = 0.35;

// Starts fast and settles: x = 0.5 gives 0.75. x must stay within 0 to 1, since beyond 1 the curve
// turns back down.
double easeOut(double x) { return 1.0 - (1.0 - x) * (1.0 - x); }

// The grade's class word "array" names the path's class (fit to play in time with the array),
// which under an "unrouted" badge reads as if the speaker played in it: an unrouted speaker shows
// only the path ("array · USB, 24 ms" becomes "USB, 24 ms").
std::string withoutArrayWord(const std::string& gradeBadge) {
  constexpr std::string_view kArrayWord = "array \u00B7 ";
  return gradeBadge.starts_with(kArrayWord) ? gradeBadge.substr(kArrayWord.size()) : gradeBadge;
}

}  // namespace

std::string headline(int nearby, int inArray) {
  if (nearby < 1) return "No speakers nearby";
  return std::to_string(nearby) + (nearby == 1 ? " speaker" : " speakers") + " nearby \u00B7 " +
         std::to_string(inArray) + " in the array";
}

std::vector<KeyItem> keyItems(bool anyLost, bool anyZone) {
  std::vector<KeyItem> items{
      {{&D::live, 1}, "playing", false},
      {{&D::position, 1}, "placed", false},
      {{&D::position, 0.5}, "asleep / not in the array", true},
  };
  if (anyLost) items.push_back({{&D::alert, 1}, "reconnecting", true});
  if (anyZone) items.push_back({{&D::position, 1}, "zone \u00B7 lags the array", true});
  return items;
}

std::string hiddenFace(std::size_t count) { return "Hidden (" + std::to_string(count) + ")"; }

std::vector<HiddenItem> hiddenItems(const AppStoreRules::IdSet& excluded, const AppStoreRules::NameMap& names) {
  std::vector<HiddenItem> items;
  for (const std::string& id : excluded) {  // a std::set: ascending as text
    auto name = names.find(id);
    items.push_back({id, "Restore " + (name != names.end() ? name->second : std::string("speaker"))});
  }
  return items;
}

NodeInputs nodeInputs(const AppStore& store, const SpeakerDevice& device) {
  return nodeInputs(store, device, store.grade(device));
}

NodeInputs nodeInputs(const AppStore& store, const SpeakerDevice& device, const Grade& grade) {
  NodeInputs in;
  in.id = device.id;
  in.name = device.name;
  in.routingBadge = device.routingBadge();
  in.status = device.status;
  in.routed = device.isRouted();
  in.selected = store.selected.get().contains(device.id);
  // isAudible still counts an asleep speaker, so sleep has to be ruled out separately here.
  in.flowing = store.isAudible(device) && store.live.get() && device.status != DeviceStatus::asleep;
  in.muted = device.muted;
  in.solo = device.solo;
  in.zone = store.isZone(device);
  in.videoParked = store.videoMode.get() && store.videoStash().contains(device.id);
  in.sceneNewcomer = store.sceneNewcomerIDs().contains(device.id);
  in.linkHeld = store.linkHeldIDs().contains(device.id);
  in.gradeBadge = grade.badge;
  return in;
}

double nodeLevel(const AppStore& store, const SpeakerDevice& device, bool flowing) {
  if (!flowing) return 0;
  const std::vector<double> meters = store.meters(device);
  double level = 0;
  for (double m : meters) level = std::max(level, m);
  return std::min(level, 1.0);
}

NodeLook nodeLook(const NodeInputs& in) {
  NodeLook look;
  const bool asleep = in.status == DeviceStatus::asleep;
  const bool lost = in.status == DeviceStatus::lost;
  const bool held = in.heldBack();

  if (asleep) look.marker = {&D::position, 0.5};
  else if (lost) look.marker = {&D::alert, 1};
  else if (in.routed && in.flowing) look.marker = {&D::live, 1};
  else if (in.routed) look.marker = {&D::position, 1};
  else look.marker = {&D::position, 0.5};
  look.dashed = !in.fullMember();
  look.filled = in.fullMember();

  look.badge = in.routingBadge.value_or("unrouted");
  look.badgeColour = asleep ? Tint{&D::stageInk3} : in.routed ? Tint{&D::stageInk} : Tint{&D::stageInk3};
  look.nameColour = asleep ? Tint{&D::stageInk2} : in.routed ? Tint{&D::stageInk} : Tint{&D::stageInk2};

  // The order sets which reason is told: a lost link hides the rest, and an asleep "net:" speaker
  // shows its grade even when held back. Other asleep speakers fall through to the tests below.
  if (lost) look.metaText = "reconnecting\u2026";
  else if (asleep && in.id.starts_with("net:")) look.metaText = in.gradeBadge;
  else if (in.videoParked) look.metaText = "parked for lip-sync";
  else if (in.sceneNewcomer) look.metaText = "new \u2014 not in the set scene";
  else if (in.linkHeld) look.metaText = "held: link budget";
  else look.metaText = in.routed ? in.gradeBadge : withoutArrayWord(in.gradeBadge);
  look.metaColour = lost ? Tint{&D::alert, 0.8} : held ? Tint{&D::position, 0.8} : Tint{&D::stageInk3};

  // Muted wins over lost and held, so a muted lost speaker is drawn at 0.4, not 0.55.
  look.opacity = in.muted ? 0.4 : lost ? 0.55 : held ? 0.6 : 1.0;

  if (in.muted) look.stateWord = "MUTED", look.stateColour = {&D::stageInk2};
  else if (in.solo) look.stateWord = "SOLO", look.stateColour = in.flowing ? Tint{&D::live} : Tint{&D::stageInk2};

  look.accessibleName = in.name + ", " + look.badge;
  // Lost comes before muted here, unlike in the state word, so a muted lost speaker shows MUTED
  // but is announced as reconnecting.
  look.accessibleValue = lost ? "reconnecting" : in.muted ? "muted" : in.solo ? "solo" : in.flowing ? "playing" : "idle";
  return look;
}

std::optional<std::string> trimTag(bool selected, std::optional<double> levelTrimDB) {
  if (!selected || !levelTrimDB || !(std::fabs(*levelTrimDB) > kTrimShownAbove)) return std::nullopt;
  return Text::format("%+.1f dB", *levelTrimDB);
}

void NodeLevel::update(double level, double now, bool instant) {
  // Redraws with an unchanged level stop here, so they neither restart the ease nor re-arm the
  // peak.
  if (level == level_) return;
  level_ = level;
  // Must be read before from_, to_, start_ and duration_ change: the new ease starts at the height
  // now on show, so a change in mid-ease does not jump.
  const double shown = env(now);
  from_ = shown;
  to_ = level;
  start_ = now;
  // The direction is judged from the shown height, not the previous level: falling through 0.6
  // when 0.8 arrives counts as a rise.
  duration_ = instant ? 0 : (level > shown ? kRise : kFall);
  // A lower level replaces the held peak only once that peak is over 1 s old.
  if (level >= peakHold_ || !peakAt_ || now - *peakAt_ > kPeakFresh) {
    peakHold_ = level;
    peakAt_ = now;
  }
}

double NodeLevel::env(double now) const {
  // Covers the instant case too, and so keeps a zero duration out of the division below.
  if (duration_ <= 0 || now - start_ >= duration_) return to_;
  if (now <= start_) return from_;
  // Rising from 0 to 1, 0.04 s in is half of 0.08 s, so the result is 0.75.
  return from_ + (to_ - from_) * easeOut((now - start_) / duration_);
}

std::optional<double> NodeLevel::ringOpacity(double now) const {
  if (!peakAt_ || !(peakHold_ > kPeakShownAbove)) return std::nullopt;
  const double age = now - *peakAt_;
  if (!(age < kPeakLife)) return std::nullopt;
  // Full strength for the first second, then a straight fade to 0 at 2 s: age 1.5 gives 0.175.
  return age < kPeakFresh ? kRingOpacity : kRingOpacity * (kPeakLife - age);
}

bool dragStarted(double dx, double dy) { return std::hypot(dx, dy) >= kDragStart; }

Point speakerDragTarget(Point base, double dx, double dy, double W, double H) {
  // Needs a non-zero stage size; on a 500-wide stage a 50-point drag adds 0.1.
  return {base.x + dx / W, base.y + dy / H};
}

Point listenerDragTarget(Point base, double dx, double dy, double W, double H) {
  return {std::clamp(base.x + dx / W, 0.1, 0.9), std::clamp(base.y + dy / H, 0.15, 0.9)};
}

double scrubbedRoomWidth(std::optional<double> base, double dx) {
  // From 4.0, 100 points right gives 6.0 and 200 left gives 0, raised to 2.
  double width = base.value_or(kDefaultRoomWidth) + dx * kWidthPerPoint;
  if (width < kMinRoomWidth) width = kMinRoomWidth;
  if (width > kMaxRoomWidth) width = kMaxRoomWidth;
  return width;
}

std::string roomWidthText(double metres) { return Text::format("room %.1f m", metres); }
std::string roomWidthValue(double metres) { return Text::format("%.1f metres", metres); }

Rect roomRect(double W, double H) {
  return {kRoomInset, kRoomInset, std::max(1.0, W - 2 * kRoomInset), std::max(1.0, H - 2 * kRoomInset)};
}

double radarAngle(double t) {
  const double turns = t / kRadarPeriod;
  // Subtracting the floor keeps only the part turn, even for negative t: t = 2 is 1.333 turns,
  // giving a third of a circle.
  return 2 * std::numbers::pi * (turns - std::floor(turns));
}

Point radarEnd(Point listener, double angle, double W, double H) {
  const double reach = std::max(W, H);
  return {listener.x + std::cos(angle) * reach, listener.y + std::sin(angle) * reach};
}

std::vector<Beam> beams(const AppStore& store, double W, double H) {
  std::vector<Beam> out;
  if (!store.live.get()) return out;
  const auto& selected = store.selected.get();
  for (const SpeakerDevice& d : store.speakers.get()) {
    // Heard now: routed, not muted, not shut out by a solo, not lost (asleep still counts).
    if (!store.isAudible(d)) continue;
    out.push_back({d.id, {W * d.x, H * d.y}, selected.contains(d.id) ? 0.22 : 0.1});
  }
  return out;
}

std::vector<std::size_t> drawOrder(const std::vector<SpeakerDevice>& speakers) {
  std::vector<std::size_t> order(speakers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // The + 3 is on both sides and leaves the order unchanged; y must not be NaN, or the comparison
  // is no valid ordering.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return speakers[a].y * 10 + 3 < speakers[b].y * 10 + 3;
  });
  return order;
}

std::optional<Role> droppedRole(const std::vector<std::string>& strings) {
  // Only the first string counts; any others are ignored.
  if (strings.empty()) return std::nullopt;
  return fromRaw<Role>(strings.front());
}

}  // namespace StageRules
