// Capability, roles, bass polarity, geometry, panning and the AGC ride.
#include <gtest/gtest.h>

#include <cmath>

#include "measure/MeasureDSP.hpp"

namespace {

// Sets the fields the role cases vary and derives lfx from fLo so the two agree. The others keep
// their defaults.
MeasureDSP::DeviceCapability cap(double fLo, double score, const char* transport) {
  MeasureDSP::DeviceCapability c;
  c.fLo = fLo;
  c.lfx = std::log10(fLo);
  c.score = score;
  c.transport = transport;
  return c;
}

TEST(capability, FlatResponseAndRollOff) {
  const auto grid = MeasureDSP::standardGrid();
  const std::vector<double> flat(grid.size(), 0.0);
  const auto c = MeasureDSP::capability(flat, nullptr, grid, 1.5, "usb");
  EXPECT_DOUBLE_EQ(c.fLo, 50) << "the walk reaches the lowest grid point";
  EXPECT_EQ(c.nbd, 0);
  EXPECT_EQ(c.sm, 1);
  EXPECT_NEAR(c.lfx, std::log10(50.0), 1e-12);
  EXPECT_EQ(c.compLFDB, 0);
  EXPECT_EQ(c.transport, "usb");
  ASSERT_TRUE(c.dirSensDB);
  EXPECT_DOUBLE_EQ(*c.dirSensDB, 1.5);
  EXPECT_FALSE(c.c50DB);
  // For 50 Hz the formula gives 12.69 - 7.32 + 2.32 = 7.69, inside the 0 to 10 clamp, so the
  // coefficients are really tested.
  EXPECT_NEAR(c.score, std::clamp(12.69 - 4.31 * std::log10(50.0) + 2.32, 0.0, 10.0), 1e-9);

  // A device that is already 6 dB down at the first point below 300 Hz reads 300.
  std::vector<double> weak(grid.size(), 0.0);
  for (std::size_t i = 0; i < grid.size(); ++i)
    if (grid[i] < 300) weak[i] = -10;
  // The grid has points near 286 and 300.5 Hz but none at 300, so this exact 300 is a bound of the
  // walk and not a grid frequency.
  EXPECT_EQ(MeasureDSP::capability(weak, nullptr, grid, 0, "").fLo, 300);
  // No grid point between 1 and 4 kHz: no directional sensitivity.
  EXPECT_FALSE(MeasureDSP::capability({0, 0}, nullptr, {100, 200}, 0, "").dirSensDB);
}

// Roles are given in steps: first a SUB for a deep device, then C, then the rest by falling score.
// In the first case "deep" leaves as SUB, "good" takes C as the best of three, and "mid" and
// "weak" become L and R.
TEST(capability, RoleSuggestions) {
  const auto four = MeasureDSP::suggestRoles(
      {{"good", cap(90, 8, "usb")}, {"mid", cap(110, 6, "usb")}, {"weak", cap(150, 3, "bt")}, {"deep", cap(40, 5, "usb")}});
  EXPECT_EQ(four, (std::map<std::string, std::string>{{"good", "C"}, {"mid", "L"}, {"weak", "R"}, {"deep", "SUB"}}));
  // C goes to the best device that is not on Bluetooth, so "wired" with 7.5 gets it ahead of
  // "btStar" with 9, which then leads the remaining roles as L.
  const auto three = MeasureDSP::suggestRoles(
      {{"btStar", cap(90, 9, "bt")}, {"wired", cap(100, 7.5, "usb")}, {"third", cap(120, 5, "usb")}});
  EXPECT_EQ(three, (std::map<std::string, std::string>{{"btStar", "L"}, {"wired", "C"}, {"third", "R"}}));
  // A single device plays both sides, even when its low fLo would suit a SUB.
  EXPECT_EQ(MeasureDSP::suggestRoles({{"solo", cap(40, 9, "usb")}}),
            (std::map<std::string, std::string>{{"solo", "LR"}}));
  EXPECT_TRUE(MeasureDSP::suggestRoles({}).empty());
  // Two devices: no SUB (fewer than three), no C (not more than two left).
  EXPECT_EQ(MeasureDSP::suggestRoles({{"a", cap(40, 5, "usb")}, {"b", cap(90, 7, "usb")}}),
            (std::map<std::string, std::string>{{"a", "R"}, {"b", "L"}}));
  // Six devices: the later ones in score order get RL, then RR.
  const auto six = MeasureDSP::suggestRoles({{"a", cap(100, 9, "usb")}, {"b", cap(100, 8, "usb")}, {"c", cap(100, 7, "usb")},
                                             {"d", cap(100, 6, "usb")}, {"e", cap(100, 5, "usb")}, {"f", cap(100, 4, "usb")}});
  EXPECT_EQ(six.at("a"), "C");
  EXPECT_EQ(six.at("d"), "RL");
  EXPECT_EQ(six.at("e"), "RR");
  // The list of roles ends at RR, so the sixth device repeats it instead of being left without a
  // role.
  EXPECT_EQ(six.at("f"), "RR");
  // Equal scores keep key order (stable).
  const auto tie = MeasureDSP::suggestRoles({{"x", cap(100, 5, "usb")}, {"y", cap(100, 5, "usb")}, {"z", cap(100, 5, "usb")}});
  EXPECT_EQ(tie.at("x"), "C");
  EXPECT_EQ(tie.at("y"), "L");
  EXPECT_EQ(tie.at("z"), "R");
}

// Signs are relative to the first response, which is always +1. That is why a lone inverted
// response also yields 1.
TEST(capability, BassPolarity) {
  EXPECT_TRUE(MeasureDSP::solveBassPolarity({}).empty());
  const std::vector<std::pair<double, double>> h = {{1, 0.5}, {0.8, -0.2}};
  std::vector<std::pair<double, double>> neg;
  // Negating both parts turns the phase by 180 degrees at each frequency, the same as swapped
  // polarity.
  for (auto [re, im] : h) neg.emplace_back(-re, -im);
  EXPECT_EQ(MeasureDSP::solveBassPolarity({h, neg, h, neg}), (std::vector<double>{1, -1, 1, -1}));
  EXPECT_EQ(MeasureDSP::solveBassPolarity({neg}), (std::vector<double>{1}));
}

TEST(capability, DbapPhantomPairGerzonAndAgc) {
  // The source is 1 m from both speakers, so they share the power equally: two gains of sqrt(0.5)
  // whose squares add to 1.
  const auto g = MeasureDSP::dbapGains({{0, 0}, {2, 0}}, {1, 0}, 6, 0.2, 0);
  EXPECT_NEAR(g[0], std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(g[1], std::sqrt(0.5), 1e-12);
  // With 1 as the last argument only the nearest speaker plays, and its gain is scaled back to
  // exactly 1. The 0 above set no such limit.
  const auto k1 = MeasureDSP::dbapGains({{0, 0}, {2, 0}, {5, 0}}, {0.5, 0}, 6, 0.2, 1);
  EXPECT_EQ(k1, (std::vector<double>{1, 0, 0}));

  // "b" would be the natural partner of "a", but its last field is false, so the pair must come
  // from "a" and "c".
  std::map<std::string, MeasureDSP::DeviceGeometry> geo = {{"a", {2, -30, true}}, {"b", {2, 30, false}}, {"c", {2, 0, true}}};
  auto pair = MeasureDSP::phantomPair(geo);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->a, "a");
  EXPECT_EQ(pair->b, "c");  // an azimuth of 0 pairs with either side
  EXPECT_DOUBLE_EQ(pair->baseAngle, 30);
  EXPECT_FALSE(MeasureDSP::phantomPair({{"only", {2, -30, true}}}));
  // Both azimuths are negative, so no source could be placed between a left and a right speaker.
  EXPECT_FALSE(MeasureDSP::phantomPair({{"l1", {2, -30, true}}, {"l2", {2, -10, true}}}));

  auto [l, c, r] = MeasureDSP::gerzonPanGains(0, 30);
  EXPECT_NEAR(l, r, 1e-9);
  EXPECT_NEAR(l * l + c * c + r * r, 1, 1e-12);
  auto [l2, c2, r2] = MeasureDSP::gerzonPanGains(60, 30);  // clamped to 28.5 degrees
  // Positive angles lie to the right.
  EXPECT_GT(r2, l2);
  (void)c2;

  std::vector<float> in(48000 * 2), out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    in[i] = 0.1f * static_cast<float>(std::sin(i * 0.05));
    out[i] = in[i] * 0.5f;
  }
  // Output is half the input throughout, about -6 dB. The ride measures how that gain changes over
  // time, so a constant loss counts as 0.
  EXPECT_NEAR(MeasureDSP::agcRideDB(in, out, 48000), 0, 1e-9);
  EXPECT_EQ(MeasureDSP::agcRideDB(std::vector<float>(in.begin(), in.begin() + 40000), out, 48000), 0)
      << "fewer than 20 blocks";
}

}  // namespace
