/*
 * Places eight role seats in a room, projects them onto a canvas and describes how each is served.
 * lit and mark sort a seat into one of three states, which the colour and text functions then turn
 * into what is shown. folds joins the seat table, the cascade and the projection into curves for
 * the seats nobody covers. The tables are built on first use and never change, so the references
 * handed out stay valid.
 */
#include "uilogic/CanonicalRoomRules.hpp"

#include <algorithm>
#include <map>

namespace CanonicalRoomRules {

const std::array<Seat, 8>& seats() {
  // Negative rx is left and negative ry is the front. The last two seats have rz = 1, which
  // project draws 0.34 of the canvas height further up.
  static const std::array<Seat, 8> table{{
      {Role::L, -0.72, -0.80, 0},
      {Role::C, 0, -0.95, 0},
      {Role::R, 0.72, -0.80, 0},
      {Role::SUB, -0.34, -0.92, 0},
      {Role::RL, -0.85, 0.72, 0},
      {Role::RR, 0.85, 0.72, 0},
      {Role::TL, -0.52, -0.15, 1},
      {Role::TR, 0.52, -0.15, 1},
  }};
  return table;
}

const Seat& seat(Role role) {
  for (const auto& s : seats())
    if (s.role == role) return s;
  // A role without a seat gets the first row, so the reference is always valid.
  return seats()[0];
}

const std::vector<Role>& cascade(Role role) {
  static const std::map<Role, std::vector<Role>> table{
      {Role::TL, {Role::RL, Role::L, Role::C}}, {Role::TR, {Role::RR, Role::R, Role::C}},
      {Role::RL, {Role::L, Role::C}},           {Role::RR, {Role::R, Role::C}},
      {Role::SUB, {Role::L, Role::R, Role::C}}, {Role::C, {Role::L, Role::R}},
      {Role::L, {Role::C}},                     {Role::R, {Role::C}},
  };
  // at() throws for a role with no row. All eight seats have one, so a new seat needs a row here
  // too before folds can handle it.
  return table.at(role);
}

Point project(double x, double y, double z, double w, double h) {
  // The room's centre lands at (0.5 w, 0.62 h). The floor scales with the width on both axes,
  // while the height sets only the base line and the lift by z. On 400 × 205 the listener at (0,
  // 0.32, 0) lands near (192.3, 139.4).
  return Point{0.5 * w + (0.3 * w) * (x - y) * 0.55 + (0.3 * w) * (x + y) * 0.35,
               0.62 * h + (0.155 * w) * (x + y) * 0.5 - (0.155 * w) * (x - y) * 0.12 - (0.34 * h) * z};
}

Point project(const Seat& s, double w, double h) { return project(s.rx, s.ry, s.rz, w, h); }

Point listener(double w, double h) { return project(0, 0.32, 0, w, h); }

RoleSet lit(const SpeakerDevice& device) {
  RoleSet roles;
  for (const auto& channel : device.chans) roles = roles | channel.roles;
  return roles;
}

std::string layoutName(const std::string& sourceMode) {
  static const std::string word = "discrete ";
  std::string name = sourceMode;
  // Each erase shortens the name and the search restarts at the front, so a match formed by
  // joining the pieces is removed as well.
  for (auto at = name.find(word); at != std::string::npos; at = name.find(word)) name.erase(at, word.size());
  return name;
}

std::vector<Fold> folds(RoleSet covered, bool heights, double w, double h) {
  std::vector<Fold> out;
  for (const Seat& s : seats()) {
    if (covered.contains(s.role)) continue;
    if (!heights && (s.role == Role::TL || s.role == Role::TR)) continue;
    const auto& roles = cascade(s.role);
    // The first covered role wins: with only R and C covered, TL passes over RL and L and folds
    // into C.
    auto target = std::find_if(roles.begin(), roles.end(), [&](Role r) { return covered.contains(r); });
    if (target == roles.end()) continue;
    const Point a = project(s, w, h);
    const Point b = project(seat(*target), w, h);
    // y grows downwards, so the control point sits halfway across and kCurveLift above the higher
    // end, which bows the curve upwards. Ends at y 100 and 130 give a control y of 86.
    out.push_back(Fold{s.role, *target, a, Point{(a.x + b.x) / 2, std::min(a.y, b.y) - kCurveLift}, b});
  }
  return out;
}

Mark mark(Role role, RoleSet litRoles, RoleSet covered) {
  // Tested first because a role this device plays may also be in the covered set.
  if (litRoles.contains(role)) return Mark::lit;
  if (covered.contains(role)) return Mark::coveredElsewhere;
  return Mark::noCarrier;
}

const ColourToken& labelColour(Mark m) {
  switch (m) {
    case Mark::lit: return D::ink;
    case Mark::coveredElsewhere: return D::ink2;
    case Mark::noCarrier: break;
  }
  return D::ink3;
}

std::string help(Mark m, Role role, const std::string& deviceName, bool discrete) {
  const std::string plain = plainWithCode(role);
  switch (m) {
    case Mark::lit: return deviceName + " behaves as " + plain + " \u2014 tap to audition";
    case Mark::coveredElsewhere: return plain + " is covered by another speaker";
    case Mark::noCarrier: break;
  }
  return discrete ? plain + " has no carrier \u2014 its content folds along the dashed path" : plain + " has no carrier";
}

std::string accessibleName(Role role) { return plainWithCode(role) + " seat"; }

std::string accessibleValue(Mark m) {
  switch (m) {
    case Mark::lit: return "this speaker";
    case Mark::coveredElsewhere: return "covered elsewhere";
    case Mark::noCarrier: break;
  }
  return "no carrier";
}

std::string accessibleHint(Mark m, bool live) { return m == Mark::lit && live ? "Auditions this role" : ""; }

std::string legendThird(bool discrete) { return discrete ? "folds away" : "no carrier"; }

std::string caption(bool live, const std::string& deviceName) {
  if (live) return "Tap a filled seat to hear that role through " + deviceName + ".";
  return "The seats " + deviceName + " stands in for. Start the array to audition them.";
}

}  // namespace CanonicalRoomRules
