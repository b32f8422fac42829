/*
 * Checks a group of mix settings in both directions: chip clicks that write to the store, the
 * settings and the activity log, and texts that follow the store and a scripted engine. Engine
 * facts are placed in engine->script, then a tick is bumped and the loop drained so that the group
 * reads them. Live state decides whether engine facts show, so the tests switch it on before
 * expecting them and off again to see them vanish.
 */
#include "ui/engineer/MixLaw.hpp"

#include <gtest/gtest.h>

#include <QTest>

#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/engineer/SceneSenderRows.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/WrappingText.hpp"

class MixLawTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  // A failed assertion here leaves only this helper, so the calling test carries on after a
  // missing chip is reported.
  void click(QWidget* w) {
    ASSERT_NE(w, nullptr);
    QTest::mouseClick(w, Qt::LeftButton);
    drainLoop();
  }
  void setLive(bool live) {
    store->live.set(live);
    bumpTick();
    drainLoop();
  }
  std::size_t notices() const { return store->activityLog.get().size(); }
  // Collects the lit labels in the order of the list below, not in the order they were clicked, so
  // expected vectors must use that order. With one chip lit in each set of choices the result has
  // five entries. Every label must exist in the group, because the chip is dereferenced at once.
  std::vector<QString> lit(const MixLaw& group) {
    std::vector<QString> out;
    for (const char* label : {"Additive", "Shared", "9.1.6", "7.1.4", "Auto", "In loop (shipped)", "Outside loop", "Off",
                              "On", "Cinema", "Flat"})
      if (group.chip(QString::fromUtf8(label))->isOn()) out.emplace_back(QString::fromUtf8(label));
    return out;
  }
};

TEST_F(MixLawTest, ChipsSetOnePropertySaveAndPostOnceAndALitChipDoesNothing) {
  // Starts from the shared law so that "Shared" is the lit chip and the later press on "Additive"
  // is a real change.
  store->additiveMix.set(false);
  drainLoop();
  MixLaw group(context());
  EXPECT_EQ(lit(group), (std::vector<QString>{"Shared", "Auto", "In loop (shipped)", "Off", "Cinema"}));
  EXPECT_EQ(group.mixSubline()->text(), QString::fromUtf8("shared \u00b7 1/N per role (reference)"));

  // The lit chip: no change, no notice.
  std::size_t n = notices();
  click(group.chip("Shared"));
  EXPECT_FALSE(store->additiveMix.get());
  EXPECT_EQ(notices(), n);

  struct Case {
    const char* chip;
    std::function<bool()> holds;
    const char* key;  // the saved setting, none for the tap layout (the engine keeps it)
  };
  // The order of the rows matters, because a chip that is already lit posts nothing and the count
  // would not rise. "Auto" is lit at the start and can only be tested after a tap layout was
  // chosen, and "Cinema" only after "Flat" has put it out.
  const Case cases[] = {
      {"Additive", [&] { return store->additiveMix.get(); }, "mix.additive"},
      {"7.1.4", [&] { return store->tapLayoutChoice.get() == TapLayout::atmos714; }, nullptr},
      {"9.1.6", [&] { return store->tapLayoutChoice.get() == TapLayout::atmos916; }, nullptr},
      {"Auto", [&] { return !store->tapLayoutChoice.get(); }, nullptr},
      {"Outside loop", [&] { return store->b31OutsideLoop.get(); }, "extraction.b31OutsideLoop"},
      {"On", [&] { return store->layoutFree.get(); }, "render.layoutFree"},
      {"Flat", [&] { return !store->lfeCinema.get(); }, "discrete.lfe.cinema"},
      {"Cinema", [&] { return store->lfeCinema.get(); }, "discrete.lfe.cinema"},
  };
  for (const Case& c : cases) {
    n = notices();
    click(group.chip(QString::fromUtf8(c.chip)));
    EXPECT_TRUE(c.holds()) << c.chip;
    EXPECT_TRUE(group.chip(QString::fromUtf8(c.chip))->isOn()) << c.chip;
    // Exactly one more notice: none would mean a silent change, two that both the chip and the
    // store's follow-up had posted.
    EXPECT_EQ(notices(), n + 1) << c.chip;
    if (c.key) {
      EXPECT_TRUE(settings->contains(c.key)) << c.chip;
    }
  }
  EXPECT_EQ(engine->callNames().size() > 0, true);
  // These lines describe the state the loop leaves behind: "Outside loop" and "On" were not
  // undone, and "Cinema" was the last film bass choice.
  EXPECT_EQ(group.b31Line()->text(),
            QStringLiteral("Outside the loop: C hears max(floor, expand(smoothed coherence)); the shipped recursion "
                           "keeps running underneath"));
  EXPECT_EQ(group.rendererLine()->text(),
            QString::fromUtf8("On: decided per plan at Start \u00b7 engages only off-canonical with coverage"));
  EXPECT_EQ(group.filmBassSubline()->text(), QString::fromUtf8("LFE channel at cinema level \u00b7 +10 dB on the sub"));
}

TEST_F(MixLawTest, TapTextsAndSceneRowFollowTheEngineOnEveryTick) {
  MixLaw group(context());
  EXPECT_EQ(group.tapStatus()->text(),
            QString::fromUtf8("automatic: keeps a usable table, else the widest the tap carries \u00b7 at Start"));
  EXPECT_EQ(group.tapArriving()->text(), QString::fromUtf8("arriving: \u2014"));
  EXPECT_EQ(group.sceneRow()->summaryText()->text(), QStringLiteral("no scene bus on this engine"));

  // With a simulated engine the scene row says there is no scene bus, so this has to be off before
  // it can wait for a snapshot.
  engine->script.simulated = false;
  engine->script.tapLayoutReport.outcome = TapLayoutReport::Outcome::declared;
  engine->script.tapLayoutReport.requested = TapLayout::atmos916;
  // The markup in the device's text shows how it is treated in two places: the status label keeps
  // it as typed, while the rich-text tooltip must escape it to &lt;b&gt; or it would be read as a
  // tag.
  engine->script.tapLayoutReport.readBack = "9.1.6 <b>";
  engine->script.tapActivity.discrete = true;
  engine->script.tapActivity.rears = true;
  // The second row of tops is off, so the line names front and rear with nothing between them.
  engine->script.tapActivity.topRows = {true, false, true};
  setLive(true);
  EXPECT_EQ(group.tapStatus()->text(), QString::fromUtf8("declared 9.1.6 \u00b7 device reports 9.1.6 <b>"));
  EXPECT_EQ(group.tapArriving()->text(), QString::fromUtf8("arriving: rears \u00b7 tops: front, rear"));
  // The device's table is shown as typed, line breaks kept.
  const QString tip = group.tapBlock()->toolTip();
  EXPECT_TRUE(tip.contains(QStringLiteral("9.1.6 &lt;b&gt;<br/>arriving")));
  EXPECT_EQ(group.sceneRow()->summaryText()->text(), QStringLiteral("no snapshot yet"));
  EXPECT_TRUE(group.sceneRow()->stripText()->text().isEmpty());

  // All 38 bands get the same energy and a coherence of 0.9, so each one draws the same centre dot
  // in the strip. The mean angle 12.34 is shown with its sign and one decimal, as +12.3, and the
  // mean coherence with two, as 0.90.
  SceneSnapshot s;
  s.hop = 7;
  s.energy.fill(1);
  s.ic.fill(0.9f);
  s.thetaBands = 38;
  s.thetaMean = 12.34f;
  s.icMean = 0.9f;
  engine->script.sceneSnapshot = s;
  engine->script.tapActivity.wides = true;
  bumpTick();
  drainLoop();
  // Wides are named between rears and tops although they were switched on last: the order is fixed
  // by the text, not by arrival.
  EXPECT_EQ(group.tapArriving()->text(), QString::fromUtf8("arriving: rears \u00b7 wides \u00b7 tops: front, rear"));
  EXPECT_EQ(group.sceneRow()->summaryText()->text(), QString::fromUtf8("\u03b8 +12.3\u00b0 over 38 of 38 bands \u00b7 IC 0.90"));
  EXPECT_EQ(group.sceneRow()->stripText()->text(), QString(38, QChar(0x00b7)));
  EXPECT_TRUE(group.sceneRow()->toolTip().startsWith(QString::fromUtf8("hop 7 \u00b7 renders nothing")));

  // Stopped: nothing of the engine shows.
  setLive(false);
  // The script still holds the snapshot and the tap activity, so the empty texts come from the
  // stopped state alone.
  EXPECT_EQ(group.sceneRow()->summaryText()->text(), QStringLiteral("starts with the array"));
  EXPECT_TRUE(group.sceneRow()->stripText()->text().isEmpty());
  EXPECT_TRUE(group.sceneRow()->toolTip().startsWith(QStringLiteral("renders nothing")));
  EXPECT_EQ(group.tapArriving()->text(), QString::fromUtf8("arriving: \u2014"));
}

TEST_F(MixLawTest, RendererLineReadsTheStoreStatus) {
  store->layoutFree.set(true);
  drainLoop();
  MixLaw group(context());
  LayoutRenderStatus status;
  status.additive = true;
  // A coverage of 1.234 lies below the closing threshold of 1.70, and it is the held gate that
  // adds "held open" to the line. Coverage is printed with three decimals and the thresholds with
  // two.
  status.coverMin = 1.234;
  status.gateHeld = true;
  engine->script.layoutRenderStatus = status;
  setLive(true);
  EXPECT_EQ(group.rendererLine()->text(),
            QString::fromUtf8("On \u00b7 not engaged: coverage 1.234 (opens at 1.90, closes below 1.70), held open "
                              "\u00b7 role map plays"));
}
