/*
 * Builds a ChainStrip over the fixture's store and checks which chips it shows, what they say and
 * what its links paint. Tests change the store, the discovery fake, the permission probe or a
 * node's status replies, drain the event loop so that queued updates land, and then read the strip
 * through shown(), full() and compact(). Drawing is checked from recorded paint calls instead of
 * pixels. The frame clock is pinned, so the moving highlight has one known position. Conditions
 * that should hold from the strip's first layout have to be set before makeStrip().
 */
#include <gtest/gtest.h>

#include <QLayout>
#include <QTest>

#include "appservices/Permissions.hpp"
#include "nodes/list/NodeList.hpp"
#include "support/nodes/NodeStatusResponder.hpp"
#include "support/ui/FixedPermissionProbe.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ChainStrip.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/bridge/UiDesktop.hpp"
#include "uilogic/ChainStripRules.hpp"

namespace {

// The mark that ends a chip's shown text when it has been cut to fit.
const QString kEllipsis = QString::fromUtf8("\u2026");

}  // namespace

class ChainStripTest : public UiFixture {
 protected:
  // The base fixture comes first because discovery belongs to it. The tap is present by default,
  // so a test that wants it missing clears the flag before makeStrip().
  void SetUp() override {
    UiFixture::SetUp();
    discovery->tapIsPresent = true;
    context();
    // A fixed frame time lets the highlight's offset be worked out again in a test and compared to
    // within 0.01.
    clock.pin(820000000.3);
  }
  // The responder goes before the base fixture is torn down, the reverse of the order in which
  // they came up.
  void TearDown() override {
    responder.reset();
    UiFixture::TearDown();
  }

  // The strip gets plain pointers to the fixture's clock and activation. It lives in the test
  // body, so it is gone before they are. The default width is meant to leave room for the full
  // row.
  std::unique_ptr<ChainStrip> makeStrip(int width = 1400) {
    auto strip = std::make_unique<ChainStrip>(context(), ChainStrip::Services{&clock, &activation, probe});
    layOut(*strip, width);
    return strip;
  }
  void layOut(ChainStrip& strip, int width) {
    strip.resize(width, 42);
    strip.show();
    drainLoop();
    // Qt puts off laying out a hidden widget, and one of the two rows may be hidden. Activating
    // both by hand gives current geometry and size hints for the row that is not on show as well.
    for (const auto* form : {&strip.full(), &strip.compact()}) form->row->layout()->activate();
  }
  // Drains the loop after the click, so a caller can check the result at once.
  void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    drainLoop();
  }

  // A routed network node whose last two status replies give these counts.
  void playingNode(const std::string& firstReply, const std::string& secondReply) {
    // The responder has to exist before the host entry is written, because the entry carries its
    // port.
    responder = std::make_unique<NodeStatusResponder>();
    NetNode::setHostsOverride(
        std::vector<NetNode::Entry>{NetNode::Entry("net:den", "127.0.0.1", "Den", responder->statPort(), false)});
    SpeakerDevice node;
    // The same id ties the host entry, the speaker and the probe together; a different one here
    // would leave the speaker without the polled counts.
    node.id = "net:den";
    node.name = "Den";
    node.conn = "Wi-Fi node";
    node.status = DeviceStatus::connected;
    node.chans = {ChannelState{1, RoleSet{Role::L}}, ChannelState{2, RoleSet{Role::R}}};
    store->speakers.set({node});
    auto nodeProbe = NetNodeProbe::forNode("net:den");
    // Each reply is in place before the kick that fetches it, and the wait keeps the second reply
    // from replacing the first before it has been read.
    for (const auto& reply : {firstReply, secondReply}) {
      responder->setReply(reply);
      nodeProbe->kick();
      nodeProbe->waitForPolls();
    }
    drainLoop();
  }

  // Counts the one-pixel-high fills in the hair colour; the height is compared with a tolerance
  // because the rectangles are in floating point.
  static int hairBars(const PaintRecorder& recorder, const QColor& hair) {
    int bars = 0;
    for (const auto& r : recorder.of(PaintRecord::Kind::fill))
      if (r.colour == hair && std::abs(r.rect.height() - 1) < 0.01) ++bars;
    return bars;
  }
  // Counts the highlight bands: one-pixel-high fills that carry gradient stops, which a plain hair
  // bar does not.
  static int gradientBars(const PaintRecorder& recorder) {
    int bars = 0;
    for (const auto& r : recorder.of(PaintRecord::Kind::fill))
      if (!r.stops.isEmpty() && std::abs(r.rect.height() - 1) < 0.01) ++bars;
    return bars;
  }

  FrameClock clock;
  AppActivation activation;
  // Shared with the strip, so a test can change the answer through its own pointer.
  std::shared_ptr<FixedPermissionProbe> probe = std::make_shared<FixedPermissionProbe>();
  std::unique_ptr<NodeStatusResponder> responder;
};

TEST_F(ChainStripTest, MissingTapLeadsWithTheSetupButton) {
  discovery->tapIsPresent = false;
  auto strip = makeStrip();
  const auto& form = strip->shown();
  const auto items = form.items();
  // The problem button takes first place while the Source chip is hidden, and each listed item
  // must be visible.
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0], form.problem);
  EXPECT_EQ(form.problem->title(), QStringLiteral("System audio not connected"));
  EXPECT_EQ(form.problem->accessibleName(), QStringLiteral("System audio not connected. Set up"));
  EXPECT_TRUE(form.source->isHidden());
  for (QWidget* item : items) EXPECT_TRUE(item->isVisible());
  click(form.problem);
  EXPECT_TRUE(store->showSetup.get());
  // A missing tap opens Setup without asking for the permissions page, unlike a refused
  // microphone.
  EXPECT_FALSE(store->setupOpensAtPermissions.get());

  // The tap coming back on a discovery epoch brings the Source chip back.
  discovery->tapIsPresent = true;
  bumpDiscoveryEpoch();
  drainLoop();
  EXPECT_EQ(strip->shown().items()[0], strip->shown().source);
  // While stopped the Source chip says it is waiting; the next test reads "system audio" from it
  // once the store is live.
  EXPECT_EQ(strip->shown().source->detail(), QStringLiteral("waiting"));
}

TEST_F(ChainStripTest, RefusedMicrophoneWhileStoppedOpensSetupAtPermissions) {
  // Set before the strip is built, so its first layout already shows the refusal.
  probe->mic = PermissionProbe::MicAuthorization::denied;
  auto strip = makeStrip();
  const auto& form = strip->shown();
  ASSERT_EQ(form.items()[0], form.problem);
  EXPECT_EQ(form.problem->title(), QStringLiteral("Microphone access is off"));
  click(form.problem);
  EXPECT_TRUE(store->showSetup.get());
  EXPECT_TRUE(store->setupOpensAtPermissions.get());

  // The same refusal while live leaves the Source chip.
  store->live.set(true);
  drainLoop();
  EXPECT_EQ(strip->shown().items()[0], strip->shown().source);
  EXPECT_EQ(strip->shown().source->detail(), QStringLiteral("system audio"));
}

TEST_F(ChainStripTest, NarrowWidthShowsTheCompactStripAndWideningBringsTheFullOneBack) {
  engine->script.sourceMode = "discrete 7.1.4";
  store->live.set(true);
  drainLoop();
  auto strip = makeStrip();
  ASSERT_FALSE(strip->compactShown());
  // Taken while the full row is on show and used again below as the width at which that row must
  // return.
  const int ideal = strip->full().row->sizeHint().width();
  EXPECT_LE(ideal, 1400);

  // Just above the least width the compact row accepts: it still fits, but some chip text has to
  // be cut.
  layOut(*strip, strip->compact().row->minimumSizeHint().width() + 4);
  ASSERT_TRUE(strip->compactShown());
  const auto& compact = strip->compact();
  EXPECT_TRUE(compact.row->isVisible());
  EXPECT_FALSE(strip->full().row->isVisible());
  // The compact format chip leaves out the transport suffix, and the compact room chip has a
  // shorter sync text whose longer wording moves to the tooltip.
  EXPECT_EQ(compact.format->detail(), QString::fromStdString(store->formatDetail()));
  EXPECT_EQ(strip->full().format->detail(), QString::fromStdString(store->formatDetail() + store->transportSuffix()));
  EXPECT_EQ(compact.room->detail(), QString::fromStdString(store->syncStatusCompact()));
  EXPECT_EQ(strip->full().room->detail(), QString::fromStdString(store->syncStatusRegimeChip()));
  EXPECT_EQ(compact.room->toolTip(), QString::fromStdString(store->syncStatusRegime()));
  // Any of the three chips may give way, so the check asks only for at least one cut text.
  int elided = 0;
  for (ChainChip* chip : {compact.source, compact.engine, compact.room})
    if (!chip->detail().isEmpty() && chip->shownDetail().endsWith(kEllipsis)) ++elided;
  EXPECT_GE(elided, 1);
  EXPECT_EQ(compact.format->code(), QStringLiteral("7.1.4"));

  // Exactly the ideal width must be enough for the full row, with no text cut.
  layOut(*strip, ideal);
  EXPECT_FALSE(strip->compactShown());
  EXPECT_TRUE(strip->full().row->isVisible());
  for (ChainChip* chip : {strip->full().source, strip->full().engine, strip->full().room})
    EXPECT_EQ(chip->shownDetail(), chip->detail());
}

// A tick that changes no chip's text posts no tooltip change to any chip.
TEST_F(ChainStripTest, UnchangedTicksPostNoTooltipChanges) {
  auto strip = makeStrip();
  // QWidget::setToolTip sends this event even when the text is unchanged, so a count of zero means
  // the tooltips were not set again. Returning false lets each event go on to its chip.
  struct Counter : QObject {
    int changes = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::ToolTipChange) ++changes;
      return false;
    }
  } counter;
  // Installed after the strip is built, so tooltips set during construction are not counted. Both
  // rows are watched, hidden or not.
  for (const auto* form : {&strip->full(), &strip->compact()}) {
    for (ChainChip* chip : {form->source, form->engine, form->room}) chip->installEventFilter(&counter);
  }
  for (int tick = 0; tick < 3; ++tick) {
    bumpTick();
    drainLoop();
  }
  EXPECT_EQ(counter.changes, 0);
}

TEST_F(ChainStripTest, FormatChipTogglesTheCard) {
  auto strip = makeStrip();
  EXPECT_EQ(strip->shown().format->toolTip(),
            QString::fromUtf8("Expand \u2014 what is playing, and how it travels the chain"));
  click(strip->shown().format);
  EXPECT_TRUE(store->showFormatHero.get());
  click(strip->shown().format);
  EXPECT_FALSE(store->showFormatHero.get());
}

TEST_F(ChainStripTest, StoppedDrawsThreeHairBarsWithoutHighlightEvenWithFaultyTelemetry) {
  // 5000 concealed and none healed is a bad link when live, yet while stopped the link must read
  // clean.
  playingNode("healed=0 concealed=0", "healed=0 concealed=5000");
  auto strip = makeStrip();
  const auto& form = strip->shown();
  EXPECT_EQ(form.nodeLink->health(), AppStore::LinkHealth::clean);
  EXPECT_FALSE(clock.running());
  auto recorder = PaintRecorder::record(*strip);
  EXPECT_EQ(hairBars(*recorder, context().colour(D::hair)), 3);
  EXPECT_EQ(gradientBars(*recorder), 0);
  EXPECT_EQ(form.room->detail(), QStringLiteral("stopped"));
  EXPECT_EQ(form.room->toolTip(), QStringLiteral("stopped"));

  // Live, the same telemetry wounds the node link: a dashed line and no highlight there.
  store->live.set(true);
  drainLoop();
  EXPECT_EQ(strip->shown().nodeLink->health(), AppStore::LinkHealth::wounded);
  EXPECT_FALSE(strip->shown().nodeLink->highlighted());
  auto live = PaintRecorder::record(*strip->shown().nodeLink);
  bool dashed = false;
  // Only a stroke with both the 4-on, 4-off dashes and the alert colour at 0.6 counts as the
  // wounded line.
  for (const auto& r : live->of(PaintRecord::Kind::stroke))
    if (r.dashes == QVector<qreal>({4, 4}) && r.colour == context().colour(D::alert, 0.6)) dashed = true;
  EXPECT_TRUE(dashed);
}

TEST_F(ChainStripTest, HealingNodeLinkHighlightsUntilTheArrayStops) {
  // 40 concealed with 40 healed reads as healing, where 5000 concealed with none healed read as
  // wounded.
  playingNode("healed=0 concealed=0", "healed=40 concealed=40");
  store->live.set(true);
  drainLoop();
  auto strip = makeStrip();
  const auto& form = strip->shown();
  EXPECT_EQ(form.nodeLink->health(), AppStore::LinkHealth::healing);
  EXPECT_TRUE(form.nodeLink->highlighted());
  EXPECT_TRUE(clock.running());

  auto recorder = PaintRecorder::record(*form.nodeLink);
  // Requiring one band here keeps the loop below from passing without having checked anything.
  ASSERT_EQ(gradientBars(*recorder), 1);
  const double w = form.nodeLink->width();
  for (const auto& r : recorder->of(PaintRecord::Kind::fill)) {
    if (r.stops.isEmpty()) continue;
    // The band 0.45 × w wide at the pinned frame time's offset (a healing link's 1.1 s period).
    EXPECT_NEAR(r.rect.left(), ChainStripRules::highlightOffset(w, clock.frameTime(), AppStore::LinkHealth::healing),
                0.01);
    EXPECT_NEAR(r.rect.width(), 0.45 * w, 0.01);
  }

  store->live.set(false);
  drainLoop();
  EXPECT_FALSE(strip->shown().nodeLink->highlighted());
  EXPECT_FALSE(clock.running());
}

TEST_F(ChainStripTest, ReduceMotionStopsTheFrames) {
  store->live.set(true);
  drainLoop();
  auto strip = makeStrip();
  EXPECT_TRUE(clock.running());
  // The loop is not drained between the switch and the check, so the clock must stop and start
  // again within the call itself.
  look.motion.setForced(true);
  EXPECT_FALSE(clock.running());
  look.motion.setForced(false);
  EXPECT_TRUE(clock.running());
}

TEST_F(ChainStripTest, ActivationAdvancesSetupTick) {
  auto strip = makeStrip();
  // Read after the strip is built, so only the activation can account for the one step.
  const int before = store->setupTick.get();
  activation.becomeActive();
  EXPECT_EQ(store->setupTick.get(), before + 1);
}
