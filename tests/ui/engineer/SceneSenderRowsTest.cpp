/*
 * Tests two status rows that get their data in different ways. The scene row is a plain function
 * of the facts and snapshot passed to show(), so it needs no engine or tick. The sender row
 * follows the store, which in turn reads per-node sender statistics, so changes there need a
 * bumped tick and a drained loop before the row is read.
 */
#include "ui/engineer/SceneSenderRows.hpp"

#include <gtest/gtest.h>

#include "nodes/send/Sender.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/WrappingText.hpp"

class SceneRowTest : public UiFixture {};

TEST_F(SceneRowTest, SummaryAndStripFromTheFactsHandedIn) {
  SceneRow row(valueContext());
  // Every band has energy but a coherence of 0.2, below the 0.5 needed to count for the angle,
  // except band 3, which is silent. That gives the strip its three tildes, one underscore and 34
  // tildes, 38 marks in all.
  SceneSnapshot none;
  none.energy.fill(1);
  none.ic.fill(0.2f);
  none.energy[3] = 0;
  struct Case {
    SceneSenderTexts::SceneFacts facts;
    std::optional<SceneSnapshot> snapshot;
    QString summary;
    QString strip;
  };
  // The first two rows pass the same usable snapshot as the last and still expect an empty strip,
  // so the engine and live facts take precedence over the data. The row reused across the cases
  // must also drop what the previous one showed.
  const Case cases[] = {
      {{true, false, "stereo"}, none, "no scene bus on this engine", ""},
      {{false, false, "stereo"}, none, "starts with the array", ""},
      {{false, true, "discrete 7.1.4"}, std::nullopt, QString::fromUtf8("discrete input \u00b7 not analysed"), ""},
      {{false, true, "stereo"}, none, QString::fromUtf8("\u03b8 \u2014 (no band with IC > 0.5) \u00b7 IC 0.00"),
       QString(3, '~') + "_" + QString(34, '~')},
  };
  for (const Case& c : cases) {
    row.show(c.facts, c.snapshot);
    EXPECT_EQ(row.summaryText()->text(), c.summary);
    EXPECT_EQ(row.stripText()->text(), c.strip);
  }
}

class SenderRowTest : public UiFixture {};

TEST_F(SenderRowTest, IdleLineAlwaysShowsAndTheTintFollowsTheAlert) {
  context();
  SenderRow row(context());
  EXPECT_EQ(row.timingText()->text(), QStringLiteral("sender idle"));
  EXPECT_FALSE(row.timingText()->isHidden());
  EXPECT_EQ(row.timingText()->colour(), context().colour(D::ink2, 0.8));
  EXPECT_EQ(row.hubText()->colour(), context().colour(D::ink2, 0.8));
  // Compared with the store's own text, so the wording may change there without breaking this
  // test.
  EXPECT_EQ(row.hubText()->text(), QString::fromStdString(store->senderHubText()));
  EXPECT_TRUE(row.hubText()->toolTip().contains(QStringLiteral("(\"sender.multiplex\", default on)")));
  EXPECT_TRUE(row.timingText()->toolTip().startsWith(QStringLiteral("Each Wi-Fi node has a sender thread")));

  // A playing node whose sender was refused real-time scheduling raises the alert; the hub line
  // keeps its tint.
  store->speakers.set({netNode("net:sender-row", RoleSet{Role::L})});
  NetNodeSender::Stats refused;
  refused.rt = NetNodeSender::RTState::refused(1);
  NetNodeSender::forNode("net:sender-row")->setStatsForTesting(refused);
  store->live.set(true);
  drainLoop();
  // Checked on the store first, so a failure tells whether the alert was not raised or the row did
  // not show it.
  EXPECT_TRUE(store->senderTimingAlert());
  EXPECT_EQ(row.timingText()->colour(), context().colour(D::alert, 0.9));
  EXPECT_EQ(row.hubText()->colour(), context().colour(D::ink2, 0.8));
  // Default statistics withdraw the refusal while the node goes on playing, so the tint must
  // return without a stop. They also leave no refusal behind on a sender that is looked up by its
  // id.
  NetNodeSender::forNode("net:sender-row")->setStatsForTesting(NetNodeSender::Stats{});
  bumpTick();
  drainLoop();
  EXPECT_EQ(row.timingText()->colour(), context().colour(D::ink2, 0.8));
}
