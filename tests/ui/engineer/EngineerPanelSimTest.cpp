// The Engineer panel's signal-path rail over the real engine on the simulated audio system: the
// built-in speaker is routed left and right, a tone is fed into the tap, and Qt's loop runs in
// real time.
#include <gtest/gtest.h>

#include "support/ui/SimArray.hpp"
#include "ui/engineer/EngineerPanel.hpp"
#include "ui/engineer/SignalPathRail.hpp"

TEST(EngineerPanelSim, RailLightsAndBarsGrowWhileTheArrayPlays) {
  SimArray array;
  ASSERT_TRUE(array.tapFed);
  ASSERT_TRUE(array.routeBuiltIn());
  AppStore& store = *array.store;
  EngineerPanel panel(array.context);
  panel.resize(420, 900);
  SignalPathRail& rail = *panel.rail();
  const QColor hair = array.context.colour(D::hair);
  EXPECT_EQ(rail.connectorColour(), hair);

  ASSERT_TRUE(array.setLive(true)) << store.statusLabel();
  const QString rate = QString::fromUtf8("48 kHz \u00b7 ") + QString::fromStdString(store.engine->engineLatency());
  EXPECT_TRUE(runQtUntil([&] { return rail.rateLine()->text() == rate; }, 10)) << rail.rateLine()->text().toStdString();
  EXPECT_EQ(rail.connectorColour(), array.context.colour(D::live, 0.25));
  // The tone in the tap moves the collapsed bars past their 4-point minimum.
  EXPECT_TRUE(runQtUntil(
      [&] {
        const auto w = rail.laneBars()->barWidths();
        return !rail.laneBars()->isHidden() && std::max({w[0], w[1], w[2]}) > 4;
      },
      10));

  ASSERT_TRUE(array.setLive(false));
  runQtUntil([] { return false; }, 0.05);
  EXPECT_EQ(rail.connectorColour(), hair);
}
