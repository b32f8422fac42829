/*
 * Checks the array dock's rules without any widgets: first the texts it shows, as plain input and
 * output pairs, then the stepper that gathers trim clicks into one delayed write. The stepper gets
 * its reading, writing and timing as callbacks, so the test keeps the stored value and the clock
 * in plain members and moves time by hand. A click schedules a write, another click restarts the
 * wait, and the write happens once the wait runs out.
 */
#include <gtest/gtest.h>

#include <map>

#include "uilogic/ArrayDockRules.hpp"

// The cases live in a namespace of their own so that the using-directive stays in this file
// when the test files are compiled together.
namespace ArrayDockRulesTestCases {

using namespace ArrayDockRules;

TEST(ArrayDockRules, Readouts) {
  EXPECT_EQ(separationReadout(0.35), "35%");
  EXPECT_EQ(separationReadout(1.0), "100%");
  // The results fit 15 dB times the value, rounded: 0.5 gives 7.5, shown as 8, and 0.04 gives 0.6,
  // shown as 1. A value of 0.005 reads "off", while 0.01 already shows a rounded 0 dB.
  struct Case {
    double value;
    std::string text;
  } dialogue[] = {{0.005, "off"}, {0.0, "off"}, {0.01, "\u22120 dB"}, {0.04, "\u22121 dB"}, {0.5, "\u22128 dB"}, {1, "\u221215 dB"}};
  for (const auto& c : dialogue) EXPECT_EQ(dialogueReadout(c.value), c.text) << c.value;
  EXPECT_TRUE(isDiscrete("discrete 7.1.4"));
  EXPECT_FALSE(isDiscrete("stereo 2.0 \u2192 upmix"));
  EXPECT_EQ(trimReadout(0, false), "+0 ms");
  // The second argument marks a trim still waiting to be written, shown by the trailing ellipsis.
  EXPECT_EQ(trimReadout(-5, true), "-5 ms\u2026");
  EXPECT_EQ(trimAccessibleValue(40, true), "+40 milliseconds, waiting to apply");
  EXPECT_FALSE(trimReadoutBright(0, false));
  EXPECT_TRUE(trimReadoutBright(0, true));
  EXPECT_TRUE(trimReadoutBright(5, false));
  EXPECT_EQ(wholeHomeText(40), "whole-home +40 ms");
  // The leading space lets the note follow a sentence directly, as in the help text below.
  EXPECT_EQ(note(false), " Applies at the next start.");
  EXPECT_EQ(minusHelp(false), "Picture earlier by 5 ms (use when the picture lags the sound). Applies at the next start.");
}

TEST(ArrayDockRules, LevelerCaptionFirstMatchingRowWins) {
  const std::string rides = "rides to \u221216 LUFS";
  // With the first flag false the caption leaves out the measured dB. Otherwise a level above 0.8
  // chooses between "full loud" and the lift wording, where the third flag picks +8 over +4.
  struct Case {
    LevelerInputs in;
    std::string caption;
  } cases[] = {
      {{false, true, false, 0.9, -2.5}, rides + " \u00B7 full loud"},
      {{false, false, false, 0.9, -2.5}, rides},
      {{true, false, true, 0.81, -2.5}, "+8 dB lift \u00B7 -2.5 dB"},
      {{true, false, false, 0.81, 1}, "+4 dB lift \u00B7 +1.0 dB"},
      {{true, true, false, 0.9, 0}, "full loud \u00B7 +0.0 dB"},
      {{true, true, false, 0.8, -2.5}, rides + " \u00B7 -2.5 dB"},  // exactly 0.8: no lift wording
      {{true, false, true, 0.5, -2.5}, rides + " \u00B7 -2.5 dB"},
  };
  for (const auto& c : cases) EXPECT_EQ(levelerCaption(c.in), c.caption);
}

// The stepper over a manual scheduler: tasks fire when the test moves time.
class TrimStepperTest : public ::testing::Test {
 protected:
  double stored = 0;
  std::vector<double> writes;
  double now = 0;
  uint64_t nextId = 1;
  // Waiting tasks by id, each with the time at which it is due.
  std::map<uint64_t, std::pair<double, std::function<void()>>> tasks;

  // Declared after the members its callbacks use, so they exist before it and outlive it.
  TrimStepper stepper{[this] { return stored; },
                      [this](double v) {
                        writes.push_back(v);
                        stored = v;
                      },
                      [this](double s, std::function<void()> t) {
                        // The id returned is the key just stored, so a later cancel erases exactly
                        // this task.
                        tasks[nextId] = {now + s, std::move(t)};
                        return nextId++;
                      },
                      [this](uint64_t id) { tasks.erase(id); }, {}};

  void advance(double s) {
    now += s;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->second.first <= now) {
        // Moved out and erased before it runs, so a task may schedule another one without
        // disturbing its own entry.
        auto task = std::move(it->second.second);
        it = tasks.erase(it);
        task();
      } else {
        ++it;
      }
    }
  }
};

TEST_F(TrimStepperTest, ClicksCollectAndWriteOnce) {
  stored = 5;
  stepper.nudge(-5);
  // Pending holds an actual 0 here, which differs from having nothing pending.
  EXPECT_EQ(stepper.pending(), 0.0);
  EXPECT_EQ(stepper.shown(), 0);
  advance(1.4);
  EXPECT_TRUE(writes.empty());
  // Reaches 1.5 seconds exactly, the moment the write is due.
  advance(0.1);
  EXPECT_EQ(writes, std::vector<double>{0});
  EXPECT_FALSE(stepper.pending());

  writes.clear();
  // Ten clicks take 2 seconds in total, longer than the wait, but each restarts it. The result is
  // one write of 10 x 5 = 50.
  for (int i = 0; i < 10; ++i) {
    stepper.nudge(5);
    advance(0.2);
  }
  advance(1.5);
  EXPECT_EQ(writes, std::vector<double>{50});
}

TEST_F(TrimStepperTest, EndsOfTheRangeAndClickingBack) {
  // The range ends at 150 and -50; a click beyond either end leaves nothing waiting.
  stored = 150;
  stepper.nudge(5);
  EXPECT_FALSE(stepper.pending());
  EXPECT_TRUE(tasks.empty());
  stored = -50;
  stepper.nudge(-5);
  EXPECT_FALSE(stepper.pending());

  stored = 0;
  stepper.nudge(5);
  stepper.nudge(-5);  // back to the stored value: nothing pending, nothing written
  EXPECT_FALSE(stepper.pending());
  EXPECT_TRUE(tasks.empty());
  advance(5);
  EXPECT_TRUE(writes.empty());

  // The clicks give 145, then 150, and the third is held at the limit.
  stored = 140;
  stepper.nudge(5);
  stepper.nudge(5);
  stepper.nudge(5);  // a pending 150 stays 150 and restarts the wait
  EXPECT_EQ(stepper.pending(), 150.0);
  advance(1.5);
  EXPECT_EQ(writes, std::vector<double>{150});
}

}  // namespace ArrayDockRulesTestCases
