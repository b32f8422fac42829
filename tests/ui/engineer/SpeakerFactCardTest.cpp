/*
 * Checks the card of one speaker: its status line, details, level bars and limiting badge.
 * Measurements, capability and curves are put in the scripted engine, and mute, loss, solo and
 * trim history in the store; a tick and a drained loop carry them to the card. The card reports a
 * tap through its callback and the owner answers with setExpanded, so a click alone does not
 * expand it. Painted text is checked from a recording where the accessors would not show colour or
 * literal wording.
 */
#include "ui/engineer/SpeakerFactCard.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "platform/text/LocaleTime.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/ResponseCurveView.hpp"

namespace {
// The width the cards are drawn at; the height comes from sizeHint, because it changes with the
// content.
const QSize kCardSize(380, 420);
// A fixed instant, so the calibration time does not depend on when the test runs.
const auto kCalibratedAt = std::chrono::system_clock::time_point{std::chrono::seconds{1772629542}};
}  // namespace

class SpeakerFactCardTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    device = makeSpeaker("a", {RoleSet{Role::L}});
    // Markup in the name reveals whether it is drawn literally or taken as rich text.
    device.name = "Desk <b>";
    store->speakers.set({device});
    drainLoop();
  }
  std::unique_ptr<SpeakerFactCard> card(bool expanded) {
    return std::make_unique<SpeakerFactCard>(context(), device, expanded, [this] { ++toggles; });
  }
  // Returns a reference into the script, so a test can change one field at a time and then call
  // tick(). The first access makes an entry for the speaker if there is none.
  DeviceMeasurement& measurement() { return engine->script.measurement["a"]; }
  void tick() {
    bumpTick();
    drainLoop();
  }
  SpeakerDevice device;
  int toggles = 0;
};

TEST_F(SpeakerFactCardTest, UncalibratedShowsStatusAndTapTurnsChevronWithoutDetails) {
  bool expanded = false;
  // The callback changes only the test's flag; the card is told about it separately below.
  SpeakerFactCard c(context(), device, expanded, [&] { expanded = !expanded; });
  c.resize(kCardSize.width(), c.sizeHint().height());
  auto rec = PaintRecorder::record(c, QSize(kCardSize.width(), c.sizeHint().height()));
  EXPECT_NE(rec->findText("Desk <b>"), nullptr);  // the name as typed
  ASSERT_NE(rec->findText("unmeasured \u2014 run Calibrate in Tune"), nullptr);
  EXPECT_EQ(rec->findText("unmeasured \u2014 run Calibrate in Tune")->colour, context().colour(D::ink3));
  QTest::mouseClick(&c, Qt::LeftButton, {}, QPoint(c.width() / 2, c.height() / 2));
  ASSERT_TRUE(expanded);
  c.setExpanded(expanded);
  EXPECT_DOUBLE_EQ(c.chevronAngle(), 180);
  // Expansion is accepted and the chevron turns, but without a measurement there are no details to
  // open.
  EXPECT_FALSE(c.showsDetails());
  EXPECT_EQ(c.statusLine(), "unmeasured \u2014 run Calibrate in Tune");
}

TEST_F(SpeakerFactCardTest, SummaryAndDetailsFollowTheMeasurement) {
  measurement().calibratedAt = kCalibratedAt;
  auto collapsed = card(false);
  // Calibrated without any figures gives an empty line, which differs from the "unmeasured" text
  // of a speaker that was never calibrated.
  EXPECT_EQ(collapsed->statusLine(), "");
  measurement().measuredArrivalMs = 23.4;
  measurement().levelTrimDB = -1.26;
  measurement().eqSections = 3;
  tick();
  // Delay is rounded to whole milliseconds, 23.4 to +23, and the trim to one decimal, -1.26 to
  // -1.3. Both carry a sign.
  EXPECT_EQ(collapsed->statusLine(), "+23 ms \u00b7 -1.3 dB \u00b7 3 EQ");
  EXPECT_FALSE(collapsed->showsDetails());

  // Set before the expanded card is built, so the card and the expected text format the instant in
  // the same zone.
  ScopedTimeZone zone("UTC");
  auto open = card(true);
  // An expanded card has no status line at all, hence nullopt and not the empty string of a
  // collapsed card with nothing to say.
  EXPECT_EQ(open->statusLine(), std::nullopt);
  ASSERT_EQ(open->facts().size(), 7u);
  EXPECT_EQ(open->facts()[6].value, LocaleTime::shortTimeOfDay(kCalibratedAt));
  EXPECT_FALSE(open->facts()[6].value.empty());
  // No capability, history or curve: no block, no row, no plot.
  EXPECT_TRUE(open->capabilityCells().empty());
  EXPECT_FALSE(open->showsSyncTrimRow());
  EXPECT_FALSE(open->showsResponsePlot());

  MeasureDSP::DeviceCapability cap;
  cap.fLo = 60;
  cap.compLFDB = 0.8;
  engine->script.capability["a"] = cap;
  engine->script.tuneCurve["a"] = TuneCurve{{100, 1000}, {0, 1}, {0}};
  // Four values are one short of what the trim row needs; the fifth, added below, makes it appear.
  store->syncTrimHistory.set({{"a", {1, 2, 3, 4}}});
  tick();
  EXPECT_EQ(open->capabilityCells()[2].value, "0.8 dB hidden");
  EXPECT_FALSE(open->showsSyncTrimRow());  // 4 values
  EXPECT_TRUE(open->showsResponsePlot());
  EXPECT_EQ(open->responsePlot()->values().zeroColor.opacity, 0.10);
  EXPECT_EQ(open->responsePlot()->values().rawColor.opacity, 0.32);
  store->syncTrimHistory.set({{"a", {1, 2, 3, 4, 5}}});
  tick();
  EXPECT_TRUE(open->showsSyncTrimRow());
  auto rec = PaintRecorder::record(*open, QSize(kCardSize.width(), open->sizeHint().height()));
  EXPECT_NE(rec->findText("sync trim, last 12 s \u00b7 \u00b18 ms"), nullptr);
  EXPECT_NE(rec->findText("0.8 dB hidden"), nullptr);
}

TEST_F(SpeakerFactCardTest, LevelBarsOnlyWhileAudible) {
  struct Case {
    int channels;
    bool muted, lost, otherSoloed;
    std::size_t bars;
  };
  // One channel gives two bars and eight give six, so the number of bars is not simply the number
  // of channels. Muting, losing the device or a solo on another speaker each silence it and leave
  // none, though the array is live in every case.
  for (const Case& c : {Case{1, false, false, false, 2}, Case{8, false, false, false, 6}, Case{1, true, false, false, 0},
                        Case{1, false, true, false, 0}, Case{1, false, false, true, 0}}) {
    SpeakerDevice d = makeSpeaker("a", std::vector<RoleSet>(std::size_t(c.channels), RoleSet{Role::L}));
    d.muted = c.muted;
    if (c.lost) d.status = DeviceStatus::lost;
    SpeakerDevice other = makeSpeaker("o", {RoleSet{Role::R}});
    other.solo = c.otherSoloed;
    store->speakers.set({d, other});
    store->live.set(true);
    drainLoop();
    SpeakerFactCard card(context(), d, false, [] {});
    EXPECT_EQ(card.levels().size(), c.bars) << c.channels << c.muted << c.lost << c.otherSoloed;
  }
}

TEST_F(SpeakerFactCardTest, LimitingBadgeOnlyWhileLive) {
  engine->script.limiting["a"] = true;
  auto c = card(false);
  EXPECT_FALSE(c->showsLimiting());
  // While stopped the card must not only hide the badge but leave the engine unasked.
  EXPECT_EQ(engine->readCount("limiting"), 0);
  store->live.set(true);
  tick();
  EXPECT_TRUE(c->showsLimiting());
  auto rec = PaintRecorder::record(*c, QSize(kCardSize.width(), c->sizeHint().height()));
  ASSERT_NE(rec->findText("limiting"), nullptr);
  EXPECT_EQ(rec->findText("limiting")->colour, context().colour(D::alert));
}
