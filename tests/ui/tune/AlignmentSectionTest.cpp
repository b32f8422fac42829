// The alignment and calibration sections of the Tune inspector over a fixture store.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/CalSource.hpp"
#include "support/ScopedTimeZone.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/tune/AlignmentSection.hpp"
#include "ui/tune/CalibrationSection.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/WrappingText.hpp"

namespace {

// A routed speaker at a stage place.
SpeakerDevice delayedSpeaker(const std::string& id, double x, double y, double delay = 0) {
  // x and y are fractions of the stage, not metres, and the delay is in milliseconds. The role is
  // what makes the speaker count as routed.
  SpeakerDevice d = makeSpeaker(id, {RoleSet{Role::L}}, DeviceKind::portable, DeviceStatus::connected);
  d.x = x;
  d.y = y;
  d.dsp.delay = delay;
  return d;
}

}  // namespace

// Shared by the alignment tests and, as a base class, by the calibration tests. Engine and store
// are scripted first, then the loop is drained so that the section catches up before anything is
// checked.
class AlignmentSectionTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  std::unique_ptr<AlignmentSection> show() {
    auto view = std::make_unique<AlignmentSection>(context());
    view->resize(340, 400);
    view->show();
    drainLoop();
    return view;
  }
  // Looks the speaker up in the store at each call, so it sees what a gesture wrote and not what
  // the row displays.
  double delay(const std::string& id) { return listedDevice(*store, id).dsp.delay; }
  void mouse(QWidget* w, QEvent::Type type, QPointF at, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QMouseEvent e(type, at, w->mapToGlobal(at), Qt::LeftButton,
                  type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, mods);
    QApplication::sendEvent(w, &e);
    drainLoop();
  }
  // Presses at the scrubber's middle, moves by dx (and dy), releases there.
  void drag(QWidget* w, double dx, Qt::KeyboardModifiers mods = Qt::NoModifier, double dy = 0) {
    const QPointF start(28, 12);
    mouse(w, QEvent::MouseButtonPress, start, mods);
    // The travel comes in two moves, to half and then to the full distance. Code that added the
    // offset from the press at each move would end at one and a half times dx and fail the
    // callers' checks.
    mouse(w, QEvent::MouseMove, start + QPointF(dx / 2, dy / 2), mods);
    mouse(w, QEvent::MouseMove, start + QPointF(dx, dy), mods);
    // The cast is unchecked, so w must be a ReadoutScrubber whenever dx isn't zero. With dx at
    // zero the left side is already true and dragging() isn't asked, since vertical travel need
    // not start a drag.
    EXPECT_TRUE(dx == 0 || static_cast<ReadoutScrubber*>(w)->dragging());
    mouse(w, QEvent::MouseButtonRelease, start + QPointF(dx, dy), mods);
  }
};

TEST_F(AlignmentSectionTest, ButtonAndTextsFollowTheSuggestions) {
  setSpeakers(*store, {delayedSpeaker("a", 0.3, 0.3)});
  auto view = show();
  // One routed speaker: the empty text, no rows, no button, no footnote.
  EXPECT_TRUE(view->emptyText()->isVisible());
  // A single speaker has nothing to be aligned against, so even a routed one gives no row.
  EXPECT_TRUE(view->rows().empty());
  EXPECT_FALSE(view->alignButton()->isVisible());
  EXPECT_FALSE(view->footnote()->isVisible());

  // Two at equal distances: both suggestions 0; the button only for a delay above 1.0 ms.
  struct Case {
    double delayA;
    bool button;
  };
  // With both suggestions at 0, the delay of "a" is itself the difference from its suggestion.
  // Exactly 1.0 ms is still within the limit; 1.2 is not.
  for (const Case c : {Case{1.0, false}, Case{0.4, false}, Case{1.2, true}}) {
    // Both speakers stand 0.2 to either side of x 0.5 at the same y, which makes their distances
    // equal. The list is replaced under the open section, so this also tests that the rows follow
    // the store.
    setSpeakers(*store, {delayedSpeaker("a", 0.3, 0.68, c.delayA), delayedSpeaker("b", 0.7, 0.68)});
    drainLoop();
    // Asserted, not just expected, because the lookups by id further down need both rows to exist.
    ASSERT_EQ(view->rows().size(), 2u);
    EXPECT_EQ(view->alignButton()->isVisible(), c.button) << c.delayA;
  }
  EXPECT_FALSE(view->emptyText()->isVisible());
  EXPECT_EQ(view->footnote()->text(),
            QString::fromUtf8("Drawn layout \u00b7 room \u2248 4.0 m wide \u2014 scrub on the stage"));
  EXPECT_EQ(view->alignButton()->toolTip(), "Write the drawn layout's time-of-flight delays into each speaker");
  // Writing the suggestions turns the 1.2 ms of "a" into 0. No speaker then differs from its
  // suggestion, so the button hides itself.
  QTest::mouseClick(view->alignButton(), Qt::LeftButton, {}, view->alignButton()->rect().center());
  drainLoop();
  EXPECT_EQ(delay("a"), 0.0);
  EXPECT_FALSE(view->alignButton()->isVisible());

  // Selected names in D.ink, the others in D.ink2; the distance in metres.
  store->selected.set({"b"});
  drainLoop();
  EXPECT_EQ(view->row("a")->name()->colour(), context().colour(D::ink2));
  EXPECT_EQ(view->row("b")->name()->colour(), context().colour(D::ink));
  EXPECT_EQ(view->row("a")->distance()->text(), "0.8 m");  // 0.2 × 4 m across, 0 along
  EXPECT_EQ(view->row("a")->scrubber()->displayText(), "+0.0 ms");

  // A zero delay still draws a 2-point sliver of the bar.
  AlignMiniBar* bar = view->row("a")->bar();
  const auto fills = PaintRecorder::record(*bar)->of(PaintRecord::Kind::fill);
  // The fills are recorded in paint order and the delay's own bar is the second, so the index
  // below depends on the bar painting exactly these three.
  ASSERT_EQ(fills.size(), 3u);
  EXPECT_NEAR(fills[1].rect.width(), 2.0, 0.01);
  EXPECT_EQ(fills[1].colour, context().colour(D::ink, 0.55));

  // Mic alignment hides the button whatever the differences and changes the footnote.
  setSpeakers(*store, {delayedSpeaker("a", 0.3, 0.68, 9), delayedSpeaker("b", 0.7, 0.68)});
  // One measured speaker is enough to switch the section over. The 9 ms on "a" is far above the
  // 1.0 ms limit, so without the measurement the button would show.
  engine->script.measurement["a"].calibratedAt = std::chrono::system_clock::now();
  drainLoop();
  EXPECT_FALSE(view->alignButton()->isVisible());
  EXPECT_EQ(view->footnote()->text(), QString::fromUtf8("Mic-measured alignment active \u2014 the drawn layout is "
                                                        "advisory. Re-run Calibrate after moving speakers."));
}

// The scrubber moves 0.12 ms per point, or 0.02 with Alt. Most steps first put the delay back to
// 2.0 through the store, so each result can be worked out on its own.
TEST_F(AlignmentSectionTest, DelayScrubberDragsDoubleClicksAndSteps) {
  setSpeakers(*store, {delayedSpeaker("a", 0.3, 0.3, 2.0), delayedSpeaker("b", 0.7, 0.3)});
  auto view = show();
  DelayScrubber* scrubber = view->row("a")->scrubber();
  EXPECT_EQ(scrubber->toolTip(), QString::fromUtf8("Time alignment \u00b7 drag to set \u00b7 Alt fine \u00b7 double-click zeroes"));
  EXPECT_EQ(scrubber->displayText(), "+2.0 ms");

  drag(scrubber, 100);
  // 2.0 + 100 × 0.12 = 14.0. The tolerance covers the rounding of the scaled travel.
  EXPECT_NEAR(delay("a"), 14.0, 1e-9);
  EXPECT_FALSE(scrubber->dragging());
  store->setDelay("a", 2.0);
  drag(scrubber, 100, Qt::AltModifier);
  // With Alt the same 100 points add only 2 ms, a sixth of the plain drag.
  EXPECT_NEAR(delay("a"), 4.0, 1e-9);
  // Starts from the 4.0 left by the Alt drag: 4 - 12 would be -8.
  drag(scrubber, -100);
  EXPECT_EQ(delay("a"), 0.0);  // the store pins at 0
  store->setDelay("a", 2.0);
  drag(scrubber, 0, Qt::NoModifier, 60);  // vertical travel does nothing
  EXPECT_EQ(delay("a"), 2.0);
  // Rows are kept and updated when the store changes. Were they rebuilt, the pointer held since
  // the start of this test would dangle, and a drag would lose its widget halfway.
  EXPECT_EQ(view->row("a")->scrubber(), scrubber);  // the row survived the redraws

  QTest::mouseDClick(scrubber, Qt::LeftButton, {}, QPoint(28, 12));
  drainLoop();
  EXPECT_EQ(delay("a"), 0.0);

  store->setDelay("a", 2.0);
  QAccessibleInterface* element = QAccessible::queryAccessibleInterface(scrubber)->child(0);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->text(QAccessible::Name), "Delay");
  // Assistive technology gets the unit as a word and no plus sign, unlike the "+2.0 ms" that is
  // painted.
  EXPECT_EQ(element->text(QAccessible::Value), "2.0 milliseconds");
  element->actionInterface()->doAction(QAccessibleActionInterface::increaseAction());
  // Each step is 0.5 ms: 2.0 goes up to 2.5, then down twice to 1.5. Halves are exact in binary,
  // so plain equality is enough.
  EXPECT_EQ(delay("a"), 2.5);
  element->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  element->actionInterface()->doAction(QAccessibleActionInterface::decreaseAction());
  EXPECT_EQ(delay("a"), 1.5);
}

TEST_F(AlignmentSectionTest, ProvenanceTagWordColourAndHelp) {
  setSpeakers(*store, {delayedSpeaker("net:den", 0.3, 0.3), delayedSpeaker("b", 0.7, 0.3)});
  // Scripted before the section is built, so its first display already reads "self".
  engine->script.latencyProvenance["net:den"] = "self";
  auto view = show();
  // The pointer is used through all the cases below, so the row and its tag have to survive each
  // calibration.
  ProvenanceTag* tag = view->row("net:den")->tag();
  EXPECT_EQ(tag->word(), "self");
  EXPECT_EQ(tag->textColour(), context().colour(D::position));
  EXPECT_EQ(tag->toolTip(), QString::fromUtf8("Self-timed by the node \u2014 run Calibrate for mic truth"));
  // Nothing is scripted for "b", and a speaker without a known provenance is described as an
  // estimate.
  EXPECT_EQ(view->row("b")->tag()->toolTip(),
            QString::fromUtf8("Estimated from the latency the audio system reports \u2014 run Calibrate for mic "
                              "truth"));

  // A calibration ends: the tag reads "mic"; its help names the source.
  engine->script.latencyProvenance["net:den"] = "mic";
  struct Case {
    std::optional<CalSource> source;
    const char* help;
  };
  // A phone with a name and one without give the same help, so the name does not reach this
  // tooltip.
  const Case cases[] = {
      {CalSource::phone("Ann"), "Measured by Calibrate \u2014 the phone at the seat was the microphone"},
      {CalSource::phone(""), "Measured by Calibrate \u2014 the phone at the seat was the microphone"},
      {CalSource::mac(), "Mic-measured by Calibrate"},
  };
  for (const auto& c : cases) {
    // The source is saved before the task ends, because the end of the task is when the tag's help
    // is brought up to date.
    saveCalSource(*c.source, *settings);
    // The loop is drained once with the task running and once after it is cleared. Without the
    // first drain, the start and the end could merge and the section might see no calibration
    // finish.
    store->task.set(TaskKind::cal);
    drainLoop();
    store->task.set(std::nullopt);
    drainLoop();
    EXPECT_EQ(tag->word(), "mic");
    EXPECT_EQ(tag->textColour(), context().colour(D::ink2));
    EXPECT_EQ(tag->toolTip(), QString::fromUtf8(c.help));
  }
}

// ---- calibration ----

class CalibrationSectionTest : public AlignmentSectionTest {
 protected:
  // The locale is passed in, so the expected date text does not depend on the machine's settings.
  std::unique_ptr<CalibrationSection> calibration(int width = 340) {
    auto view = std::make_unique<CalibrationSection>(context(), "en_US");
    view->resize(width, 400);
    view->show();
    drainLoop();
    return view;
  }
  // Records a calibration `age` seconds before the loop's wall clock.
  void calibrated(double age) {
    // Takes the time from the fixture's loop and not from the system clock, so an age is exact to
    // the second and the seven-day limit can be tested on both sides.
    const double now = std::chrono::duration<double>(qtLoop.wallNow().time_since_epoch()).count();
    settings->setDate("cal.date", now - age);
  }
  // Joins each row's name and arrival in display order, so one comparison checks the texts, the
  // number of rows and their order.
  std::vector<QString> arrivals(const CalibrationSection& view) {
    std::vector<QString> out;
    for (const auto& row : view.arrivalRows()) out.push_back(row.name->text() + " " + row.arrival->text());
    return out;
  }
};

// No calibration date is stored here; its absence alone is what puts the section in this state.
TEST_F(CalibrationSectionTest, NeverCalibratedShowsOnlyTheLabelAndTheNotes) {
  setSpeakers(*store, {delayedSpeaker("a", 0.3, 0.3)});
  auto view = calibration();
  EXPECT_TRUE(view->neverText()->isVisible());
  EXPECT_EQ(view->neverText()->text(),
            QString::fromUtf8("Never calibrated \u2014 every alignment is an estimate until the mic speaks."));
  EXPECT_FALSE(view->dateRow()->isVisible());
  EXPECT_FALSE(view->sourceLine()->isVisible());
  EXPECT_TRUE(view->arrivalRows().empty());
  EXPECT_TRUE(view->soundModeNote()->isVisible());
}

TEST_F(CalibrationSectionTest, DateFreshnessAndSource) {
  // Comes before any date is formatted and lasts until the test returns, which keeps the hour in
  // the expected text the same everywhere.
  ScopedTimeZone zone("UTC");
  setSpeakers(*store, {delayedSpeaker("a", 0.3, 0.3)});
  // 7 × 24 × 3600 = 604800 seconds. The limit itself still counts as fresh; one second more, tried
  // below, does not.
  calibrated(604800);  // exactly seven days
  auto view = calibration();
  EXPECT_FALSE(view->neverText()->isVisible());
  // The space before PM is U+202F, a narrow no-break space, so an ordinary space in the expected
  // text would not match.
  EXPECT_EQ(view->dateText()->text(), QString::fromUtf8("Feb 28, 6:04\u202fPM"));
  EXPECT_EQ(view->freshness()->text(), "fresh");
  EXPECT_EQ(view->freshness()->colour(), context().colour(D::ink3));
  // No source has been saved at this point, and the line falls back to the computer.
  EXPECT_EQ(view->sourceLine()->text(), "Measured at the computer");
  EXPECT_TRUE(view->arrivalRows().empty());  // no arrival data

  calibrated(604801);
  // The settings are changed under an open section, and refresh() makes it read them again.
  view->refresh();
  EXPECT_EQ(view->freshness()->text(), "re-run suggested");
  EXPECT_EQ(view->freshness()->colour(), context().colour(D::position));

  // An empty name is allowed and gives a sentence without one, not a gap where the name would be.
  saveCalSource(CalSource::phone(""), *settings);
  view->refresh();
  EXPECT_EQ(view->sourceLine()->text(), "Measured by the phone at the seat");
  saveCalSource(CalSource::phone("Ann's phone with a very long name that cannot fit on one line"), *settings);
  view->resize(200, 400);
  view->refresh();
  drainLoop();
  // The cut falls within the name: the start and "at the seat" both stay, so the line still says
  // where the measurement was made.
  const QString shown = view->sourceLine()->shownText();
  EXPECT_TRUE(shown.startsWith("Measured by Ann")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("at the seat")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  EXPECT_EQ(view->sourceLine()->height(), view->sourceLine()->sizeHint().height());  // one line
}

TEST_F(CalibrationSectionTest, ArrivalRowsWithMargins) {
  // The den is listed before the attic, so the order expected below cannot simply be the order of
  // the store.
  setSpeakers(*store, {delayedSpeaker("a", 0.3, 0.3), delayedSpeaker("net:den", 0.7, 0.3), delayedSpeaker("net:attic", 0.5, 0.9)});
  calibrated(60);
  settings->set("cal.arrivalMs", nlohmann::json{{"a", 3.2}, {"net:den", 188.4}, {"net:attic", 150.0}});
  // "a" has no entry at all, while the attic has an infinite one. The JSON value holds infinity as
  // a number in memory, though written out as text it would become null.
  settings->set("cal.arrivalMarginMs",
                nlohmann::json{{"net:den", 74.6}, {"net:attic", std::numeric_limits<double>::infinity()}});
  auto view = calibration();
  // Arrivals keep one decimal and the margin is rounded to whole milliseconds, 74.6 to 75. The
  // order fits both rising arrival times and the ids.
  EXPECT_EQ(arrivals(*view), (std::vector<QString>{"a 3.2 ms", "net:attic 150.0 ms", "net:den 188.4 ms (+75)"}));
  const auto& rows = view->arrivalRows();
  EXPECT_EQ(rows[0].arrival->toolTip(), "As measured.");
  EXPECT_EQ(rows[1].arrival->toolTip(), "As measured.");  // an infinite margin counts as none
  // The tooltip drops the fraction of the same 74.6 where the row rounds it, so the two texts
  // differ by one here.
  EXPECT_EQ(rows[2].arrival->toolTip(), "As measured, with the +74 ms jitter margin its chirp carried; the array "
                                        "reads it at the margin in force.");
}
