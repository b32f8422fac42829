// The Tune inspector's adjust section and its fill cards over a fixture store.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>
#include <gtest/gtest.h>

#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/tune/AdjustSection.hpp"
#include "ui/kit/OpacityFade.hpp"
#include "ui/kit/WrappingText.hpp"

// Two speakers, both selected, stand behind every card. Tests act on a card and then read the
// store, or write the store and then read the card.
class AdjustSectionTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    setSpeakers(*store, {makeSpeaker("a", {RoleSet{Role::L}}), makeSpeaker("b", {RoleSet{Role::R}})});
    // With both selected, a card shows one value when the speakers agree and "mixed" when they
    // don't, and an edit goes to both.
    store->selected.set({"a", "b"});
  }
  std::unique_ptr<AdjustSection> show() {
    auto view = std::make_unique<AdjustSection>(context());
    view->resize(410, 200);  // cards 200 wide
    view->show();
    // Lets the pending layout and update events run, so that sizes and visibility are settled
    // before a test reads them.
    drainLoop();
    return view;
  }
  // Writes past the cards, straight into the store. It relies on the order SetUp gave the list:
  // index 0 is "a" and index 1 is "b".
  void setBoth(DSPKey key, double a, double b) {
    store->speakers.mutate([&](std::vector<SpeakerDevice>& list) {
      list[0].dsp = withValue(list[0].dsp, key, a);
      list[1].dsp = withValue(list[1].dsp, key, b);
    });
    drainLoop();
  }
  // Changes a copy and returns it. Any key without a case of its own lands on bleed, so a test
  // that sets another key needs a new case here.
  static DSPParams withValue(DSPParams p, DSPKey key, double v) {
    switch (key) {
      case DSPKey::loud: p.loud = v; break;
      case DSPKey::bass: p.bass = v; break;
      case DSPKey::exciter: p.exciter = v; break;
      default: p.bleed = v; break;
    }
    return p;
  }
  // Reads the store, not the card, so a check on it proves that an edit was really written.
  double value(const std::string& id, DSPKey key) { return dspValue(listedDevice(*store, id).dsp, key); }
  // Sends the event straight to the widget without hit testing, so x may lie outside it, as the
  // drag to -40 and 400 needs. A release reports no buttons held, as Qt does once the last one is
  // up.
  void mouse(QWidget* w, QEvent::Type type, double x, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    const QPointF at(x, 28);
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, mods);
    QApplication::sendEvent(w, &e);
    drainLoop();
  }
  void click(QWidget* w, double x, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    mouse(w, QEvent::MouseButtonPress, x, mods);
    mouse(w, QEvent::MouseButtonRelease, x, mods);
  }
};

// Only a stored JSON false starts the section closed; a missing value, a string or the number 0
// leaves it open.
TEST_F(AdjustSectionTest, StartsFromTheSavedBoolAndStoresEveryFold) {
  struct Case {
    std::optional<nlohmann::json> saved;
    bool open;
  };
  const Case cases[] = {{std::nullopt, true}, {nlohmann::json("no"), true}, {nlohmann::json(0), true},
                        {nlohmann::json(false), false}, {nlohmann::json(true), true}};
  for (const auto& c : cases) {
    if (c.saved) {
      settings->set("tune.adjust.open", *c.saved);
    } else {
      // The settings outlive each case, so the missing value has to be made by removing the key.
      settings->remove("tune.adjust.open");
    }
    auto view = show();
    EXPECT_EQ(view->isOpen(), c.open);
    EXPECT_EQ(view->cardGrid()->isVisible(), c.open);
    EXPECT_EQ(view->footnote()->isVisible(), c.open);
  }
  settings->remove("tune.adjust.open");
  auto view = show();
  EXPECT_EQ(view->chevronAngle(), 180);  // pointing up while open
  // This click lands near the right end of the header and the next one near the left, so the whole
  // width has to answer.
  QTest::mouseClick(view->header(), Qt::LeftButton, {}, QPoint(view->header()->width() - 4, 6));
  drainLoop();
  EXPECT_FALSE(view->isOpen());
  // The fold must reach the settings as a real boolean, the one kind of value that the cases above
  // show being honoured.
  EXPECT_EQ(settings->boolValue("tune.adjust.open"), false);
  EXPECT_FALSE(view->cardGrid()->isVisible());
  EXPECT_EQ(view->chevronAngle(), 0);
  QTest::mouseClick(view->header(), Qt::LeftButton, {}, QPoint(4, 6));
  drainLoop();
  EXPECT_EQ(settings->boolValue("tune.adjust.open"), true);
  EXPECT_TRUE(view->cardGrid()->isVisible());
  EXPECT_EQ(view->footnote()->text(),
            QString::fromUtf8("Crossover lives in Bass \u00b7 delay in Alignment \u2014 physics, not voicing."));
  EXPECT_EQ(view->card(DSPKey::bleed)->toolTip(),
            QString::fromUtf8("cross-feed into array \u00b7 drag to set \u00b7 double-click resets"));
}

TEST_F(AdjustSectionTest, FillFollowsTheLinkedValue) {
  auto view = show();
  FillCard* loud = view->card(DSPKey::loud);
  ASSERT_EQ(loud->width(), 200);
  struct Case {
    double a, b;
    std::optional<double> fill;
    const char* text;
    const ColourToken* colour;
  };
  // The range of loud is 0 to 1.5, so 0.75 fills 100 of the 200 points. The text is 20 log10 of
  // the value: 0.75 gives -2.5 dB. It isn't held to the range as the fill is, so 2.0 still reads
  // 6.0 dB on a full card.
  const Case cases[] = {
      {0.0, 0.0, 12, "-\u221e dB", &D::ink},          // a 12-point stub
      {0.75, 0.75, 100, "\u22122.5 dB", &D::ink},     // half the range
      {2.0, 2.0, 200, "6.0 dB", &D::ink},             // above the range: full
      {-0.5, -0.5, 12, "-\u221e dB", &D::ink},        // below: the stub
      {1.0, 1.00011, std::nullopt, "mixed", &D::ink3},  // more than 0.0001 apart: mixed, no fill
  };
  for (const auto& c : cases) {
    setBoth(DSPKey::loud, c.a, c.b);
    EXPECT_EQ(loud->fillWidth(), c.fill) << c.a;
    EXPECT_EQ(loud->valueText(), QString::fromUtf8(c.text));
    EXPECT_EQ(loud->valueColour(), context().colour(*c.colour));
  }
  // Painted: the card, no fill while mixed, then the texts.
  const auto recording = PaintRecorder::record(*loud);
  // Depends on the loop ending with the mixed case: the single fill is the card's own background.
  EXPECT_EQ(recording->of(PaintRecord::Kind::fill).size(), 1u);
  EXPECT_NE(recording->findText("mixed"), nullptr);
}

TEST_F(AdjustSectionTest, ClicksAndDragsSetEverySelectedSpeaker) {
  auto view = show();
  FillCard* exciter = view->card(DSPKey::exciter);
  // Mixed: a click sets both to the pointer's value, with Alt too.
  setBoth(DSPKey::exciter, 0.2, 0.9);
  // A mixed card has no common value to move from, so Alt makes no difference here: 150 of 200
  // points is 0.75.
  click(exciter, 150, Qt::AltModifier);
  EXPECT_DOUBLE_EQ(value("a", DSPKey::exciter), 0.75);
  EXPECT_DOUBLE_EQ(value("b", DSPKey::exciter), 0.75);

  // Linked at 0.3 (fill edge at 60): Alt-click 100 points right moves a tenth of the range.
  setBoth(DSPKey::exciter, 0.3, 0.3);
  // repaint() paints at once, so the card has drawn its edge at 60 before the click.
  exciter->repaint();
  // 100 points are half the card and would be 0.5 without Alt; Alt takes a fifth of that, so 0.3
  // becomes 0.4.
  click(exciter, 160, Qt::AltModifier);
  EXPECT_NEAR(value("a", DSPKey::exciter), 0.4, 1e-12);
  EXPECT_NEAR(value("b", DSPKey::exciter), 0.4, 1e-12);

  // A drag holds at the ends; the fill is stronger while dragging.
  mouse(exciter, QEvent::MouseButtonPress, 20);
  EXPECT_TRUE(exciter->dragging());
  EXPECT_EQ(exciter->fillColour(), context().colour(D::ink, 0.12));
  // Left of the card gives 0, and 400, twice its width, gives 1; the drag goes on while the
  // pointer is outside.
  mouse(exciter, QEvent::MouseMove, -40);
  EXPECT_EQ(value("a", DSPKey::exciter), 0.0);
  mouse(exciter, QEvent::MouseMove, 400);
  EXPECT_EQ(value("b", DSPKey::exciter), 1.0);
  mouse(exciter, QEvent::MouseButtonRelease, 400);
  EXPECT_FALSE(exciter->dragging());
  EXPECT_EQ(exciter->fillColour(), context().colour(D::ink, 0.08));
}

TEST_F(AdjustSectionTest, DoubleClickResetsAndAssistiveStepsFromTheMiddleWhenMixed) {
  auto view = show();
  struct Case {
    DSPKey key;
    double value;
    const char* text;
  };
  // The expected values are the ones a reset restores. For bass, 0.7 is 20 log10(0.7), about -3.1
  // dB.
  for (const auto& c : {Case{DSPKey::bleed, 0.0, "0%"}, Case{DSPKey::bass, 0.7, "\u22123.1 dB"}}) {
    FillCard* card = view->card(c.key);
    // The pointer is three quarters along the card, where a single click would set a high bleed,
    // so a result of 0 can only come from the reset.
    QTest::mouseDClick(card, Qt::LeftButton, {}, QPoint(150, 28));
    drainLoop();
    EXPECT_DOUBLE_EQ(value("a", c.key), c.value);
    EXPECT_DOUBLE_EQ(value("b", c.key), c.value);
    EXPECT_EQ(card->valueText(), QString::fromUtf8(c.text));
  }

  setBoth(DSPKey::loud, 0.2, 1.4);
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(view->card(DSPKey::loud))->child(0);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->text(QAccessible::Name), "Loudness");
  EXPECT_EQ(element->text(QAccessible::Value), "mixed");
  // The step is a twentieth of the range, 0.075, taken from the middle of the range: 0.75 + 0.075
  // = 0.825. Starting from the mean of the two values, 0.8, would give 0.875.
  element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_DOUBLE_EQ(value("a", DSPKey::loud), 0.825);
  EXPECT_DOUBLE_EQ(value("b", DSPKey::loud), 0.825);
  // 1.45 + 0.075 would be 1.525, past the end of the range.
  setBoth(DSPKey::loud, 1.45, 1.45);
  element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  EXPECT_DOUBLE_EQ(value("a", DSPKey::loud), 1.5);  // held at the top of the range
}
