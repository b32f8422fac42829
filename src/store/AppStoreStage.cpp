// Arrangement proposals and their applying, output numbers and calibration's suggestion, and
// the stage: automatic placement, drags, the listener and room, zones and delay alignment.
#include <algorithm>
#include <cmath>

#include "nodes/link/Zone.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"

namespace {

// The listener's spot that automatic placement keeps clear.
constexpr StageLayout::Point kListenerSpot{0.5, 0.72};
// Automatic placement: its bounds, the overlap box and the nudges.
constexpr double kPlaceMinX = 0.08, kPlaceMaxX = 0.92, kPlaceMinY = 0.26, kPlaceMaxY = 0.88;
// Two places overlap only when they are closer than this on both axes. Each nudge is a little
// larger than the box on its axis, 0.14 against 0.13 and 0.24 against 0.22, so a full step clears
// a neighbour at the same spot.
constexpr double kOverlapX = 0.22, kOverlapY = 0.13;
constexpr double kNudgeY = 0.14, kNudgeX = 0.24;
constexpr int kMaxNudges = 8;
// A drag's bounds.
constexpr double kDragMinX = 0.04, kDragMaxX = 0.96, kDragMinY = 0.06, kDragMaxY = 0.94;
// Delay alignment.
constexpr double kSpeedOfSoundMps = 343;
// At 343 metres per second, 30 ms stands for a path difference of about 10.3 metres; anything
// beyond is cut to this.
constexpr double kMaxAlignDelayMs = 30;

// How strongly a main device can carry the voice.
int points(const SpeakerDevice& d) {
  // The kind gives the base and any link but Bluetooth adds 2: a wired soundbar scores 12, a
  // Bluetooth portable 8 and a wired laptop 2.
  int byKind = 0;
  switch (d.kind) {
    case DeviceKind::soundbar: byKind = 10; break;
    case DeviceKind::portable: byKind = 8; break;
    case DeviceKind::homepod:
    case DeviceKind::mini: byKind = 4; break;
    case DeviceKind::laptop:
    case DeviceKind::woofer: byKind = 0; break;
  }
  return byKind + (d.conn == "Bluetooth" ? 0 : 2);
}

// A speaker exactly in the middle counts as left, the same test anchorPlan uses for its wording.
RoleSet sideOf(const SpeakerDevice& d) { return d.x <= 0.5 ? RoleSet{Role::L} : RoleSet{Role::R}; }

using Move = AppStoreRules::ArrangePlan::Move;

std::vector<Move> wooferMoves(const std::vector<const SpeakerDevice*>& woofers) {
  std::vector<Move> moves;
  for (const auto* w : woofers) {
    // One set per channel, so the whole woofer carries bass whatever its channel count.
    moves.push_back({w->id, std::vector<RoleSet>(w->chans.size(), RoleSet{Role::SUB}),
                     AppStoreRules::shortName(w->name) + " → bass"});
  }
  return moves;
}

std::vector<Move> stereoPlan(const std::vector<const SpeakerDevice*>& woofers,
                             const std::vector<const SpeakerDevice*>& mains) {
  std::vector<Move> moves = wooferMoves(woofers);
  for (const auto* m : mains) {
    std::vector<RoleSet> roles;
    // A single channel plays the side the speaker stands on. With more, the first two take left
    // and right and setRoles empties the rest. A device without channels gets an empty list.
    if (m->chans.size() == 1) {
      roles = {sideOf(*m)};
    } else if (m->chans.size() >= 2) {
      roles = {RoleSet{Role::L}, RoleSet{Role::R}};
    }
    moves.push_back({m->id, std::move(roles), AppStoreRules::shortName(m->name) + " → stereo"});
  }
  return moves;
}

std::vector<Move> anchorPlan(const std::vector<const SpeakerDevice*>& woofers,
                             const std::vector<const SpeakerDevice*>& mains) {
  std::vector<Move> moves = wooferMoves(woofers);
  if (mains.empty()) return moves;
  const SpeakerDevice* anchor = mains.front();
  for (const auto* m : mains) {
    // Only a higher score replaces the anchor, so the first of equal speakers in list order wins.
    if (points(*m) > points(*anchor)) anchor = m;
  }
  for (const auto* m : mains) {
    std::string name = AppStoreRules::shortName(m->name);
    // Both pointers come from the same list, so comparing them tells whether this is the very same
    // device.
    if (m != anchor) {
      bool left = m->x <= 0.5;
      moves.push_back({m->id, std::vector<RoleSet>(m->chans.size(), sideOf(*m)), name + (left ? " → left" : " → right")});
    } else if (m->chans.size() >= 6) {
      // The sets go to the first six channels in this order, and setRoles clears any beyond. The
      // bass channel is included even when woofers are present.
      moves.push_back({m->id,
                       {RoleSet{Role::L}, RoleSet{Role::R}, RoleSet{Role::C}, RoleSet{Role::SUB}, RoleSet{Role::RL},
                        RoleSet{Role::RR}},
                       name + " → full 5.1"});
    } else {
      // The anchor takes the bass only if no woofer does and it is strong enough: a wired homepod
      // scores 4 + 2 = 6 and qualifies, the same one over Bluetooth scores 4 and does not.
      bool bass = woofers.empty() && points(*m) >= 6;
      RoleSet voice = bass ? RoleSet{Role::C, Role::SUB} : RoleSet{Role::C};
      moves.push_back({m->id, std::vector<RoleSet>(m->chans.size(), voice), name + " → voice" + (bass ? " + bass" : "")});
    }
  }
  return moves;
}

}  // namespace

// ---- arrangement ----

AppStore::ArrangePlan AppStore::arrangeProposal(ArrangeLayout layout) const {
  // These pointers refer into the speaker list and hold only while it is unchanged; the plan that
  // leaves this method names devices by id instead.
  std::vector<const SpeakerDevice*> woofers, mains;
  for (const auto& d : speakers.get()) {
    // Sleeping and lost devices are left out, so applying the plan does not touch their roles.
    if (d.status != DeviceStatus::connected && d.status != DeviceStatus::ready) continue;
    (d.kind == DeviceKind::woofer ? woofers : mains).push_back(&d);
  }
  // With no moves in the plan, applyArrange returns before it changes anything.
  if (woofers.empty() && mains.empty()) return {{}, "No speakers awake."};
  switch (layout) {
    case ArrangeLayout::stereo:
      return {stereoPlan(woofers, mains), "Every main speaker carries the stereo pair; woofers take bass."};
    case ArrangeLayout::anchor:
      return {anchorPlan(woofers, mains), "The strongest speaker anchors the voice; the rest flank it."};
    case ArrangeLayout::automatic:
      break;
  }
  // This also guards the comparison below, which needs two scores.
  if (mains.size() < 2) return {stereoPlan(woofers, mains), "One main speaker — stereo is the only honest layout."};
  std::vector<int> scores;
  for (const auto* m : mains) scores.push_back(points(*m));
  std::sort(scores.begin(), scores.end(), std::greater<>());
  int difference = scores[0] - scores[1];
  // A wired soundbar (12) beside a wired portable (10) differs by 2 and becomes the anchor. A
  // Bluetooth soundbar (10) beside that portable is even, and both play stereo.
  if (difference >= 2) {
    return {anchorPlan(woofers, mains),
            "One speaker out-scores the rest by " + std::to_string(difference) + " points → voice-anchor layout."};
  }
  return {stereoPlan(woofers, mains), "Evenly matched speakers → everyone plays stereo."};
}

void AppStore::applyArrange(const ArrangePlan& plan) {
  if (task.get()) {
    showToast("Routing is locked while a measurement runs.");
    return;
  }
  if (plan.moves.empty()) return;
  // Pushed before the placements are released and the roles change, so one undo brings back both.
  pushUndo("arrange");
  // Arranging gives up positions set by hand, so that autoPlace may move every speaker with a role
  // slot. Only the devices that had one are saved.
  std::vector<std::string> released;
  for (const auto& d : speakers.get()) {
    if (d.userPlaced) released.push_back(d.id);
  }
  if (!released.empty()) {
    speakers.mutate([](std::vector<SpeakerDevice>& list) {
      for (auto& d : list) d.userPlaced = false;
    });
    for (const auto& id : released) saveDevice(id);
  }
  std::string lines;
  for (const auto& move : plan.moves) {
    // setRoles saves each device but does not push to the engine, which hears of the whole
    // arrangement once, after the loop.
    setRoles(move.id, move.roles);
    lines += (lines.empty() ? "" : " · ") + move.line;
  }
  // Placement reads the roles, so it must wait until all moves are in.
  autoPlace();
  pushEngineState(false);
  if (live && routedCount() == 0) startStop();
  restartToAdmitNewMembers();
  showToast("Arranged: " + lines);
}

std::optional<std::string> AppStore::outsRange(const std::string& deviceId) const {
  // Outputs are numbered from 1 through the routed channels in list order. Devices with 2, 0 and 3
  // routed channels get "outs 1–2", nothing and "outs 3–5".
  int next = 1;
  for (const auto& d : speakers.get()) {
    int n = static_cast<int>(d.routedChannels().size());
    if (d.id == deviceId) {
      if (n == 0) return std::nullopt;
      if (n == 1) return "out " + std::to_string(next);
      return "outs " + std::to_string(next) + "\u2013" + std::to_string(next + n - 1);
    }
    next += n;
  }
  return std::nullopt;
}

std::optional<std::string> AppStore::suggestedRole(const std::string& deviceId) const {
  auto data = Settings::standard().dataValue("roles.suggested");
  if (!data) return std::nullopt;
  // Parsing runs without exceptions: malformed text gives a discarded value, which is not an
  // object, so it ends in no suggestion just as a missing key does.
  nlohmann::json object = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(deviceId);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- the stage ----

void AppStore::autoPlace() {
  // The listener's spot and the speakers placed by hand are taken first and never move; the others
  // are fitted around them one at a time.
  std::vector<StageLayout::Point> occupied{kListenerSpot};
  struct Target {
    std::size_t index;
    StageLayout::Point place;
  };
  std::vector<Target> targets;
  const auto& list = speakers.get();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const SpeakerDevice& d = list[i];
    if (d.userPlaced) {
      occupied.push_back({d.x, d.y});
      continue;
    }
    // A zone is neither moved nor counted as an obstacle, unless it was placed by hand and already
    // handled above.
    if (NetNode::isZone(d.id)) continue;
    RoleSet roles;
    for (const auto& c : d.chans) roles |= c.roles;
    // The slot follows from the roles of all channels together. A device whose roles have no slot
    // keeps its place and blocks nobody.
    if (auto place = roleSlot(roles)) targets.push_back({i, *place});
  }
  // Smaller y goes first and so keeps its slot more often. The stable sort leaves equals in list
  // order, so the same roles give the same stage each time.
  std::stable_sort(targets.begin(), targets.end(),
                   [](const Target& a, const Target& b) { return a.place.y < b.place.y; });

  for (auto& target : targets) {
    double x = std::clamp(target.place.x, kPlaceMinX, kPlaceMaxX);
    double y = std::clamp(target.place.y, kPlaceMinY, kPlaceMaxY);
    int nudges = 0;
    for (std::size_t k = 0; k < occupied.size();) {
      if (std::abs(x - occupied[k].x) < kOverlapX && std::abs(y - occupied[k].y) < kOverlapY) {
        // After eight nudges the speaker stays where it is, overlap or not, which keeps the search
        // from running forever on a crowded stage.
        if (nudges == kMaxNudges) break;
        ++nudges;
        y += kNudgeY;
        // At the lower bound the step turns sideways, toward the middle. From (0.5, 0.80), too
        // near the listener, y would be 0.94, so it becomes 0.88 and x becomes 0.74, which is
        // clear.
        if (y > kPlaceMaxY) {
          y = kPlaceMaxY;
          x += x <= 0.5 ? kNudgeX : -kNudgeX;
        }
        // The new spot may collide with a place already checked, so the check starts over from the
        // first.
        k = 0;
        continue;
      }
      ++k;
    }
    occupied.push_back({x, y});
    target.place = {x, y};
  }

  // The list is changed only if some place differs. The exact comparison works because equal input
  // gives the very same numbers.
  bool moved = std::any_of(targets.begin(), targets.end(), [&](const Target& t) {
    return list[t.index].x != t.place.x || list[t.index].y != t.place.y;
  });
  if (!moved) return;
  speakers.mutate([&](std::vector<SpeakerDevice>& devices) {
    for (const auto& t : targets) {
      devices[t.index].x = t.place.x;
      devices[t.index].y = t.place.y;
    }
  });
}

void AppStore::setPosition(const std::string& deviceId, double x, double y) {
  auto index = indexOf(deviceId);
  if (!index) return;
  speakers.mutate([&](std::vector<SpeakerDevice>& list) {
    SpeakerDevice& d = list[*index];
    d.x = std::clamp(x, kDragMinX, kDragMaxX);
    d.y = std::clamp(y, kDragMinY, kDragMaxY);
    // This holds the speaker out of automatic placement until applyArrange releases it or an undo
    // restores the earlier flag.
    d.userPlaced = true;
  });
  saveDevice(deviceId);
  // The engine is told of a moved speaker or listener only while layoutFree is set; otherwise the
  // new position is just stored.
  if (layoutFree) pushEngineState(true);
}

void AppStore::listenerXDidChange(const double&) {
  Settings::standard().setDouble("room.you.x", listenerX);
  if (layoutFree) pushEngineState(true);
}

void AppStore::listenerYDidChange(const double&) {
  Settings::standard().setDouble("room.you.y", listenerY);
  if (layoutFree) pushEngineState(true);
}

void AppStore::roomWidthMDidChange(const double&) { Settings::standard().setDouble("room.width.m", roomWidthM); }

AppStore::IdSet AppStore::zoneIDs() const {
  IdSet ids;
  for (const auto& d : speakers.get()) {
    if (d.status != DeviceStatus::lost && NetNode::isZone(d.id)) ids.insert(d.id);
  }
  return ids;
}

std::vector<AppStore::PlacementSuggestion> AppStore::placementSuggestions() const {
  std::vector<const SpeakerDevice*> routed;
  for (const auto& d : speakers.get()) {
    if (d.isRouted()) routed.push_back(&d);
  }
  // Alignment is relative, so a single speaker has nothing to be aligned with.
  if (routed.size() < 2) return {};
  double width = roomWidthM;
  std::vector<double> distances;
  // Positions are fractions of the stage and both axes are scaled by the room width: in a room 5
  // metres wide, a step of 0.2 is one metre.
  for (const auto* d : routed) distances.push_back(std::hypot((d->x - listenerX) * width, (d->y - listenerY) * width));
  double farthest = *std::max_element(distances.begin(), distances.end());
  std::vector<PlacementSuggestion> rows;
  for (std::size_t i = 0; i < routed.size(); ++i) {
    // The farthest speaker gets no delay and nearer ones wait for its sound. With the farthest at
    // 3.43 metres, one at 1.715 metres gets 1.715 / 343 * 1000 = 5 ms.
    double delay = std::min((farthest - distances[i]) / kSpeedOfSoundMps * 1000, kMaxAlignDelayMs);
    rows.push_back({routed[i]->id, routed[i]->name, distances[i], delay, routed[i]->dsp.delay});
  }
  return rows;
}

bool AppStore::micAlignmentActive() const {
  for (const auto& d : speakers.get()) {
    // One routed speaker with a calibration is enough to block the drawn alignment; an unrouted
    // one does not count.
    if (d.isRouted() && engine->measurement(d.id).calibratedAt) return true;
  }
  return false;
}

void AppStore::applyPlacementAlignment() {
  // The drawn distances must not overwrite delays in an array that was measured, so this leaves
  // before any change or undo entry.
  if (micAlignmentActive()) {
    showToast(
        "Mic calibration already aligns the array — the drawn layout is advisory now. Re-run Calibrate after moving "
        "speakers instead.");
    return;
  }
  auto rows = placementSuggestions();
  if (rows.empty()) return;
  pushUndo("placement alignment");
  for (const auto& row : rows) {
    auto index = indexOf(row.uid);
    if (!index) continue;
    speakers.mutate([&](std::vector<SpeakerDevice>& list) {
      list[*index].dsp.delay = std::clamp(row.suggestedDelayMs, 0.0, kMaxAlignDelayMs);
    });
    saveDevice(row.uid);
  }
  // Sent once after all delays are set, so the engine does not get a half-aligned array.
  pushEngineState(false);
  showToast("Aligned " + std::to_string(rows.size()) + " speakers to the drawn layout.");
}
