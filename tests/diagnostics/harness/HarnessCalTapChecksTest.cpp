// The phone-microphone calibration, tap layout and node-arrival ceiling checks of the harness:
// they pass on the landed code with their whole pass texts, and their steps name what broke
// when fed a broken map, badge rule or recording.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "diagnostics/harness/nodes/HarnessChecksArrivalCeiling.hpp"
#include "diagnostics/harness/app/HarnessChecksPhoneCal.hpp"
#include "diagnostics/harness/audio/HarnessChecksTapLayout.hpp"
#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "measure/CalAnalysis.hpp"
#include "measure/MeasureDSP.hpp"
#include "model/TapBadge.hpp"
#include "model/TapLayout.hpp"

namespace {

const std::string kTapPassText =
    "9.1.6 wides 9/10 tops 11\u201316 (+ scalar indices), 7.1.4 == legacy map, 7 tags + descriptions, bitmap "
    "unread, Left+N = no map (1\u20266 is a bed), TopBack = rear row, unread channels by channel, pair law, badge "
    "grammar, choice law, table names, 7 report outcomes";

// Builds a fresh map from the layout's label table on each call, so a test can damage its own copy
// without touching another case.
std::optional<TapMap> map916() {
  const auto table = labelTable(TapLayout::atmos916);
  return TapMap::from(table);
}

}  // namespace

// Both outcomes are asserted first, since a failing check would carry a different detail. The
// exact sizes catch a text that was cut short, and rfind with position 0 tests for a prefix.
TEST(HarnessReport, TapLayoutAndArrivalCeilingPassDetailsAreWholeInTheirLines) {
  const auto tap = HarnessChecks::tapLayout();
  const auto ceiling = HarnessChecks::nodeArrivalCeiling();
  ASSERT_TRUE(tap.pass) << tap.detail;
  ASSERT_TRUE(ceiling.pass) << ceiling.detail;
  EXPECT_EQ(tap.detail, kTapPassText);
  EXPECT_EQ(tap.detail.size(), 258u);
  EXPECT_EQ(ceiling.detail.size(), 415u);
  EXPECT_EQ(ceiling.detail.rfind("ceiling = 320 + margin (0\u2192320, ", 0), 0u);
  // The detail holds parentheses of its own; the line carries it uncut inside the outer pair.
  for (const auto& [number, title, outcome] :
       {std::tuple{61, "tap layout: map, tags, badge, choice", tap},
        std::tuple{60, "node-arrival ceiling follows the chirp margin", ceiling}}) {
    const std::string line = HarnessSelfTest::checkLine(number, title, true, outcome.detail);
    // The tail is four characters longer than the detail: two spaces and the opening parenthesis
    // before it, the closing one after it.
    EXPECT_EQ(line.substr(line.size() - outcome.detail.size() - 4), "  (" + outcome.detail + ")") << number;
  }
}

// The recovered offset must equal the truth of 63 ms to two decimals, and the seat arrivals of the
// three speakers and the node must appear in the same text.
TEST(HarnessPhoneCalCheck, PassesWithTheExactControlOffset) {
  const auto outcome = HarnessChecks::phoneCalibration();
  ASSERT_TRUE(outcome.pass) << outcome.detail;
  EXPECT_NE(outcome.detail.find("control offset 63.00 ms (truth 63), seat arrivals 12.00/47.50/5.25 ms, node 150 ms"),
            std::string::npos);
  EXPECT_EQ(outcome.detail.rfind("median, run law (no offset \u2192 \"Put the phone next to the computer\"), "
                                 "offset = median(phone \u2212 host) with a 20 ms spread floor; ",
                                 0),
            0u);
}

// Compares the written bytes with a hand-made header, then reads the samples back. The expected
// start of the data is 44, or 56 when the 12-byte LIST chunk stands before it.
TEST(HarnessPhoneCalCheck, WavWriterLaysOutTheHeaderAndTwoBytesASample) {
  struct Case {
    std::vector<int16_t> samples;
    int ch, bits;
    bool list;
    std::vector<uint8_t> wantedHeadTail;  // bytes 20..35 (format, channels, rates, align, bits)
    std::size_t dataAt;
  };
  // Multi-byte fields are little-endian: the rate 48000 is 0xBB80, written 0x80, 0xBB, 0, 0. Mono
  // at 16 bits gives 96000 bytes a second and a frame of 2 bytes; stereo doubles both. The 8-bit
  // case changes the header alone, as its samples still take two bytes each.
  const std::vector<Case> cases = {
      {{0, 16384, -32768, 32767}, 1, 16, true, {1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0, 0x77, 1, 0, 2, 0, 16, 0}, 56},
      {{100, -5, 200, -5}, 2, 16, false, {1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0, 0xEE, 2, 0, 4, 0, 16, 0}, 44},
      {{1, 2}, 1, 8, false, {1, 0, 1, 0, 0x80, 0xBB, 0, 0, 0x80, 0xBB, 0, 0, 1, 0, 8, 0}, 44},
  };
  for (const auto& c : cases) {
    const auto bytes = HarnessPhoneCal::wav(c.samples, c.ch, c.bits, c.list);
    const std::size_t n = c.samples.size();
    ASSERT_EQ(bytes.size(), c.dataAt + 2 * n);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    // The RIFF size is the file length less 8. With four samples and the list chunk that is 48 + 8
    // = 56, small enough for the lowest byte to hold it all.
    EXPECT_EQ(bytes[4], (c.list ? 48 : 36) + 2 * n);
    // The explicit length of 12 is needed because the text contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 20), std::string("WAVEfmt \x10\0\0\0", 12));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 20, bytes.begin() + 36), c.wantedHeadTail);
    if (c.list) {
      EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 48), std::string("LIST\x04\0\0\0INFO", 12));
    }
    EXPECT_EQ(std::string(bytes.begin() + c.dataAt - 8, bytes.begin() + c.dataAt - 4), "data");
    EXPECT_EQ(bytes[c.dataAt - 4], 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      // The low byte comes first, and the cast to int16_t restores the sign: 0x00, 0x80 joins to
      // 0x8000, which is -32768.
      EXPECT_EQ(int16_t(bytes[c.dataAt + 2 * i] | bytes[c.dataAt + 2 * i + 1] << 8), c.samples[i]);
    }
  }
  // With and without the list chunk the reader finds the same samples.
  EXPECT_EQ(CalAnalysis::parseWAV16(HarnessPhoneCal::wav({7, -7}, 1, 16, true))->samples,
            CalAnalysis::parseWAV16(HarnessPhoneCal::wav({7, -7}, 1, 16, false))->samples);
  // Field values a header slot cannot hold are refused, not wrapped.
  EXPECT_THROW(HarnessPhoneCal::wav({1}, -1, 16, false), std::invalid_argument);
  // 70000 is above 65535, the largest value a 16-bit field can hold.
  EXPECT_THROW(HarnessPhoneCal::wav({1}, 1, 70000, false), std::invalid_argument);
}

// The host hears the programme while the phone has nothing but noise. The exact label list shows
// that the seat part still reports its two findings after the coarse one, and that no host-side
// label is added. The offset then reads -1.
TEST(HarnessPhoneCalCheck, SeatRunStillRunsWithSixtyThreeWhenThePhoneHeardNothing) {
  const auto chirp = MeasureDSP::calChirp(HarnessPhoneCal::kRate);
  HarnessPhoneCal::Noise noise;
  const auto mac = HarnessPhoneCal::record(noise, chirp, 0);
  // The buffer spans the phone's start frame plus the whole programme. Its noise continues from
  // the generator that record already used, so swapping the two steps would change the samples.
  std::vector<float> phone(std::size_t(HarnessPhoneCal::kPhoneFrame0 + HarnessPhoneCal::kProgrammeFrames));
  for (float& s : phone) s = noise.next();

  const auto analysis = HarnessPhoneCal::analyse(chirp, mac, phone);
  EXPECT_EQ(analysis.labels, (std::vector<std::string>{"coarse unheard", "seat wired unheard", "seat node unheard"}));
  EXPECT_EQ(analysis.controlOffsetMs, -1);
}

// The reverse case: the host has only noise and the phone hears the programme. Unheard arrivals
// read -1.0 and are set against the truths 12.0, 47.5 and 5.25 in that order, after the two
// unheard labels.
TEST(HarnessPhoneCalCheck, AnUnheardHostNamesEverySpeakerInTruthOrder) {
  const auto chirp = MeasureDSP::calChirp(HarnessPhoneCal::kRate);
  HarnessPhoneCal::Noise noise;
  std::vector<float> mac(std::size_t(HarnessPhoneCal::kProgrammeFrames));
  for (float& s : mac) s = noise.next();
  const auto phone = HarnessPhoneCal::record(noise, chirp, HarnessPhoneCal::kPhoneFrame0);

  const auto analysis = HarnessPhoneCal::analyse(chirp, mac, phone);
  ASSERT_GE(analysis.labels.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(analysis.labels.begin(), analysis.labels.begin() + 5),
            (std::vector<std::string>{"mac wired unheard", "mac node unheard", "mac bar -1.0 vs 12.0",
                                      "mac jbl -1.0 vs 47.5", "mac mbp -1.0 vs 5.25"}));
  EXPECT_EQ(analysis.labels[5], "mac node -1.0");
}

// One missing entry can raise several labels, and their order counts. A lost middle top also
// upsets the indices, a lost wide does not, and a missing map gives a single label with no
// follow-ups.
TEST(HarnessTapLayoutCheck, BrokenNineOneSixMapsNameTheirFaults) {
  struct Case {
    const char* name;
    std::optional<TapMap> map;
    std::vector<std::string> wanted;
  };
  auto tops = map916();
  tops->topsLeft[1] = std::nullopt;
  auto wides = map916();
  wides->wideRight = std::nullopt;
  const std::vector<Case> cases = {
      {"landed", map916(), {}},
      {"no map", std::nullopt, {"916 nil"}},
      {"middle top missing", tops, {"916 tops", "916 shape", "916 indices"}},
      {"one wide", wides, {"916 wides", "916 shape"}},
  };
  for (const auto& c : cases) {
    // The checker appends to this list, so each case starts with an empty one.
    HarnessTapLayout::Labels fail;
    HarnessTapLayout::map916(c.map, fail);
    EXPECT_EQ(fail, c.wanted) << c.name;
  }
}

TEST(HarnessTapLayoutCheck, BadgeRowsNameTheWantedBadge) {
  HarnessTapLayout::Labels landed;
  // The badge rule is passed in as a function, so the same rows can judge the real rule and a
  // broken one.
  HarnessTapLayout::badges(TapBadge::code, landed);
  EXPECT_TRUE(landed.empty());

  // A rule that does not cap the top rows at three fails only the seven-row case.
  HarnessTapLayout::Labels uncapped;
  HarnessTapLayout::badges(
      [](bool rears, bool wides, int rows) {
        // Wides outrank rears in the base, and each top row adds two speakers. Two rows give ".4",
        // but seven rows give "5.1.14" here, where the capped rule gives "5.1.6".
        std::string b = wides ? "9.1" : rears ? "7.1" : "5.1";
        return rows > 0 ? b + "." + std::to_string(2 * rows) : b;
      },
      uncapped);
  EXPECT_EQ(uncapped, std::vector<std::string>{"badge 5.1.6"});
}

// The relative figure is raw plus bridge less the minimum, as in 219.7 + 20 - 10 = 229.7. It must
// lie above margin + 60 and below margin + 320, and raw itself must exceed margin + 80. A value
// exactly on a limit is refused.
TEST(HarnessArrivalLaw, AcceptanceFloorsAndCeilingAreExclusiveAndMoveWithTheMargin) {
  struct Case {
    double raw, bridge, minMs;
    int margin;
    std::optional<double> wanted;
  };
  // The edge rows break one limit at a time. With raw 80 and bridge 100 the relative figure is
  // 180, well within its range, so only the raw floor can refuse it.
  const std::vector<Case> cases = {
      {239.7, 0, 10, 75, 229.7},            // September
      {365.1, 0, 10, 200, 355.1},           // October at its own margin
      {365.1, 0, 10, 25, std::nullopt},     // ... above the ceiling 345
      {365.1, 0, 10, 0, std::nullopt},      // ... above the ceiling 320
      {219.7, 20, 10, 75, 229.7},           // the bridge counts
      {330, 0, 10, 0, std::nullopt},        // relative exactly 320: the ceiling is exclusive
      {329.9, 0, 10, 0, 319.9},
      {80, 100, 0, 0, std::nullopt},        // raw exactly 80: a collision
      {155, 100, 0, 75, std::nullopt},      // raw exactly 75 + 80
      {95, 0, 30, 5, std::nullopt},         // relative exactly 5 + 60
      {95.5, 0, 30, 5, 65.5},
      {100, 0, 10, -40, 90},                // a negative margin counts as 0
  };
  for (const auto& c : cases) {
    const auto got = HarnessArrivalLaw::accept(c.raw, c.bridge, c.minMs, c.margin);
    // Stops the test when one side has a value and the other has none, so both can be dereferenced
    // below.
    ASSERT_EQ(got.has_value(), c.wanted.has_value()) << c.raw << " at " << c.margin;
    if (got) {
      EXPECT_NEAR(*got, *c.wanted, 1e-9) << c.raw << " at " << c.margin;
    }
  }
}

// A tagged figure has its old margin removed and the current one added: 229.7 - 75 + 200 = 354.7.
// An untagged figure is returned unchanged whatever the current margin.
TEST(HarnessArrivalLaw, StoredFiguresReconcileWithTheMarginInForce) {
  struct Case {
    double stored;
    std::optional<int> tagged;
    int now;
    std::optional<double> wanted;
  };
  // The floor of 60 differs between the two kinds. A tagged 135 less 75 is exactly 60 and is
  // refused, while an untagged 60 is kept and 59.9 is not.
  const std::vector<Case> cases = {
      {229.7, 75, 200, 354.7}, {229.7, 75, 0, 154.7},
      {135, 75, 0, std::nullopt},  // exactly 60 margin-free does not count
      {135.5, 75, 0, 60.5},        {229.7, std::nullopt, 200, 229.7},
      {60, std::nullopt, 0, 60},   {59.9, std::nullopt, 75, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = HarnessArrivalLaw::reconcile(c.stored, c.tagged, c.now);
    ASSERT_EQ(got.has_value(), c.wanted.has_value()) << c.stored;
    if (got) {
      // The tolerance absorbs the rounding of binary fractions such as 229.7 when margins are
      // subtracted and added.
      EXPECT_NEAR(*got, *c.wanted, 1e-9) << c.stored;
    }
  }
}
