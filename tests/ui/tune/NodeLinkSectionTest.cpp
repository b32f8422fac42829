// The node link, forget and zone sections over a store, a node list and a stand-in node.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

#include "appservices/AlertPresenter.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "support/nodes/NodeStatusResponder.hpp"
#include "support/nodes/QuietPort.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/tune/NodeLinkSection.hpp"
#include "ui/kit/QtAlertPresenter.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/WrappingText.hpp"

namespace {

// Records each alert and answers with a set button.
class FakePresenter final : public AlertPresenter {
 public:
  // Answers at once, with no box and no nested event loop, so a click on a forget chip has run its
  // whole course when it returns.
  int present(const Alert& alert) override {
    shown.push_back(alert);
    return answer;
  }
  void activateApplication() override {}
  std::vector<Alert> shown;
  // Index of the button to report, in the order the alert lists them. The default is no choice, so
  // a test that sets nothing confirms nothing.
  int answer = AlertPresenter::kNoChoice;
};

}  // namespace

// Fixture for the node sections. State lives in three places: the stored NetNode list, which tests
// read back to see what a click wrote; the store's speakers; and the shared AlertPresenter, which
// is replaced for each test.
class NodeLinkSectionTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    AlertPresenter::setShared(presenter);
  }
  void TearDown() override {
    // Cleared before the base tears down, so this test's presenter does not stay shared into the
    // next one.
    AlertPresenter::setShared(nullptr);
    UiFixture::TearDown();
  }
  // Writes entries into the stored node list (the list the store edits).
  void list(const std::vector<NetNode::Entry>& entries) {
    // An entry with a known uid replaces the stored one; tests call list() again to move a value
    // to another starting point.
    for (const auto& e : entries) NetNode::upsert(e, true, true);
  }
  // The Den node: by default at a port this test holds and never answers.
  NetNode::Entry den(std::optional<uint16_t> port = std::nullopt) {
    return NetNode::Entry("net:den", "127.0.0.1", "Den node", port.value_or(quiet.port()));
  }
  // The assertion leaves only this helper, so after a null widget the test records the failure and
  // carries on.
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(w->width() / 2, w->height() / 2));
    drainLoop();
  }
  template <class View>
  std::unique_ptr<View> show(const std::string& uid) {
    context();
    auto view = std::make_unique<View>(context(), uid);
    view->resize(320, 420);
    view->show();
    drainLoop();
    return view;
  }
  std::shared_ptr<FakePresenter> presenter = std::make_shared<FakePresenter>();
  QuietPort quiet;
};

class ZoneSectionTest : public NodeLinkSectionTest {};

TEST_F(NodeLinkSectionTest, QuietNodeShowsOnlyTheBaseRows) {
  list({den()});
  auto section = show<NodeLinkSection>("net:den");
  // Compared as a whole list, so an extra telemetry row would fail as well as a missing or
  // misplaced one.
  std::vector<QString> expected{"Playout", "Buffer", "Transport", "Servo skips (frames)", "Link"};
  EXPECT_EQ(section->visibleRowLabels(), expected);
  EXPECT_EQ(section->row("Playout")->valueText(), "fill-steered");
  EXPECT_EQ(section->row("Buffer")->valueText(), "0 ms");
  EXPECT_EQ(section->row("Transport")->valueText(), "16-bit PCM");
  EXPECT_FALSE(section->jitterDown()->isHidden());
  EXPECT_FALSE(section->jitterSentence()->text().isEmpty());
  EXPECT_FALSE(section->forgetRow()->forgetChip()->isHidden());
}

TEST_F(NodeLinkSectionTest, TelemetryFromTheNodeIsShownOnTheNextTick) {
  NodeStatusResponder responder;
  list({den(responder.statPort())});
  // The reply has to be set before the probe is kicked. derr_us=-350 shows up below as ±350 µs,
  // the sign dropped, and fill_ms=25 as 25 ms.
  responder.setReply("mode=2 derr_us=-350 fill_ms=25 ch=2 fmt=s16");
  auto section = show<NodeLinkSection>("net:den");
  auto probe = NetNodeProbe::forNode("net:den");
  // The order carries the data: kick() starts a poll, waitForPolls() holds the test until it has
  // finished, and the tick makes the section read the result.
  probe->kick();
  probe->waitForPolls();
  bumpTick();
  drainLoop();
  EXPECT_EQ(section->row("Playout")->valueText(), QString::fromUtf8("deadline-locked \u00b7 \u00b1350 \u00b5s"));
  EXPECT_EQ(section->row("Buffer")->valueText(), "25 ms");
}

TEST_F(NodeLinkSectionTest, JitterChipsStayWithinTheirBounds) {
  auto entry = den();
  // 10 lies just above the floor of 0, as 390 further down lies just below the ceiling of 400. The
  // checks pin the ends and not the step: a step larger than 10 would also have to stop there.
  entry.jitterMs = 10;
  list({entry});
  auto section = show<NodeLinkSection>("net:den");
  EXPECT_EQ(section->marginText()->text(), "+10 ms");
  EXPECT_FALSE(section->jitterAuto()->isOn());
  click(section->jitterDown());
  EXPECT_EQ(NetNode::entry("net:den")->jitterMs, 0);

  entry.jitterMs = 390;
  list({entry});
  // The list was changed behind the section's back, so it has to read the entry again before the
  // click works from 390.
  section->refresh();
  click(section->jitterUp());
  EXPECT_EQ(NetNode::entry("net:den")->jitterMs, 400);

  click(section->jitterAuto());
  // Auto is stored as no value, which differs from a margin of 0. Pressing it again while lit must
  // leave the list as it was.
  EXPECT_EQ(NetNode::entry("net:den")->jitterMs, std::nullopt);
  EXPECT_TRUE(section->jitterAuto()->isOn());
  const auto before = NetNode::configuredNodes();
  click(section->jitterAuto());
  EXPECT_EQ(NetNode::configuredNodes(), before);
}

TEST_F(NodeLinkSectionTest, ForgetAsksFirstAndUsesTheEntryName) {
  list({den()});
  auto section = show<NodeLinkSection>("net:den");
  auto* chip = section->forgetRow()->forgetChip();
  EXPECT_EQ(chip->toolTip(), QString::fromUtf8("Remove Den node from this computer\u2019s list and drop its key; "
                                               "pair it again to bring it back"));
  presenter->answer = 1;  // Cancel
  click(chip);
  ASSERT_EQ(presenter->shown.size(), 1u);
  EXPECT_EQ(presenter->shown[0].message, "Forget Den node?");
  EXPECT_EQ(presenter->shown[0].buttons, (std::vector<AlertButton>{{"Forget this speaker", AlertButton::Role::destructive},
                                                                   {"Cancel", AlertButton::Role::cancel}}));
  EXPECT_FALSE(section->forgetRow()->confirming());
  EXPECT_TRUE(NetNode::entry("net:den"));

  // Index 0 is the destructive button in the list checked above. The same chip is clicked again,
  // so a cancelled alert must leave the widget alive.
  presenter->answer = 0;
  click(chip);
  EXPECT_FALSE(NetNode::entry("net:den"));
  EXPECT_FALSE(section->forgetRow()->confirming());
}

// Through the window's own message box: Return on the forget alert answers Cancel and the node
// stays; only a click on the destructive button forgets it.
TEST_F(NodeLinkSectionTest, ReturnOnTheForgetAlertKeepsTheNode) {
  AlertPresenter::setShared(std::make_shared<QtAlertPresenter>());
  list({den()});
  auto section = show<NodeLinkSection>("net:den");
  QString shownDefault;
  // Call this before the click: the message box runs its own event loop inside the click, and only
  // a timer queued earlier gets in to answer it. The answer is captured by value because the timer
  // fires after this lambda has returned.
  const auto answerWith = [&](std::function<void(QMessageBox&)> answer) {
    QTimer::singleShot(0, [&shownDefault, answer] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      shownDefault = box->defaultButton() ? box->defaultButton()->text() : QString();
      answer(*box);
    });
  };

  answerWith([](QMessageBox& box) { QTest::keyClick(box.focusWidget() ? box.focusWidget() : &box, Qt::Key_Return); });
  click(section->forgetRow()->forgetChip());
  EXPECT_EQ(shownDefault, "Cancel");
  EXPECT_TRUE(NetNode::entry("net:den"));
  EXPECT_FALSE(section->forgetRow()->confirming());

  answerWith([](QMessageBox& box) {
    for (QAbstractButton* b : box.buttons()) {
      if (b->text() == "Forget this speaker") b->click();
    }
  });
  click(section->forgetRow()->forgetChip());
  EXPECT_FALSE(NetNode::entry("net:den"));
}

TEST_F(NodeLinkSectionTest, PrimaryNodeOffersNoForgetAndNoZoneChoice) {
  NetNode::optInPiNode();
  const std::string uid = NetNode::optInPiEntry().uid;
  auto link = show<NodeLinkSection>(uid);
  EXPECT_TRUE(link->forgetRow()->forgetChip()->isHidden());
  EXPECT_FALSE(link->forgetRow()->primaryText()->isHidden());
  EXPECT_TRUE(link->forgetRow()->primaryText()->text().startsWith("The Pi node cannot be forgotten here"));

  auto zone = show<ZoneSection>(uid);
  EXPECT_FALSE(zone->primaryText()->isHidden());
  EXPECT_TRUE(zone->choiceRow()->isHidden());
  EXPECT_TRUE(zone->lagRow()->isHidden());
  EXPECT_TRUE(zone->tierRow()->isHidden());
  EXPECT_TRUE(zone->zoneSentence()->isHidden());
  EXPECT_FALSE(zone->wholeHomeSwitch()->isHidden());
}

TEST_F(ZoneSectionTest, ZoneLagIsPinnedByTheList) {
  auto entry = den();
  entry.zone = true;
  // 150 is the lowest lag and 2000 the highest: stepping past either end leaves the stored value
  // as it was.
  entry.zoneLagMs = 150;
  list({entry});
  auto zone = show<ZoneSection>("net:den");
  EXPECT_TRUE(zone->zoneChip()->isOn());
  EXPECT_EQ(zone->lagText()->text(), "150 ms");
  click(zone->lagDown());
  EXPECT_EQ(NetNode::entry("net:den")->zoneLagMs, 150);
  EXPECT_EQ(zone->lagText()->text(), "150 ms");

  entry.zoneLagMs = 2000;
  list({entry});
  zone->refresh();
  click(zone->lagUp());
  EXPECT_EQ(NetNode::entry("net:den")->zoneLagMs, 2000);

  // The lit chip of each pair sends nothing.
  const auto before = NetNode::configuredNodes();
  click(zone->zoneChip());
  click(zone->lightChip());
  EXPECT_EQ(NetNode::configuredNodes(), before);
}

TEST_F(ZoneSectionTest, UnlistedNodeShowsTheChoiceOnly) {
  // Nothing is listed under this uid, so the section falls back to member and hides the rows that
  // would edit an entry.
  auto zone = show<ZoneSection>("net:ghost");
  EXPECT_FALSE(zone->choiceRow()->isHidden());
  EXPECT_TRUE(zone->memberChip()->isOn());
  EXPECT_FALSE(zone->zoneChip()->isOn());
  EXPECT_TRUE(zone->lagRow()->isHidden());
  EXPECT_TRUE(zone->tierRow()->isHidden());
}

TEST_F(ZoneSectionTest, WholeHomeStatusFollowsVideoMode) {
  list({den()});
  context();
  store->wholeHome.initialise(true);
  store->videoMode.initialise(true);
  auto zone = show<ZoneSection>("net:den");
  EXPECT_TRUE(zone->wholeHomeSwitch()->isOn());
  EXPECT_EQ(zone->wholeHomeStatus()->text(), "off in video mode");
  // Video mode is still on, so this also shows that a switched-off whole home takes precedence in
  // the status text.
  store->wholeHome.initialise(false);
  zone->refresh();
  EXPECT_EQ(zone->wholeHomeStatus()->text(), QString::fromUtf8("off \u2014 zones lag the array"));
}

TEST_F(NodeLinkSectionTest, SpeakerNameWinsAndAForgottenNodeLeavesTheSpeakers) {
  list({den()});
  context();
  SpeakerDevice speaker;
  speaker.id = "net:den";
  // Markup in the name tells the two outputs apart: the tooltip must escape it, the alert message
  // carries it unchanged. It also differs from the entry's name, Den node, so the test sees which
  // one wins.
  speaker.name = "<b>Den</b>";
  speaker.conn = "Wi-Fi node";
  store->speakers.set({speaker});
  auto section = show<NodeLinkSection>("net:den");
  // The name is shown as typed, not as markup.
  EXPECT_TRUE(section->forgetRow()->forgetChip()->toolTip().contains("&lt;b&gt;Den&lt;/b&gt;"));
  presenter->answer = 0;
  click(section->forgetRow()->forgetChip());
  ASSERT_EQ(presenter->shown.size(), 1u);
  EXPECT_EQ(presenter->shown[0].message, "Forget <b>Den</b>?");
  EXPECT_FALSE(NetNode::entry("net:den"));
  for (const auto& s : store->speakers.get()) EXPECT_NE(s.id, "net:den");
}
