// The Tune inspector's frame and header over a fixture store.
#include <QCoreApplication>
#include <QLayout>
#include <QScrollArea>
#include <gtest/gtest.h>

#include "model/SnapshotMode.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/tune/AdjustSection.hpp"
#include "ui/tune/AlignmentSection.hpp"
#include "ui/tune/BassSection.hpp"
#include "ui/tune/CalibrationSection.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/tune/InspHeader.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/KitScroll.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/OpacityFade.hpp"
#include "ui/tune/RolesSection.hpp"
#include "ui/tune/TuneInspector.hpp"
#include "ui/tune/VoicingPad.hpp"
#include "ui/kit/WrappingText.hpp"

namespace {

using IdSet = AppStore::IdSet;

// A connected portable speaker with fixed connection and latency, which the header tests expect to
// read as "USB" and "12 ms". One RoleSet is one channel, so two of them give "2-channel device".
SpeakerDevice wired(const std::string& id, std::vector<RoleSet> channels) {
  SpeakerDevice d = makeSpeaker(id, std::move(channels), DeviceKind::portable, DeviceStatus::connected);
  d.conn = "USB";
  d.lat = 12;
  return d;
}

// Puts raw JSON bytes straight into the settings. The tests call refresh() on the view afterwards
// to have the new value shown.
void storeData(Settings& settings, const std::string& key, const std::string& json) {
  settings.setData(key, Settings::Bytes(json.begin(), json.end()));
}

}  // namespace

// Fixture for the whole inspector: one wired two-channel speaker followed by two network nodes.
// The order matters, because a header test edits the first entry by index and the scrolling test
// relies on the attic node standing last.
class TuneInspectorTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
    setSpeakers(*store, {wired("usb:desk", {RoleSet{Role::L}, RoleSet{Role::R}}), netNode("net:den", RoleSet{Role::RL}),
                         netNode("net:attic", RoleSet{Role::RR})});
  }
  // Builds the inspector at a size tall enough for most tests and drains the loop before handing
  // it over. What the constructor reads, such as the snapshot switch, has to be set before this
  // call.
  std::unique_ptr<TuneInspector> show() {
    auto view = std::make_unique<TuneInspector>(context());
    view->resize(380, 900);
    view->show();
    drainLoop();
    return view;
  }
  // Replaces the whole selection and lets the view catch up, so checks can follow directly.
  void select(IdSet ids) {
    store->selected.set(std::move(ids));
    drainLoop();
  }
  // Names the shown rows of the column in order.
  static std::vector<std::string> rowNames(const TuneInspector& view) {
    // Pairs a section with the short name used in the expected lists. The order of this table
    // matters only when one row holds several of these widgets.
    struct Known {
      const QWidget* widget;
      const char* name;
    };
    const Known known[] = {{view.behavesAsBlock(), "behaves"},   {view.rolesSection(), "roles"},
                           {view.alignmentSection(), "alignment"}, {view.calibrationSection(), "calibration"},
                           {view.nodeBlock(), "node"},             {view.bassSection(), "bass"},
                           {view.targetSection(), "target"},       {view.adjustSection(), "adjust"},
                           {view.voicingPad(), "pad"},             {view.footnote(), "footnote"}};
    std::vector<std::string> out;
    for (QWidget* row : view.visibleRows()) {
      for (const auto& [widget, name] : known) {
        // A row may be the section itself or a container around it, hence the ancestor test. Rows
        // holding none of the known widgets add no name.
        if (widget == row || row->isAncestorOf(widget)) out.push_back(name);
      }
    }
    return out;
  }
};

TEST_F(TuneInspectorTest, RowsFollowTheSelection) {
  auto view = show();
  // The rows expected with no speaker, with several, and with an unknown id. A single speaker adds
  // "behaves", and a single network node adds "node" as well.
  const std::vector<std::string> always{"roles", "alignment", "calibration", "bass", "target", "adjust", "pad"};
  struct Case {
    IdSet selected;
    std::vector<std::string> rows;
    const char* title;
  };
  const Case cases[] = {
      {{}, always, "Nothing selected"},
      {{"net:den"},
       {"behaves", "roles", "alignment", "calibration", "node", "bass", "target", "adjust", "pad"},
       "net:den"},
      {{"usb:desk"}, {"behaves", "roles", "alignment", "calibration", "bass", "target", "adjust", "pad"}, "usb:desk"},
      {{"net:den", "net:attic"}, always, "2 speakers \u00b7 linked"},
      {{"gone"}, always, "Nothing selected"},  // an id no speaker carries
  };
  // One view runs through the cases in turn, so each also checks that rows left by the previous
  // selection are gone.
  for (const auto& c : cases) {
    select(c.selected);
    EXPECT_EQ(rowNames(*view), c.rows) << c.title;
    EXPECT_EQ(view->header()->title()->text(), QString::fromUtf8(c.title));
  }
  // The node sections follow the selected node.
  select({"net:attic"});
  ASSERT_NE(view->nodeLinkSection(), nullptr);
  select({"net:den"});
  // Going from one node directly to another must leave the node sections in place, with no empty
  // selection between to rebuild them.
  EXPECT_NE(view->nodeLinkSection(), nullptr);
  EXPECT_NE(view->zoneSection(), nullptr);
}

TEST_F(TuneInspectorTest, VeilCoversTheColumnWhileNothingIsSelected) {
  auto view = show();
  EXPECT_TRUE(view->veil()->isVisible());
  // The veil matches the scroll area exactly, and the next check places it below the header, so
  // the header's title stays readable while nothing is selected.
  EXPECT_EQ(view->veil()->geometry(), view->scroller()->geometry());
  EXPECT_GT(view->veil()->mapTo(view.get(), QPoint(0, 0)).y(), view->header()->geometry().bottom());
  const auto texts = PaintRecorder::record(*view->veil())->texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Ctrl-click several to tune them as one linked group"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Select a speaker on the soundstage"), texts.end());
  select({"usb:desk"});
  EXPECT_FALSE(view->veil()->isVisible());
  select({});
  EXPECT_TRUE(view->veil()->isVisible());
  // Animation is still instant here, so the fade has reached its end by the time select() returns.
  EXPECT_DOUBLE_EQ(view->veilFade()->opacity(), 1.0);

  // With motion the veil fades: still drawn at the start of the fade-out.
  KitAnimation::setInstant(false);
  select({"usb:desk"});
  // The veil is still visible although its fade already targets hidden: shown() gives the
  // direction, running() says it has not finished.
  EXPECT_TRUE(view->veil()->isVisible());
  EXPECT_FALSE(view->veilFade()->shown());
  EXPECT_TRUE(view->veilFade()->running());
  // The switch is static and would carry over into later tests. The checks since it was turned off
  // are EXPECTs, which do not leave the test early, so this line is reached even when one fails.
  KitAnimation::setInstant(true);
}

TEST_F(TuneInspectorTest, FootnoteOnlyWithItsTexts) {
  auto view = show();
  EXPECT_TRUE(view->footnote()->isHidden());
  // One speaker at 1 and one at -1: the line counts the negative entry and so reports "1
  // inverted".
  storeData(*settings, "bass.polarity", R"({"usb:desk": 1, "net:den": -1})");
  view->refresh();
  EXPECT_FALSE(view->footnote()->isHidden());
  // The footnote appears for the polarity text alone; each of its lines is hidden separately.
  EXPECT_TRUE(view->suggestionLine()->isHidden());
  EXPECT_EQ(view->polarityLine()->text(), QString::fromUtf8("LF polarity solved \u2014 1 inverted"));
  EXPECT_EQ(view->footnote()->layout()->contentsMargins().top(), 16);

  storeData(*settings, "roles.suggested", R"({"usb:desk": "L+R"})");
  // The polarity entry is still stored, so this adds the second line to a footnote that is already
  // showing.
  view->refresh();
  EXPECT_FALSE(view->suggestionLine()->isHidden());
  EXPECT_TRUE(view->suggestionLine()->text().startsWith("Tune suggests: "));
}

TEST_F(TuneInspectorTest, SnapshotModeLaysTheColumnOutWithoutScrolling) {
  // Switched on just while the view is built and reset before the first assertion, so a failing
  // check cannot leave it on for other tests. The view keeps the layout it was built with.
  SnapshotMode::enabled = true;
  auto view = show();
  SnapshotMode::enabled = false;
  EXPECT_EQ(view->scroller(), nullptr);
  EXPECT_EQ(view->findChild<QScrollArea*>(), nullptr);
  EXPECT_TRUE(view->sections()->isVisible());

  // The column stands whole, placed with the selected speaker's role row in view.
  view->resize(380, 420);
  select({"net:attic"});
  // Without a scroll area, the column's parent takes the part of the viewport, and the column is
  // moved within it.
  QWidget* port = view->sections()->parentWidget();
  ASSERT_NE(view->revealedRow(), nullptr);
  // The row's rectangle in the port's coordinates, so that contains() tests whether the whole row
  // is in view.
  const QRect row(view->revealedRow()->mapTo(port, QPoint(0, 0)), view->revealedRow()->size());
  EXPECT_TRUE(port->rect().contains(row)) << row.y() << "+" << row.height() << " in " << port->height();
  // A negative y means the column was shifted up to bring the last speaker's row into the 420-high
  // view.
  EXPECT_LT(view->sections()->y(), 0);
  // The column keeps at least the height its layout asks for at this width, so its rows are not
  // squeezed to fit the port.
  EXPECT_GE(view->sections()->height(), view->sections()->layout()->totalHeightForWidth(port->width()));
}

// The least scroll that shows a span, margin 10 in a 100-high port over a 500-high column.
TEST(RevealOffset, MovesTheLeastThatShowsTheSpan) {
  struct Case {
    // Scrolling down gives bottom + margin - port, so 190 + 10 - 100 = 100. Scrolling up gives top
    // - margin, so 150 - 10 = 140. The result stays between 0 and column - port: 495 + 10 - 100 =
    // 405 is held at 400, and 5 - 10 = -5 becomes 0.
    int offset, top, bottom, expected;
  } cases[] = {
      {0, 20, 60, 0},       // already in view
      {0, 150, 190, 100},   // below: its foot and the margin at the port's foot
      {200, 150, 190, 140}, // above: its top and the margin at the port's top
      {0, 150, 400, 140},   // taller than the port: its top shows
      {0, 450, 495, 400},   // near the end: no further than the column's end
      {50, 5, 40, 0},       // near the start: not above the column's start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(revealOffset(c.offset, c.top, c.bottom, 100, 500, 10), c.expected) << c.top << "..." << c.bottom;
  }
}

TEST_F(TuneInspectorTest, SelectingASpeakerScrollsItsRoleRowIntoView) {
  auto view = show();
  // Made too short for the column, so that a role row can start out of view.
  view->resize(380, 420);
  drainLoop();
  // The attic is last in the store and the desk first, so the two selections ask for a scroll down
  // and then one back up.
  for (const IdSet& selection : {IdSet{"net:attic"}, IdSet{"usb:desk"}}) {
    select(selection);
    QCoreApplication::processEvents();  // the scroll waits for the column's new rows
    QWidget* viewport = view->scroller()->viewport();
    ASSERT_NE(view->revealedRow(), nullptr);
    // Mapped into the viewport after the scroll, so the row's position already includes the
    // offset.
    const QRect row(view->revealedRow()->mapTo(viewport, QPoint(0, 0)), view->revealedRow()->size());
    EXPECT_TRUE(viewport->rect().contains(row)) << *selection.begin() << " at " << row.y() << "+" << row.height();
  }
}

// ---- header ----

class InspectorHeaderTest : public TuneInspectorTest {
 protected:
  // The header on its own, without the inspector around it, over the same store.
  std::unique_ptr<InspHeader> header() {
    auto view = std::make_unique<InspHeader>(context());
    view->resize(340, 200);
    view->show();
    drainLoop();
    return view;
  }
};

TEST_F(InspectorHeaderTest, TextsGradeAndWarningBySelection) {
  auto desk = wired("usb:desk", {RoleSet{Role::L}, RoleSet{Role::R}});
  // Both channels carry empty role sets, which is what makes the speaker count as silent.
  // "usb:mute" is the same with one channel, so the group warning counts two devices.
  auto silent = wired("usb:silent", {RoleSet{}, RoleSet{}});
  auto mute = wired("usb:mute", {RoleSet{}});
  setSpeakers(*store, {desk, silent, mute});
  auto view = header();
  struct Case {
    IdSet selected;
    const char* title;
    const char* detail;
    bool grade;
    const char* warning;  // empty: none
  };
  const Case cases[] = {
      {{}, "Nothing selected", "Pick a speaker on the soundstage.", false, ""},
      {{"usb:desk"}, "usb:desk", "USB \u00b7 48 kHz \u00b7 12 ms \u00b7 2-channel device", true, ""},
      {{"usb:silent"}, "usb:silent", "USB \u00b7 48 kHz \u00b7 12 ms \u00b7 2-channel device", true,
       "Silent \u2014 route at least one channel below."},
      {{"usb:desk", "usb:silent", "usb:mute"},
       "3 speakers \u00b7 linked",
       "Voicing applies to all 3 selected speakers. Channels stay per-device.",
       false,
       "2 of the selected devices have no routed channels."},
  };
  // The grade block goes with a single speaker, silent or not. An empty warning string is
  // recognised by its first character being the terminator.
  for (const auto& c : cases) {
    select(c.selected);
    EXPECT_EQ(view->title()->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(view->detail()->text(), QString::fromUtf8(c.detail));
    EXPECT_EQ(view->gradeBlock()->isVisible(), c.grade) << c.title;
    EXPECT_EQ(view->warningRow()->isVisible(), *c.warning != 0) << c.title;
    if (*c.warning) {
      EXPECT_EQ(view->warningText()->text(), QString::fromUtf8(c.warning));
    }
  }
  // The loop ended on three speakers, for which no grade is shown, so one is selected again before
  // its label is read.
  select({"usb:desk"});
  EXPECT_EQ(view->gradeLabel()->text(), QString::fromStdString(store->grade(desk).label));

  // Extra text is appended as the last part of the detail line. The selection is left alone, so
  // the change must come through the speaker list.
  desk.extra = "Hi-Res";
  setSpeakers(*store, {desk, silent, mute});
  drainLoop();
  EXPECT_EQ(view->detail()->text(), QString::fromUtf8("USB \u00b7 48 kHz \u00b7 12 ms \u00b7 2-channel device \u00b7 Hi-Res"));
}

TEST_F(InspectorHeaderTest, WarningFadesInWhenTheLastChannelLosesItsRole) {
  auto view = header();
  select({"usb:desk"});
  EXPECT_FALSE(view->warningRow()->isVisible());
  // Despite its name it gives the same roles to each channel of the first speaker, the selected
  // desk: an empty set silences it, Role::L routes it again.
  auto unroute = [this](RoleSet roles) {
    store->speakers.mutate([roles](std::vector<SpeakerDevice>& list) {
      for (auto& c : list[0].chans) c.roles = roles;
    });
    drainLoop();
  };
  unroute(RoleSet{});
  EXPECT_TRUE(view->warningRow()->isVisible());
  EXPECT_TRUE(view->gradeBlock()->isVisible());
  // Grade and warning show together, the warning underneath.
  EXPECT_LT(view->gradeBlock()->geometry().top(), view->warningRow()->geometry().top());
  const auto recording = PaintRecorder::record(*view);
  const auto* text = recording->findText(QString::fromUtf8("Silent \u2014 route at least one channel below."));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->colour, context().colour(D::position));

  // With motion the row fades: out when a channel is routed again, in when it is not.
  KitAnimation::setInstant(false);
  unroute(RoleSet{Role::L});
  // Routing a channel starts the fade-out, and the row stays visible until the fade has ended.
  EXPECT_TRUE(view->warningFade()->running());
  EXPECT_TRUE(view->warningRow()->isVisible());
  // Unrouting in mid-fade turns the same fade around: shown() is true again while it is still
  // running.
  unroute(RoleSet{});
  EXPECT_TRUE(view->warningFade()->shown());
  EXPECT_TRUE(view->warningFade()->running());
  KitAnimation::setInstant(true);
}

TEST_F(InspectorHeaderTest, LongNameIsCutAtTheTailAndTheReasonWraps) {
  auto desk = wired("usb:desk", {RoleSet{Role::L}});
  desk.name = "A speaker with a name far too long for one line of the inspector header";
  setSpeakers(*store, {desk});
  auto view = header();
  select({"usb:desk"});
  // Narrowed after the text is set, so both the title's cut and the reason's wrapping must follow
  // a resize.
  view->resize(240, 300);
  drainLoop();
  // shownText() is what remains after cutting. The ellipsis character at its end and the untouched
  // beginning show that the tail was dropped.
  EXPECT_TRUE(view->title()->shownText().endsWith(QChar(0x2026)));
  EXPECT_TRUE(view->title()->shownText().startsWith("A speaker"));
  EXPECT_GT(view->gradeReason()->lineCount(), 1);
}

TEST_F(InspectorHeaderTest, GradeFollowsTheMeterClockWithOneSpeaker) {
  auto view = header();
  select({"usb:desk"});
  const QString before = view->gradeReason()->text();
  // The mic arrival is an engine reading: only the meter clock brings it in.
  engine->script.measurement["usb:desk"].measuredArrivalMs = 95.0;
  // Asks the store directly, which already sees the new arrival, while the header still shows the
  // old reason.
  const QString after = QString::fromStdString(store->grade(listedDevice(*store, "usb:desk")).reason);
  // If the two reasons were equal, the checks below would pass without the header updating at all.
  ASSERT_NE(before, after);
  EXPECT_EQ(view->gradeReason()->text(), before);
  // The tick is what makes the header read the grade again; the engine's change alone does not
  // redraw it.
  bumpTick();
  drainLoop();
  EXPECT_EQ(view->gradeReason()->text(), after);
}
