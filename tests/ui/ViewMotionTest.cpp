// The views' motion on a manual clock: one view per kind of animation (spring, ease, fade,
// glide, count-up), read at the start, the middle and the end of its time; and with reduced
// motion every one of them lands on its end at once.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ChromeBar.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/OpacityFade.hpp"
#include "ui/tune/RoleRow.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/engineer/SignalPathRail.hpp"
#include "uilogic/ChromeBarRules.hpp"

namespace {

// How far c lies from `from` towards `to`, read on the channel where the two differ most.
double between(const QColor& from, const QColor& to, const QColor& c) {
  const double d[] = {to.redF() - from.redF(), to.greenF() - from.greenF(), to.blueF() - from.blueF()};
  const double v[] = {c.redF() - from.redF(), c.greenF() - from.greenF(), c.blueF() - from.blueF()};
  int best = 0;
  for (int i = 1; i < 3; ++i) {
    if (std::abs(d[i]) > std::abs(d[best])) best = i;
  }
  return v[best] / d[best];
}

// One animated view: the change that starts its animation and the value it shows.
struct Probe {
  std::shared_ptr<QWidget> owner;
  std::function<void()> change;
  std::function<double()> value;
};

}  // namespace

class ViewMotionTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }

  // The Roles rail chip springs (0.28 s, damping 0.7) from "none" to "all": 0 … 1 of its fill.
  Probe railChip() {
    setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::C}})});
    auto row = std::make_shared<RoleRow>(context(), listedDevice(*store, "den"));
    const QColor none = context().colour(D::raised);
    const QColor all = context().colour(D::ink);
    return {row,
            [this, row] {
              setSpeakers(*store, {makeSpeaker("den", {RoleSet{Role::C, Role::L}})});
              row->setDevice(listedDevice(*store, "den"));
            },
            [row, none, all] { return between(none, all, row->railChip(Role::L)->shownFill()); }};
  }

  // The live pill's dot eases in and out over 0.2 s from the stopped colour to the live one.
  Probe pillDot() {
    setLive(false);
    auto bar = std::make_shared<ChromeBar>(context());
    const QColor stopped = context().colour(ChromeBarRules::stateDotColour(false, false));
    const QColor live = context().colour(ChromeBarRules::stateDotColour(true, false));
    return {bar, [this] { setLive(true); },
            [bar, stopped, live] { return between(stopped, live, bar->livePill()->dot()->shownColour()); }};
  }

  // The live pill's mini meter fades in over 0.2 s.
  Probe meterFade() {
    setLive(false);
    auto bar = std::make_shared<ChromeBar>(context());
    return {bar, [this] { setLive(true); }, [bar] { return bar->livePill()->meterFade()->opacity(); }};
  }

  // The rail's voice bar glides linearly over 0.13 s (collapsed: 26 × 2.2 × level wide).
  Probe laneBar() {
    auto rail = std::make_shared<SignalPathRail>(context(), Binding<bool>{[] { return false; }, [](bool) {}});
    rail->resize(420, 80);
    engine->script.busLevels = {0.1, 0, 0};
    setLive(true);
    return {rail,
            [this] {
              engine->script.busLevels = {0.4, 0, 0};
              bumpTick();
              drainLoop();
            },
            [rail] { return rail->laneBars()->barWidths()[0]; }};
  }

  // The rail's source code counts from 5.1 to 9.1, eased out over 0.4 s: its first number.
  Probe sourceCount() {
    auto rail = std::make_shared<SignalPathRail>(context(), Binding<bool>{[] { return false; }, [](bool) {}});
    engine->script.sourceMode = "discrete 5.1";
    bumpTick();
    drainLoop();
    return {rail,
            [this] {
              engine->script.sourceMode = "discrete 9.1";
              bumpTick();
              drainLoop();
            },
            [rail] { return rail->shownSourceTitle().section(QLatin1Char('.'), 0, 0).toDouble(); }};
  }

  void setLive(bool live) {
    store->live.set(live);
    bumpTick();
    drainLoop();
  }

  struct Kind {
    const char* name;
    Probe (ViewMotionTest::*make)();
    double middle;  // seconds after the change
    double end;
    double atStart, atMiddle, atEnd;
  };
  std::vector<Kind> kinds() const {
    const double railSpring = Spring{0.28, 0.7}.value(0.1);
    return {
        {"spring: rail chip", &ViewMotionTest::railChip, 0.1, Spring{0.28, 0.7}.settleTime(), 0, std::min(railSpring, 1.0), 1},
        {"ease: live dot", &ViewMotionTest::pillDot, 0.1, 0.2, 0, 0.5, 1},
        {"fade: mini meter", &ViewMotionTest::meterFade, 0.1, 0.2, 0, 0.5, 1},
        {"glide: lane bar", &ViewMotionTest::laneBar, 0.065, 0.13, 26 * 2.2 * 0.1, 26 * 2.2 * 0.25, 26 * 2.2 * 0.4},
        // Eased out: 1 − (1 − 0.25)² = 0.4375 of the way at 0.1 s: 5 + 4 × 0.4375 = 6.75, shown 7.
        {"count-up: source code", &ViewMotionTest::sourceCount, 0.1, 0.4, 5, 7, 9},
    };
  }
};

TEST_F(ViewMotionTest, EachKindAtTheStartMiddleAndEndOfItsTime) {
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    Probe probe = (this->*kind.make)();
    ManualMotion clock;
    probe.change();
    // Colours are kept in 16 bits a channel: 1e-3 of the way covers that.
    EXPECT_NEAR(probe.value(), kind.atStart, 1e-3);
    clock.at(kind.middle);
    EXPECT_NEAR(probe.value(), kind.atMiddle, 1e-3);
    clock.at(kind.end);
    EXPECT_NEAR(probe.value(), kind.atEnd, 1e-3);
  }
}

TEST_F(ViewMotionTest, ReducedMotionJumpsStraightToTheEnd) {
  look.motion.setForced(true);
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    Probe probe = (this->*kind.make)();
    ManualMotion clock;
    probe.change();
    EXPECT_NEAR(probe.value(), kind.atEnd, 1e-3);
  }
}
