// Raw-value round trips of every text enumeration, role names and role sets.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "model/AzimuthSource.hpp"
#include "model/ConsoleMode.hpp"
#include "model/DSPKey.hpp"
#include "model/DeviceKind.hpp"
#include "model/DeviceStatus.hpp"
#include "model/DeviceTransport.hpp"
#include "model/LayoutKernelState.hpp"
#include "model/Preset.hpp"
#include "model/Role.hpp"
#include "model/TapLayout.hpp"
#include "model/TapLayoutReport.hpp"
#include "model/TaskKind.hpp"

namespace {

// Every case's raw text reads back as that case, the raws are the expected texts in case order,
// and the same text in another letter case (or with a blank) reads as none.
template <class E, std::size_t N>
void expectRoundTrips(const std::array<E, N>& cases, const std::vector<std::string>& raws) {
  // Stops the helper before raws[i] could run past the end. It returns from this function only, so
  // the calling test goes on to its next enumeration.
  ASSERT_EQ(N, raws.size());
  for (std::size_t i = 0; i < N; ++i) {
    // One helper serves many enumerations, so the trace puts the raw text at fault into the
    // failure message.
    SCOPED_TRACE(raws[i]);
    EXPECT_EQ(toRaw(cases[i]), raws[i]);
    EXPECT_EQ(fromRaw<E>(raws[i]), cases[i]);
    std::string upper = raws[i], lower = raws[i];
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char may hold.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Skipped where changing case changes nothing: "USB" is tested only in lower case, and "9.1.6"
    // in neither form.
    if (upper != raws[i]) {
      EXPECT_FALSE(fromRaw<E>(upper).has_value());
    }
    if (lower != raws[i]) {
      EXPECT_FALSE(fromRaw<E>(lower).has_value());
    }
    EXPECT_FALSE(fromRaw<E>(" " + raws[i]).has_value());
  }
  EXPECT_FALSE(fromRaw<E>("").has_value());
}

}  // namespace

TEST(RawValues, RoundTripExactlyAndRefuseOtherCase) {
  // Order counts as well as spelling, since each text is compared with the case at the same
  // position.
  expectRoundTrips(allRoles, {"L", "C", "R", "SUB", "RL", "RR", "TL", "TR"});
  expectRoundTrips(allPresets, {"Music", "Movie", "Night", "Party"});
  expectRoundTrips(allDeviceStatuses, {"connected", "ready", "asleep", "lost"});
  expectRoundTrips(allDeviceKinds, {"portable", "laptop", "homepod", "soundbar", "mini", "woofer"});
  expectRoundTrips(allTaskKinds, {"cal", "tun", "reb"});
  expectRoundTrips(allDSPKeys, {"loud", "bass", "exciter", "bleed", "xover", "delay"});
  expectRoundTrips(allDeviceTransports,
                   {"Built-in", "USB", "Bluetooth", "AirPlay", "Wired", "Wi-Fi node"});
  // These cases are listed by hand, so a new enumerator is not covered until it is added here.
  expectRoundTrips(std::array{ConsoleMode::listen, ConsoleMode::tune, ConsoleMode::engineer},
                   {"listen", "tune", "engineer"});
  expectRoundTrips(std::array{AzimuthSource::drawn, AzimuthSource::role}, {"drawn", "role"});
  expectRoundTrips(std::array{TapLayout::atmos916, TapLayout::atmos714}, {"9.1.6", "7.1.4"});
  using O = TapLayoutReport::Outcome;
  expectRoundTrips(std::array{O::notStarted, O::narrow, O::kept, O::declared, O::didNotTake,
                              O::refused, O::unreadable},
                   {"notStarted", "narrow", "kept", "declared", "didNotTake", "refused",
                    "unreadable"});
  // A few near misses that a loose reader would take.
  EXPECT_FALSE(fromRaw<Role>("Sub").has_value());
  // Two valid codes run together must not be read as the first of them.
  EXPECT_FALSE(fromRaw<Role>("LR").has_value());
  EXPECT_FALSE(fromRaw<Preset>("music").has_value());
  // This is the start of the valid "Wi-Fi node", so a prefix match would wrongly take it.
  EXPECT_FALSE(fromRaw<DeviceTransport>("Wi-Fi").has_value());
  // The helper tries only a leading blank; this covers a trailing one.
  EXPECT_FALSE(fromRaw<TapLayout>("9.1.6 ").has_value());
}

TEST(RawValues, TaskDisplayNames) {
  EXPECT_EQ(displayName(TaskKind::cal), "Calibrate");
  EXPECT_EQ(displayName(TaskKind::tun), "Tune");
  EXPECT_EQ(displayName(TaskKind::reb), "Rebuild");
}

TEST(RawValues, LayoutKernelStateIsAByteBelowEight) {
  for (int b = 0; b < 8; ++b) {
    auto s = layoutKernelStateFromRaw(static_cast<std::uint8_t>(b));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(toRaw(*s), b);
  }
  EXPECT_EQ(layoutKernelStateFromRaw(1), LayoutKernelState::engaged);
  EXPECT_EQ(layoutKernelStateFromRaw(4), LayoutKernelState::glideIn);
  // 8 and 0x10 have their low three bits clear, so a reader that masked the byte would take them
  // for state 0.
  for (int b : {8, 9, 0x10, 0x80, 0xFF})
    EXPECT_FALSE(layoutKernelStateFromRaw(static_cast<std::uint8_t>(b)).has_value()) << b;
}

TEST(Role, PlainNamesTitlesAndCodes) {
  struct Row {
    Role role;
    const char* name;
    const char* title;
    const char* withCode;
  };
  const Row rows[] = {
      {Role::L, "front left", "Front left", "front left (L)"},
      {Role::C, "voice", "Voice", "voice (C)"},
      {Role::R, "front right", "Front right", "front right (R)"},
      {Role::SUB, "bass", "Bass", "bass (SUB)"},
      {Role::RL, "rear left", "Rear left", "rear left (RL)"},
      {Role::RR, "rear right", "Rear right", "rear right (RR)"},
      {Role::TL, "height left", "Height left", "height left (TL)"},
      {Role::TR, "height right", "Height right", "height right (TR)"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(plainName(r.role), r.name);
    EXPECT_EQ(plainTitle(r.role), r.title);
    EXPECT_EQ(plainWithCode(r.role), r.withCode);
    // Goes through the raw text, which ties the code lookup to the same names as the enum lookup.
    EXPECT_EQ(plainNameForCode(toRaw(r.role)), r.name);
  }
  // An unknown code comes back unchanged instead of failing. Codes are case-sensitive, so "sub"
  // stays "sub" and does not become "bass".
  EXPECT_EQ(plainNameForCode("??"), "??");
  EXPECT_EQ(plainNameForCode("sub"), "sub");
  EXPECT_EQ(plainNameForCode(""), "");
}

TEST(RoleSet, IteratesInCaseOrderWhateverTheInsertionOrder) {
  // SUB is given twice and the roles are out of order; the set keeps one of each, hence the size
  // of 3.
  RoleSet s{Role::TR, Role::SUB, Role::L, Role::SUB};
  std::vector<Role> seen(s.begin(), s.end());
  EXPECT_EQ(seen, (std::vector<Role>{Role::L, Role::SUB, Role::TR}));
  EXPECT_EQ(s.size(), 3);
  EXPECT_EQ(s.codes("+"), "L+SUB+TR");
  EXPECT_EQ(s.first(), Role::L);
  // Equality depends on the members alone, not on the order in which they were put in.
  EXPECT_EQ(s, (RoleSet{Role::L, Role::TR, Role::SUB}));
  s.erase(Role::L);
  EXPECT_FALSE(s.contains(Role::L));
  // With L gone, first moves on to the next member in case order.
  EXPECT_EQ(s.first(), Role::SUB);
  RoleSet none;
  EXPECT_TRUE(none.empty());
  // Equal iterators mean a range loop over an empty set runs zero times.
  EXPECT_EQ(none.begin(), none.end());
  EXPECT_FALSE(none.first().has_value());
  // One bit stands for one role, so eight set bits give all eight roles.
  EXPECT_EQ(RoleSet::fromBits(0xFF).size(), 8);
  EXPECT_EQ((RoleSet{Role::C} | RoleSet{Role::R}).codes(","), "C,R");
}
