/*
 * Checks the help text and badge of a scenes button and the symbol and spoken value of a video
 * button. The table runs from the strongest condition to the weakest: a held node outranks a
 * newcomer, and a newcomer outranks the name of the set scene.
 */
#include <gtest/gtest.h>

#include "uilogic/UtilityButtonRules.hpp"

namespace U = UtilityButtonRules;

TEST(UtilityButtonLogic, ScenesTooltipAndBadgeTable) {
  struct Case {
    bool held, newcomers;
    std::optional<std::string> watch;
    const char* help;
  };
  const Case cases[] = {
      {true, true, "Evening", "A Wi-Fi node is waiting for link budget \u2014 open to use it or leave it out"},
      {false, true, "Evening", "A speaker joined after the scene was set \u2014 open to use it or leave it out"},
      {false, false, std::nullopt, "Scenes \u2014 save and recall named array layouts"},
      {false, false, "Rock & Roll",
       "Scenes \u2014 \u201CRock & Roll\u201D is set; speakers that join later wait here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(U::scenesHelp(c.held, c.newcomers, c.watch), c.help);
    // Either flag alone is enough for the badge; the scene name plays no part.
    EXPECT_EQ(U::badgeShown(c.newcomers, c.held), c.held || c.newcomers);
  }
  EXPECT_EQ(U::videoSymbol(true), "tv.fill");
  EXPECT_EQ(U::videoSymbol(false), "tv");
  EXPECT_EQ(U::videoAccessibleValue(true), "On");
  EXPECT_EQ(U::videoAccessibleValue(false), "Off");
}
