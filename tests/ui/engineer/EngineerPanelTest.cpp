/*
 * Builds an EngineerPanel on the fixture's store and checks its widgets after each change. A test
 * changes the store, or static state such as the tier book, then runs drainLoop so that the panel
 * catches up, and after that reads cards, texts, colours or positions. Changes made outside the
 * store are followed by bumpTick or a new live value first. SnapshotMode is set before the panel
 * it concerns is built. Layout tests also show the panel and process events, because positions and
 * heights mean nothing earlier.
 */
#include "ui/engineer/EngineerPanel.hpp"

#include <gtest/gtest.h>

#include <QLayout>
#include <QScrollArea>
#include <QTextDocument>
#include <QTest>
#include <filesystem>

#include "model/SnapshotMode.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/TierBook.hpp"
#include "support/TempDir.hpp"
#include "support/nodes/QuietPort.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/engineer/CapsuleButtons.hpp"
#include "ui/engineer/EventsSection.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/engineer/LinkBudgetControl.hpp"
#include "ui/engineer/SceneSenderRows.hpp"
#include "ui/engineer/SpeakerFactCard.hpp"
#include "ui/kit/WrappingText.hpp"

class EngineerPanelTest : public UiFixture {
 protected:
  // The tier book is static, so it is emptied before each test as well as after: a tier sent in an
  // earlier test would replace the planned one in the chain facts.
  void SetUp() override {
    UiFixture::SetUp();
    NetNode::clearSentTiers();
    context();
  }
  // A failed ASSERT leaves the test body early but still reaches TearDown, so the snapshot flag is
  // reset here and not left to the test that sets it.
  void TearDown() override {
    NetNode::clearSentTiers();
    SnapshotMode::enabled = false;
    UiFixture::TearDown();
  }
  // Gives the headings in the order they are painted. Texts must match a heading exactly, and a
  // heading painted twice comes back twice, so comparing the whole vector checks order, absence
  // and duplicates together.
  std::vector<QString> headings(EngineerPanel& panel) {
    std::vector<QString> out;
    auto rec = PaintRecorder::record(panel, QSize(420, 3000));
    for (const auto& t : rec->texts())
      for (const char* h : {"SIGNAL PATH", "FOLDS", "DYNAMICS", "LATENCY BUDGET", "SPEAKERS", "EVENTS", "SETUP EXTRAS"})
        if (t == QLatin1String(h)) out.push_back(t);
    return out;
  }
};

TEST_F(EngineerPanelTest, EveryHeadingShowsAndTheCardsFollowRoutingAndKeepTheirExpansion) {
  EngineerPanel panel(context());
  ASSERT_NE(panel.scroller(), nullptr);
  EXPECT_EQ(headings(panel), (std::vector<QString>{"SIGNAL PATH", "FOLDS", "DYNAMICS", "LATENCY BUDGET", "SPEAKERS",
                                                   "EVENTS", "SETUP EXTRAS"}));
  EXPECT_TRUE(panel.cards().empty());
  EXPECT_EQ(panel.exportButton()->toolTip(), QStringLiteral("Measurements, capabilities and curves as JSON in Downloads"));

  // Four speakers but three cards: "quiet" has no role.
  store->speakers.set({makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("quiet"), makeSpeaker("b", {RoleSet{Role::R}}),
                       makeSpeaker("c", {RoleSet{Role::C}})});
  drainLoop();
  ASSERT_EQ(panel.cards().size(), 3u);
  EXPECT_EQ(panel.card("quiet"), nullptr);
  SpeakerFactCard* b = panel.card("b");

  // A tap on one card expands it alone; a second collapses it.
  QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(panel.card("b")->expanded());
  EXPECT_FALSE(panel.card("a")->expanded());
  EXPECT_FALSE(panel.card("c")->expanded());
  // The expansion is held as a set of ids, apart from the cards, and this is what lets it outlive
  // a card further down.
  EXPECT_EQ(panel.expandedUIDs(), (std::set<std::string>{"b"}));
  QTest::mouseClick(panel.card("b"), Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_FALSE(panel.card("b")->expanded());
  // The two clicks left b collapsed, so this expands it again. That is the state the role change
  // below has to preserve.
  panel.toggle("b");
  EXPECT_EQ(panel.card("b"), b);  // the same card, kept across toggles

  // b loses its last role: its card goes; its roles come back: expanded again, in list order.
  store->speakers.set({makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("b"), makeSpeaker("c", {RoleSet{Role::C}})});
  drainLoop();
  // The pointer b is not used from here on, since its card has left the panel. Later checks look
  // the card up by id.
  EXPECT_EQ(panel.card("b"), nullptr);
  EXPECT_EQ(panel.cards().size(), 2u);
  store->speakers.set({makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("b", {RoleSet{Role::R}}),
                       makeSpeaker("c", {RoleSet{Role::C}})});
  drainLoop();
  ASSERT_NE(panel.card("b"), nullptr);
  EXPECT_TRUE(panel.card("b")->expanded());
  // Index 1 is the place between a and c, so a returning card is put back in list order, not
  // appended.
  EXPECT_EQ(panel.cards()[1], panel.card("b"));
}

TEST_F(EngineerPanelTest, SetupExtrasStandUnderTheirHeadingAboveTheExportButton) {
  QWidget* extras = nullptr;
  // The factory runs inside the panel's constructor, so extras is already set on the next line.
  // The panel gives the widget its parent.
  EngineerPanel panel(context(), [&] { return extras = new QWidget; });
  ASSERT_NE(extras, nullptr);
  EXPECT_EQ(extras->parentWidget(), panel.setupExtras());
  panel.resize(420, 3000);
  panel.show();
  QCoreApplication::processEvents();
  EXPECT_LT(panel.eventLog()->y(), panel.setupExtras()->y());
  EXPECT_LT(panel.setupExtras()->y(), panel.exportButton()->y());
}

TEST_F(EngineerPanelTest, SnapshotModeHasNoScrollerAndStandsFromTheTop) {
  // Set before the panel is built, because the absence of a scroller is checked straight after
  // construction.
  SnapshotMode::enabled = true;
  EngineerPanel panel(context());
  EXPECT_EQ(panel.scroller(), nullptr);
  EXPECT_EQ(panel.findChild<QScrollArea*>(), nullptr);
  panel.resize(420, 3000);
  panel.show();
  QCoreApplication::processEvents();
  EXPECT_EQ(panel.column()->y(), 0);
  EXPECT_LT(panel.column()->height(), 3000);
  // The column takes just the height its layout needs at 420 points and leaves the rest of the
  // 3000 empty below, instead of stretching its sections.
  EXPECT_EQ(panel.column()->height(), panel.column()->layout()->totalHeightForWidth(420));

  // Normally the column scrolls at its full height in a short panel.
  SnapshotMode::enabled = false;
  EngineerPanel scrolling(context());
  scrolling.resize(420, 400);
  scrolling.show();
  QCoreApplication::processEvents();
  ASSERT_NE(scrolling.scroller(), nullptr);
  // The width is read from the column itself, since the scroller may leave it narrower than the
  // panel's 420 points. The height may exceed what the layout needs but not fall short.
  EXPECT_GE(scrolling.column()->height(), scrolling.column()->layout()->totalHeightForWidth(scrolling.column()->width()));
}

TEST_F(EngineerPanelTest, ExportWritesIntoDownloadsPlayingOrNot) {
  TempDir dir;
  // Points the export at the temporary folder, so that the files counted below are the test's own.
  setenv("QUILLARY_DOWNLOADS_DIR", dir.path().c_str(), 1);
  EngineerPanel panel(context());
  for (bool live : {false, true}) {
    store->live.set(live);
    drainLoop();
    // Entries are counted before and after each click, so the second round expects one more file
    // on top of the first round's, and an overwritten file would fail.
    const std::size_t before = std::distance(std::filesystem::directory_iterator(dir.path()), {});
    QTest::mouseClick(panel.exportButton(), Qt::LeftButton);
    drainLoop();
    EXPECT_EQ(store->lastNotice.get(), "Diagnostics exported to Downloads.") << live;
    EXPECT_EQ(std::size_t(std::distance(std::filesystem::directory_iterator(dir.path()), {})), before + 1) << live;
    qtLoop.advance(1.5);  // the next export gets a new stamp
  }
  // The environment outlives the test. The checks above are EXPECTs, which do not return on
  // failure, so a failed one still gets here.
  unsetenv("QUILLARY_DOWNLOADS_DIR");
}

TEST_F(EngineerPanelTest, SenderTintFollowsTheAlertAloneAndTheChainFactsNameEveryLink) {
  QuietPort quiet;  // Den never answers, whatever else runs on this machine
  NetNode::setHostsOverride(std::vector<NetNode::Entry>{{"net:den", "127.0.0.1", "Den", quiet.port()}});
  SpeakerDevice den = netNode("net:den", RoleSet{Role::L});
  // The name looks like markup on purpose: it must reach the tooltip unchanged without turning the
  // tooltip into rich text.
  den.name = "Den <b>";
  SpeakerDevice desk = makeSpeaker("desk", {RoleSet{Role::R}});
  desk.conn = "USB";
  store->speakers.set({den, desk});
  drainLoop();
  EngineerPanel panel(context());
  const QColor idle = panel.senderRow()->timingText()->colour();
  EXPECT_EQ(idle, context().colour(D::ink2, 0.8));
  // Nothing sent yet: the planner's tier.
  const auto planned = store->linkPlannedTiers();
  // Must stop the test when the entry is missing, because at() below would throw.
  ASSERT_TRUE(planned.contains("net:den"));
  const NetNode::Tier tier = planned.at("net:den");
  EXPECT_EQ(panel.chainFactsLine()->text(),
            QString::fromUtf8("48 kHz Float32 engine \u00b7 node ") + (tier.wide ? "24" : "16") +
                QString::fromUtf8("-bit PCM \u00b7 wired PCM \u00b7 no lossy codec \u00b7 speaker DSP downstream"));
  // The names are shown as typed, one speaker a line (Qt reads this tooltip as plain text).
  const QString help = panel.chainFactsLine()->toolTip();
  EXPECT_FALSE(Qt::mightBeRichText(help));
  EXPECT_TRUE(help.contains(QStringLiteral("Den <b>: ") + QString::fromStdString(tier.label()) + QStringLiteral("\ndesk: USB PCM")));
  // The sender's tier, read from the tier book.
  NetNode::setSentTier("net:den", NetNode::Tier{2, !tier.wide, false});
  bumpTick();
  drainLoop();
  EXPECT_TRUE(panel.chainFactsLine()->text().contains(tier.wide ? QStringLiteral("node 16-bit PCM") : QStringLiteral("node 24-bit PCM")));

  NetNodeSender::Stats refused;
  refused.rt = NetNodeSender::RTState::refused(1);
  NetNodeSender::forNode("net:den")->setStatsForTesting(refused);
  // A copy of the card pointers. Comparing it later shows that a change of tint neither replaces
  // nor reorders cards.
  const auto cards = panel.cards();
  store->live.set(true);
  drainLoop();
  EXPECT_EQ(panel.senderRow()->timingText()->colour(), context().colour(D::alert, 0.9));
  EXPECT_EQ(panel.cards(), cards);
  // Clears the refusal while the store stays live, so the return to the idle colour shows that
  // playing alone does not tint the row.
  NetNodeSender::forNode("net:den")->setStatsForTesting(NetNodeSender::Stats{});
  bumpTick();
  drainLoop();
  EXPECT_EQ(panel.senderRow()->timingText()->colour(), idle);
  EXPECT_EQ(panel.cards(), cards);
}

TEST_F(EngineerPanelTest, LinkBudgetStoredDrivesTheControl) {
  EngineerPanel panel(context());
  EXPECT_EQ(panel.linkBudgetStored(), 0);
  // Setting the value saves it under the settings key and brings out the default button. The step
  // then starts from the stored 45 and gives 50, which is read back through the same getter.
  panel.setLinkBudgetStored(45);
  EXPECT_EQ(settings->doubleForKey("link.budget.mbps"), 45);
  EXPECT_FALSE(panel.budgetControl()->defaultButton()->isHidden());
  panel.budgetControl()->stepUp();
  EXPECT_EQ(panel.linkBudgetStored(), 50);
}

TEST_F(EngineerPanelTest, ACardSpringsToItsNewHeightThenTakesItsOwnAgain) {
  store->speakers.set({makeSpeaker("a", {RoleSet{Role::L}})});
  drainLoop();
  EngineerPanel panel(context());
  panel.resize(420, 900);
  panel.show();
  QCoreApplication::processEvents();
  SpeakerFactCard* a = panel.card("a");
  ASSERT_NE(a, nullptr);
  // Read after the events have been processed, when the layout has given the card its real height.
  const int collapsed = a->height();
  // Animations must run over time here, or the held height checked after the toggle could not be
  // seen. Instant mode is put back before the final checks.
  KitAnimation::setInstant(false);
  panel.toggle("a");
  EXPECT_EQ(a->maximumHeight(), collapsed);  // held at its old height as the spring starts
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // QWIDGETSIZE_MAX is Qt's value for no height limit, so reaching it means the spring has let go
  // of the card. The five-second deadline keeps a stuck spring from hanging the run; the check
  // after the loop then fails.
  while (a->maximumHeight() != QWIDGETSIZE_MAX && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(10);
  }
  KitAnimation::setInstant(true);
  EXPECT_EQ(a->maximumHeight(), QWIDGETSIZE_MAX);
  EXPECT_EQ(a->minimumHeight(), 0);
  EXPECT_TRUE(a->expanded());
}
