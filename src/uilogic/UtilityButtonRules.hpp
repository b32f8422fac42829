#pragma once
// The chrome bar's utility buttons without a toolkit: their tooltips and glyph states, the
// Scenes badge and the Scenes menu as a model (sections, items, check mark, the store
// operation each item performs). Main thread (the menu model reads the store).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/AppStore.hpp"

namespace UtilityButtonRules {

inline constexpr std::string_view kActivitySymbol = "list.bullet.rectangle";
inline constexpr std::string_view kScenesSymbol = "square.stack.3d.up";
inline constexpr std::string_view kPhoneSymbol = "iphone.radiowaves.left.and.right";
inline constexpr std::string_view kActivityHelp = "Activity — recent array events";
inline constexpr std::string_view kPhoneHelp = "Phone remote — scan a code to control the array from any phone on this Wi-Fi";
inline constexpr std::string_view kVideoHelp = "Video mode — park high-latency links so the array stays lip-sync tight";

inline std::string_view videoSymbol(bool on) { return on ? "tv.fill" : "tv"; }
inline std::string_view videoAccessibleValue(bool on) { return on ? "On" : "Off"; }

// The badge shows while a newcomer or a link-held node waits.
inline bool badgeShown(bool newcomers, bool linkHeld) { return newcomers || linkHeld; }
// The Scenes tooltip, first of four rules.
std::string scenesHelp(bool linkHeld, bool newcomers, const std::optional<std::string>& watchName);

// What a Scenes menu item does to the store.
struct MenuAction {
  enum class Op { none, applyScene, deleteScene, sceneAdmit, sceneDismiss, linkAdmit, linkDismiss, saveScenePrompt,
                  forgetWatch };
  Op op = Op::none;
  std::string id;  // the scene's or the device's id
  bool operator==(const MenuAction&) const = default;
};

struct MenuItem {
  enum class Kind { action, inert, separator, submenu };
  Kind kind = Kind::action;
  std::string title;
  bool checked = false;      // carries the "checkmark" symbol
  bool destructive = false;  // drawn in the alert red
  MenuAction action;
  std::vector<MenuItem> children;
};

// The Scenes menu now, top to bottom.
std::vector<MenuItem> scenesMenu(const AppStore& store);
// Carries out an item's action on the store.
void perform(AppStore& store, const MenuAction& action);

}  // namespace UtilityButtonRules
