/*
 * Checks one setup row in isolation: each test builds a model by hand, gives it to the row and
 * compares what the row paints, offers and reports. Colours are read from a recording of the row's
 * paint calls and matched against the theme colours of the same context, so no pixel values are
 * written down here. Button presses go through a callback into a list, which shows what was
 * reported and in which order. Both tests change the model on a living row, so they also cover the
 * move from one state to the next.
 */
#include <QAccessible>
#include <QTest>

#include "setup/SetupRowView.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/bridge/QtString.hpp"

namespace {

class SetupRowViewTest : public UiFixture {
 protected:
  // Busy, primary and buttons keep their defaults; the last step of the second test relies on that
  // for a row without actions.
  SetupRowModel model(bool ok, std::optional<std::string> word = std::nullopt) {
    SetupRowModel m;
    m.ok = ok;
    m.title = "Microphone";
    m.detail = "Needed for any sound.";
    m.word = std::move(word);
    return m;
  }
  // The status dot: the 7 × 7 fill.
  static QColor dotColour(const PaintRecorder& recorder) {
    // The dot is known only by its size, with under half a pixel of tolerance: 7.4 by 6.8 matches,
    // 8 by 7 does not. The first match wins.
    for (const auto& r : recorder.of(PaintRecord::Kind::fill)) {
      if (std::abs(r.rect.width() - 7) < 0.5 && std::abs(r.rect.height() - 7) < 0.5) return r.colour;
    }
    // An invalid colour equals none of the theme colours, so a missing dot fails the comparison.
    return {};
  }
};

TEST_F(SetupRowViewTest, DotAndWordColoursFollowOk) {
  const QColor ink = valueContext().colour(D::ink), ink2 = valueContext().colour(D::ink2),
               ink3 = valueContext().colour(D::ink3), hair = valueContext().colour(D::hair);
  SetupRowView row(valueContext(), model(false, "Not yet"), {});
  auto recorded = PaintRecorder::record(row, QSize(420, 90));
  EXPECT_EQ(dotColour(*recorded), ink3);
  // Stops the test here when the text is missing, because the next line dereferences the result.
  ASSERT_NE(recorded->findText("Not yet"), nullptr);
  EXPECT_EQ(recorded->findText("Not yet")->colour, ink2);
  EXPECT_EQ(recorded->findText("Microphone")->colour, ink);
  EXPECT_EQ(recorded->findText("Needed for any sound.")->colour, ink2);
  // The hairline along the bottom edge.
  bool line = false;
  // In the 90-pixel-high picture a one-pixel fill at y 89 passes, while a line of the same colour
  // higher up does not.
  for (const auto& r : recorded->of(PaintRecord::Kind::fill))
    line = line || (r.colour == hair && r.rect.height() <= 1.01 && r.rect.bottom() >= 89);
  EXPECT_TRUE(line);

  row.setModel(model(true, "Allowed"));
  recorded = PaintRecorder::record(row, QSize(420, 90));
  EXPECT_EQ(dotColour(*recorded), ink);
  EXPECT_EQ(recorded->findText("Allowed")->colour, ink);
}

TEST_F(SetupRowViewTest, BusyShowsOnlyTheSpinnerAndNoActionsShowNothingBelow) {
  std::vector<SetupAction> pressed;
  SetupRowModel m = model(false);
  m.primary = SetupButton{"Install the system-audio tap", SetupAction::of(SetupAction::Kind::install)};
  m.buttons = {{"Re-check", SetupAction::of(SetupAction::Kind::recheck)}};
  // Actions are supplied along with busy, so their absence below shows that busy overrides them.
  m.busy = true;
  SetupRowView row(valueContext(), m, [&](const SetupAction& a) { pressed.push_back(a); });
  row.resize(420, 120);
  row.show();
  EXPECT_TRUE(row.spinnerShown());
  EXPECT_TRUE(row.buttons().empty());
  auto recorded = PaintRecorder::record(row, QSize(420, 120));
  EXPECT_EQ(recorded->findText("Re-check"), nullptr);

  m.busy = false;
  row.setModel(m);
  EXPECT_FALSE(row.spinnerShown());
  // Guards the indexing that follows. The primary action comes first, then the entries of buttons.
  ASSERT_EQ(row.buttons().size(), 2u);
  EXPECT_TRUE(row.buttons()[0]->primary());
  EXPECT_EQ(row.buttons()[0]->textColour(), valueContext().colour(D::ground));
  EXPECT_EQ(row.buttons()[0]->fillColour(), valueContext().colour(D::ink));
  EXPECT_EQ(row.buttons()[1]->textColour(), valueContext().colour(D::ink));
  EXPECT_EQ(row.buttons()[1]->fillColour(), valueContext().colour(D::hair));
  QAccessibleInterface* pill = QAccessible::queryAccessibleInterface(row.button("Re-check"));
  ASSERT_NE(pill, nullptr);
  EXPECT_EQ(pill->role(), QAccessible::Button);
  EXPECT_EQ(pill->text(QAccessible::Name), "Re-check");
  // Pressed in the reverse of their order in the row, so the list proves that each button reports
  // its own action.
  QTest::mouseClick(row.button("Re-check"), Qt::LeftButton);
  QTest::mouseClick(row.button("Install the system-audio tap"), Qt::LeftButton);
  EXPECT_EQ(pressed, (std::vector<SetupAction>{SetupAction::of(SetupAction::Kind::recheck),
                                              SetupAction::of(SetupAction::Kind::install)}));

  // Delivers layout requests still in the queue, so that both heights are measured after the
  // layout has taken in its model.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const int withButtons = row.sizeHint().height();
  row.setModel(model(false));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  EXPECT_FALSE(row.spinnerShown());
  EXPECT_TRUE(row.buttons().empty());
  EXPECT_LT(row.sizeHint().height(), withButtons) << "nothing below the detail";
}

}  // namespace
