/*
 * Derives a device's routing and display text from its channels, and builds the sample devices. A
 * channel counts as routed when its role set is not empty, and the three routing methods each
 * apply that test directly to chans. The sample list goes through two local helpers, channels and
 * speaker, which fill in what the entries share.
 */
#include "model/SpeakerDevice.hpp"

#include "platform/Text.hpp"

std::vector<ChannelState> SpeakerDevice::routedChannels() const {
  std::vector<ChannelState> routed;
  for (const auto& c : chans)
    if (!c.roles.empty()) routed.push_back(c);
  return routed;
}

bool SpeakerDevice::isRouted() const {
  for (const auto& c : chans)
    if (!c.roles.empty()) return true;
  return false;
}

// Counts routed channels and merges their roles in one pass. Two channels that both carry L give
// "L", since the union holds a role once; three routed channels give "3 CH" whatever their roles.
std::optional<std::string> SpeakerDevice::routingBadge() const {
  int routed = 0;
  RoleSet all;
  for (const auto& c : chans) {
    if (c.roles.empty()) continue;
    ++routed;
    all |= c.roles;
  }
  if (routed == 0) return std::nullopt;
  if (routed > 2) return std::to_string(routed) + " CH";
  return all.codes("+");
}

std::string SpeakerDevice::metaLine() const {
  return conn + " \u00B7 " + std::to_string(chans.size()) + " ch \u00B7 " + std::to_string(lat) +
         " ms";
}

// Searching backwards from position 0 can match only at the start, so "net:" later in an id does
// not count.
bool SpeakerDevice::isNetworkNode() const { return id.rfind("net:", 0) == 0; }

namespace {

// Ids count up from 1 in list order, as ChannelState expects; an empty set in the list makes an
// unrouted channel.
std::vector<ChannelState> channels(std::initializer_list<RoleSet> roles) {
  std::vector<ChannelState> list;
  int id = 1;
  for (RoleSet r : roles) list.push_back(ChannelState{id++, r, 0.0});
  return list;
}

SpeakerDevice speaker(std::string id, std::string name, DeviceKind kind, double scale,
                      std::string conn, double x, double y, int lat,
                      std::vector<ChannelState> chans) {
  SpeakerDevice d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.kind = kind;
  d.scale = scale;
  d.conn = std::move(conn);
  d.status = DeviceStatus::connected;
  d.x = x;
  d.y = y;
  d.lat = lat;
  d.sr = 48;
  d.chans = std::move(chans);
  return d;
}

}  // namespace

std::vector<SpeakerDevice> sampleSpeakers() {
  std::vector<SpeakerDevice> list;
  // A Bluetooth portable on the left, the laptop in the middle, a smart speaker on the right and
  // a six-channel soundbar under the screen (routed by hand in the sample states).
  list.push_back(speaker("jbl", "Kestle Go", DeviceKind::portable, 1.0, "Bluetooth", 0.22, 0.30,
                         180, channels({{Role::L}, {Role::L}})));
  list.push_back(speaker("mac", "Built-in Audio", DeviceKind::laptop, 0.97, "Built-in", 0.50,
                         0.62, 12, channels({{Role::C}, {Role::C}})));
  list.push_back(speaker("hp1", "Living Room", DeviceKind::homepod, 0.94, "AirPlay", 0.78, 0.30,
                         1800, channels({{Role::R}, {Role::R}})));
  // Kept in a local because it departs from the helper's connected status. Its six empty role sets
  // mean isRouted is false and routingBadge gives none.
  SpeakerDevice bar = speaker("bar", "Soundbar", DeviceKind::soundbar, 0.91, "USB", 0.50, 0.14, 24,
                              channels({{}, {}, {}, {}, {}, {}}));
  bar.status = DeviceStatus::ready;
  bar.preset = Preset::movie;
  list.push_back(std::move(bar));
  return list;
}
