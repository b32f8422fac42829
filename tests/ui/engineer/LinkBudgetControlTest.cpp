/*
 * Drives the link budget control with real mouse and key events and checks what it stores,
 * displays and exposes to assistive technology. The budget goes from a button or key into the
 * settings and back into the text, while usage comes from the sent tiers that NetNode holds
 * statically. Because that state outlives a single control, the fixture resets it around each
 * test. After a direct write to the settings a test calls refresh(); changes to the tiers while
 * live are picked up by bumping the tick and draining the loop.
 */
#include "ui/engineer/LinkBudgetControl.hpp"

#include <gtest/gtest.h>

#include <QAccessible>
#include <QTest>

#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/engineer/CapsuleButtons.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/WrappingText.hpp"

class LinkBudgetControlTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    // Tiers left by another test in the same process would add to the stream count and rate in the
    // status line, so they go before the control is built.
    NetNode::clearSentTiers();
    context();
  }
  void TearDown() override {
    NetNode::clearSentTiers();
    NetNode::setLinkBudgetOverride(std::nullopt);
    UiFixture::TearDown();
  }
  // The raw saved number, which reads 0 while the budget is unset even though the control shows
  // 30.
  double stored() const { return settings->doubleForKey(NetNode::kLinkBudgetKey); }
  void clickArrow(LinkBudgetControl& c, bool up) {
    BudgetStepper* s = c.stepper();
    QTest::mouseClick(s, Qt::LeftButton, {}, (up ? s->upRect() : s->downRect()).center().toPoint());
  }
  QString status(LinkBudgetControl& c) { return c.statusText()->text(); }
};

TEST_F(LinkBudgetControlTest, UnsetStoredAndDefaultButton) {
  LinkBudgetControl control(context(), LinkBudgetControl::storedSetting());
  EXPECT_EQ(control.valueText()->text(), QStringLiteral("30.0 Mbps"));
  EXPECT_TRUE(status(control).endsWith(QString::fromUtf8(" \u00b7 default, not measured")));
  EXPECT_TRUE(control.defaultButton()->isHidden());
  EXPECT_EQ(control.stepper()->accessibleName(), QStringLiteral("Wi-Fi uplink budget"));
  auto* a11y = QAccessible::queryAccessibleInterface(control.stepper());
  ASSERT_NE(a11y, nullptr);
  EXPECT_EQ(a11y->text(QAccessible::Value), QStringLiteral("30.0 megabits per second"));

  // A stored 30 equals the default in value but counts as a choice, so the "default" suffix goes
  // and the button to return appears.
  settings->setDouble(NetNode::kLinkBudgetKey, 30);
  control.refresh();
  EXPECT_EQ(control.valueText()->text(), QStringLiteral("30.0 Mbps"));
  EXPECT_FALSE(status(control).contains(QStringLiteral("default, not measured")));
  EXPECT_FALSE(control.defaultButton()->isHidden());
  EXPECT_EQ(control.defaultButton()->toolTip(), QStringLiteral("Return to the 30 Mbps default"));
  QTest::mouseClick(control.defaultButton(), Qt::LeftButton);
  // Returning to the default leaves the setting reading 0 and not 30, which is what brings the
  // suffix back and hides the button.
  EXPECT_EQ(stored(), 0);
  EXPECT_TRUE(control.defaultButton()->isHidden());
  EXPECT_TRUE(status(control).endsWith(QString::fromUtf8(" \u00b7 default, not measured")));
}

TEST_F(LinkBudgetControlTest, ArrowsAndKeysStepOnTheFiveGrid) {
  LinkBudgetControl control(context(), LinkBudgetControl::storedSetting());
  struct Case {
    double start;  // 0: unset
    bool up;
    bool key;
    double stored;
  };
  // An unset budget steps from 30, giving 35 or 25, and 10 and 400 are the ends where a further
  // step changes nothing. From 37 the results are 40 and 30, not 40 and 35: the value is brought
  // to the grid at 35 first and then moved by a full 5.
  for (const Case& c : {Case{0, true, false, 35}, Case{0, false, true, 25}, Case{10, false, false, 10},
                        Case{400, true, true, 400}, Case{37, true, false, 40}, Case{37, false, true, 30}}) {
    settings->setDouble(NetNode::kLinkBudgetKey, c.start);
    control.refresh();
    if (c.key) {
      QTest::keyClick(control.stepper(), c.up ? Qt::Key_Up : Qt::Key_Down);
    } else {
      clickArrow(control, c.up);
    }
    EXPECT_EQ(stored(), c.stored) << c.start << (c.up ? " up" : " down");
    EXPECT_EQ(control.valueText()->text(), QString::asprintf("%.1f Mbps", c.stored));
  }
  settings->setDouble(NetNode::kLinkBudgetKey, 37);
  control.refresh();
  EXPECT_EQ(control.valueText()->text(), QStringLiteral("37.0 Mbps"));  // shown off the grid until stepped
}

TEST_F(LinkBudgetControlTest, StatusLineCountsStreamsAndTurnsAlertOnlyAboveTheBudget) {
  // The override replaces the budget in force but not the setting, so the line reads 15.0 and
  // still says "default, not measured".
  NetNode::setLinkBudgetOverride(15);
  LinkBudgetControl control(context(), LinkBudgetControl::storedSetting());
  // Stopped: the planned rate (nothing planned here), whatever is being sent.
  NetNode::setSentTier("net:a", NetNode::Tier{6, true, true});
  control.refresh();
  EXPECT_EQ(status(control), QString::fromUtf8("0.0 of 15.0 Mbps in use \u00b7 1 node stream \u00b7 default, not measured"));
  EXPECT_EQ(control.statusText()->colour(), context().colour(D::ink2, 0.8));

  store->live.set(true);
  drainLoop();
  // The expected figure comes from the same mbps() the tier offers, so the test does not fix a
  // rate. The assertion after it makes sure the tier really exceeds 15, without which the alert
  // colour would prove nothing.
  const double sent = NetNode::Tier{6, true, true}.mbps();
  ASSERT_GT(sent, 15);
  EXPECT_TRUE(status(control).startsWith(QString::asprintf("%.1f of 15.0 Mbps in use", sent)));
  EXPECT_EQ(control.statusText()->colour(), context().colour(D::alert, 0.9));

  // A withheld stream still counts, but sends nothing.
  NetNode::setWithheld("net:a", true);
  // Two streams are now counted, but only the lighter one adds to the rate, which takes the line
  // back under 15 and out of the alert colour.
  NetNode::setSentTier("net:b", NetNode::Tier{2, false, false});
  bumpTick();
  drainLoop();
  const double light = NetNode::Tier{2, false, false}.mbps();
  EXPECT_TRUE(status(control).startsWith(QString::asprintf("%.1f of 15.0 Mbps in use \u00b7 2 node streams", light)));
  EXPECT_EQ(control.statusText()->colour(), context().colour(D::ink2, 0.8));

  // In use equal to the budget is not over.
  NetNode::setLinkBudgetOverride(light);
  bumpTick();
  drainLoop();
  EXPECT_EQ(control.statusText()->colour(), context().colour(D::ink2, 0.8));
  NetNode::clearSentTiers();
  bumpTick();
  drainLoop();
  EXPECT_TRUE(status(control).contains(QStringLiteral("0 node streams")));
}
