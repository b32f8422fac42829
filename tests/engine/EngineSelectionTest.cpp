// The selection rules of the sync cycle, the apply step and the alignment step.
#include "engine/EngineSelection.hpp"

#include <gtest/gtest.h>

#include "model/Pilot.hpp"

// Feeds small literal inputs to the selection functions and compares the whole result, with no
// audio system, settings or fixture behind them. The cases cover which devices are routed, which
// measurements and trims count, which lag samples are recent enough, and which pilot waveforms
// compete with the one being measured. Each input mixes entries that must be kept with near misses
// that must be dropped, so changing a value in a list can quietly remove the case it stands for.
TEST(EngineSettingsSelection, RoutedSetsTrimsAndWindows) {
  using namespace EngineSelection;
  EngineState state;
  state.devices.resize(3);
  state.devices[0].uid = "c";
  state.devices[0].channels.resize(1);
  state.devices[1].uid = "x";  // no channel: not routed
  state.devices[2].uid = "a";
  state.devices[2].channels.resize(2);
  EXPECT_EQ(routedDevices(state), (std::vector<std::string>{"c", "a"}));
  // The signature does not depend on routing order, so the same set in another order gives the
  // same text. Uppercase sorts before lowercase, as the next case shows.
  EXPECT_EQ(routedSetSignature({"c", "a", "b"}), "a|b|c");
  EXPECT_EQ(routedSetSignature({"b", "B", "a"}), "B|a|b");  // sorted as text
  EXPECT_EQ(routedSetSignature({}), "");
  EXPECT_EQ(stillRouted({"a", "gone"}, {"a", "c"}), (std::set<std::string>{"a"}));

  const std::map<std::string, double> trims{{"a", 2.5}};
  // One device with a trim is enough to make this false.
  EXPECT_FALSE(noTrimsYet({"c", "a"}, trims));
  EXPECT_TRUE(noTrimsYet({"c"}, trims));
  // The result runs parallel to the uid list, with an empty place for "c", so positions still
  // match devices.
  EXPECT_EQ(trimsOf({"c", "a"}, trims), (std::vector<std::optional<double>>{std::nullopt, 2.5}));
  const std::map<std::string, std::string> phases{{"a", "drifting"}};
  EXPECT_EQ(skewAndPhase<std::string>(std::string("a"), {{"a", 0.2}}, phases),
            (std::pair<std::optional<double>, std::optional<std::string>>{0.2, "drifting"}));
  EXPECT_EQ(skewAndPhase<std::string>(std::nullopt, {{"a", 0.2}}, phases).first, std::nullopt);

  std::vector<LagSample> history;
  for (int i = 0; i < 12; ++i) history.push_back({double(i * 60), double(i)});  // 0 ... 660 s
  // Both limits bite: the count drops 0 and 60 s, then age drops more. At 700 s the sample of 300
  // s is 400 s old and goes, while that of 360 s is 340 s old and stays.
  const auto window = lagHistoryWindow(history, 700);
  // The last 10 are 120 ... 660 s; those under 360 s old at 700 s are 360 ... 660 s.
  ASSERT_EQ(window.size(), 6u);
  EXPECT_EQ(window.front().time, 360);
  // The bands at 0.4 and 0.41 agree; the one at 0.9 stands apart and is left out.
  EXPECT_EQ(coherentBands({{100, 1, 0.4}, {200, 2, 0.41}, {300, 3, 0.9}}).size(), 2u);

  // "usb" is gone too but is not in the Bluetooth set, and "bt3" is still present. The order of
  // the first list is kept.
  EXPECT_EQ(vanishedBluetooth({"bt1", "usb", "bt2", "bt3"}, {"bt3"}, {"bt1", "bt2", "bt3"}),
            (std::vector<std::string>{"bt1", "bt2"}));
}

TEST(EngineSettingsSelection, SyncReportCountsAndAlignmentEntries) {
  using namespace EngineSelection;
  const std::vector<SyncMeasurement> measured{{"p1", true}, {"p2", true}, {"c1", false}, {"amb1", false}, {"c9", false}};
  const std::set<std::string> ambiguous{"amb1", "amb8", "amb9"};
  const std::map<std::string, int> slot{{"p1", 0}, {"p2", 1}, {"c1", 2}, {"amb1", 3}, {"c9", 7}, {"amb8", 8}, {"amb9", 6}};
  const auto trusted = trustworthy(measured, ambiguous);
  EXPECT_EQ(trusted.size(), 4u);  // the ambiguous content measurement is not trusted
  EXPECT_EQ(throughThePilot(measured).size(), 2u);
  // Slots 0 to 6 exist, so slot 7 is the first beyond them.
  EXPECT_EQ(beyondTheSlots(trusted, slot), (std::vector<SyncMeasurement>{{"c9", false}}));
  // "amb8" at slot 8 is reported; "amb9" at 6 and "amb1" at 3 still have a slot.
  EXPECT_EQ(sharedBeyondTheSlots(ambiguous, slot, trusted), (std::vector<std::string>{"amb8"}));

  const std::map<std::string, double> bases{{"usb:a", 180}, {"net:cal", 120}, {"net:raw", 300}, {"net:zone", 560}};
  // A network device needs the predicate's yes, so "net:raw" is dropped, and "net:zone" too
  // despite its own 400 entry. "usb:a" passes without it.
  const auto entries = alignmentEntries(bases, {{"net:zone", 400}}, [](const std::string& uid) { return uid == "net:cal"; });
  EXPECT_EQ(entries, (std::map<std::string, double>{{"usb:a", 180}, {"net:cal", 120}}));
}

TEST(EngineSettingsSelection, RivalPilotTemplatesSkipTheMeasuredSlotAndTakeTheBluetoothCarrier) {
  using namespace EngineSelection;
  const std::vector<std::string> list{"a", "bt", "c", "d", "e", "f", "g", "beyond"};
  auto isBT = [](const std::string& uid) { return uid == "bt"; };
  const auto rivals = rivalPilotTemplates(list, 2, isBT, 48000, 17000, 19000);
  ASSERT_EQ(rivals.size(), 6u);  // 7 slots, less the measured one; the eighth device has no slot
  EXPECT_EQ(rivals[0], SyncMath::bandPass(Pilot::waveform(0, 48000, 18500, false), 48000, 17000, 19000));
  EXPECT_EQ(rivals[1], SyncMath::bandPass(Pilot::waveform(1, 48000, 17800, false), 48000, 17000, 19000));
  // Slot 2 is the measured one, so from here on the result index is one less than the slot:
  // rivals[2] belongs to slot 3.
  EXPECT_EQ(rivals[2], SyncMath::bandPass(Pilot::waveform(3, 48000, 18500, false), 48000, 17000, 19000));
  // The upper edge plus the guard reaches half the rate: high-pass only.
  const auto open = rivalPilotTemplates(list, 0, isBT, 48000, 17000, 23300);
  // With slot 0 measured, the first rival is slot 1, the Bluetooth device, hence the 17800 Hz
  // carrier.
  EXPECT_EQ(open[0], SyncMath::biquadPass(Pilot::waveform(1, 48000, 17800, false), 48000, 17000, true));
}
