// Which button of an alert Return and Escape take, by the buttons' roles.
#include <gtest/gtest.h>

#include <optional>

#include "appservices/AlertPresenter.hpp"

namespace {

using ButtonRole = AlertButton::Role;

// Checks the button indexes an alert gives for Return and Escape against a table of button lists,
// where an empty optional means the key presses nothing.
TEST(AlertRoles, ReturnNeverTakesADestructiveButton) {
  struct Case {
    const char* name;
    std::vector<AlertButton> buttons;
    std::optional<std::size_t> onReturn;
    std::optional<std::size_t> onEscape;
  };
  // In the first row button 0 is destructive, so Return falls to Cancel at index 1, the same
  // button as Escape. A plain button is not a fallback: "Remove" beside "Later" leaves Return with
  // nothing.
  const std::vector<Case> cases = {
      {"forget: destructive then cancel", {{"Forget this speaker", ButtonRole::destructive}, {"Cancel", ButtonRole::cancel}}, 1, 1},
      {"cancel first", {{"Cancel", ButtonRole::cancel}, {"Remove", ButtonRole::destructive}}, 0, 0},
      {"offer", {{"Download", ButtonRole::defaultAction}, {"Not Now", ButtonRole::cancel}}, 0, 1},
      {"notice", {AlertButton::ok()}, 0, std::nullopt},
      {"default beside destructive", {{"Delete", ButtonRole::destructive}, {"Keep", ButtonRole::defaultAction}}, 1, std::nullopt},
      {"destructive without cancel", {{"Remove", ButtonRole::destructive}, {"Later", ButtonRole::plain}}, std::nullopt, std::nullopt},
      {"plain buttons only", {"One", "Two"}, std::nullopt, std::nullopt},
      {"no buttons", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const Alert alert{"message", "", c.buttons};
    EXPECT_EQ(alert.defaultButton(), c.onReturn) << c.name;
    EXPECT_EQ(alert.cancelButton(), c.onEscape) << c.name;
    // Tests the rule itself beside the table, so a wrong expected index cannot hide a destructive
    // choice.
    if (const auto chosen = alert.defaultButton()) {
      EXPECT_NE(alert.buttons[*chosen].role, ButtonRole::destructive) << c.name;
    }
  }
}

TEST(AlertRoles, ButtonsCompareByTitleAndRole) {
  // A title alone makes a plain button, so it differs from ok(), which has the same title but the
  // default role.
  EXPECT_EQ(AlertButton("OK"), AlertButton("OK", ButtonRole::plain));
  EXPECT_NE(AlertButton::ok(), AlertButton("OK"));
  EXPECT_EQ(AlertButton::ok(), AlertButton("OK", ButtonRole::defaultAction));
}

}  // namespace
