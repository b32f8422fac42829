#pragma once
// RoleRow: the full role editor of one selected speaker in the Roles section. Its header names
// the speaker and the array outputs it feeds, shows micro meters while it is heard, and holds
// the "S" and "M" chips and the chevron; a rail of eight role chips sets or clears a role on
// every channel at once; a note tells when the measured low end lies above the crossover; and,
// while expanded or while the channels carry different roles, one row per channel with its
// role chips, an add menu and a trim scrubber. Every call acts on this one speaker. The row
// rebuilds its parts only when what they show changed (a trim drag keeps its scrubber), and
// updates its meters on every tick. GUI thread.
#include <QToolButton>
#include <QWidget>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/SpeakerDevice.hpp"
#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/RoleRowRules.hpp"

class AppStore;
class ChipButton;
class TransitionFrames;
class KitText;
class OpacityFade;
class TrimScrubber;
class WrappingText;

// The micro meters: one D.live capsule per level, 2 wide and 3 + 9 × level high, bottom-aligned
// in a 12-point frame; each bar moves to a new level linearly over 0.13 s.
class MicroMeters final : public QWidget {
 public:
  explicit MicroMeters(UiContext& context, QWidget* parent = nullptr);
  void setLevels(std::vector<double> levels);
  const std::vector<double>& levels() const { return levels_; }
  // The bars' rectangles as shown now, for tests and painting.
  std::vector<QRectF> bars() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  std::vector<double> levels_;
  GlidingValues shown_;
  TransitionFrames* frames_;
};

// A rail chip: the role's code on a capsule coloured by the chip state. Made again when the
// speaker's roles change; given the state the chip showed before, its colours spring from that
// look to the new one (0.28 s, damping 0.7).
class RailChip final : public ClickArea {
 public:
  RailChip(UiContext& context, Role role, RoleRowRules::ChipState state, std::function<void()> action,
           std::optional<RoleRowRules::ChipState> previous = std::nullopt);
  Role role() const { return role_; }
  RoleRowRules::ChipState state() const { return state_; }
  // The capsule's fill as drawn now.
  QColor shownFill() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  Role role_;
  RoleRowRules::ChipState state_;
  RoleRowRules::ChipState previous_;
  AnimatedValue change_;  // 0: the previous look … 1: this state's
  TransitionFrames* frames_;
};

// A channel's add menu: a "plus" on a D.raised circle that pops up its menu at once.
class AddRoleButton final : public QToolButton {
 public:
  AddRoleButton(UiContext& context, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
};

class RoleRow final : public QWidget {
 public:
  RoleRow(UiContext& context, const SpeakerDevice& device, QWidget* parent = nullptr);

  // A newer copy of the speaker (the section hands it in on every redraw).
  void setDevice(const SpeakerDevice& device);
  const SpeakerDevice& device() const { return device_; }

  bool expanded() const { return expanded_; }
  // Toggles expanded (the chevron's action).
  void toggleExpanded();
  bool diverged() const { return RoleRowRules::diverged(device_); }
  bool chevronUp() const { return expanded_ || diverged(); }
  bool channelRowsShown() const;
  // The channel rows' fade (in and out with the chevron's spring when it caused the change).
  OpacityFade* channelsFade() const { return channelsFade_; }

  // The parts, for tests and the gallery (null when not shown).
  RailChip* railChip(Role role) const;
  ChipButton* soloChip() const { return solo_; }
  ChipButton* muteChip() const { return mute_; }
  QWidget* chevron() const { return chevron_; }
  MicroMeters* meters() const { return meters_; }
  WrappingText* lowEndNote() const { return lowEnd_; }
  AddRoleButton* addMenu(int channel) const;
  TrimScrubber* scrubber(int channel) const;
  std::vector<QWidget*> roleChips(int channel) const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Runs one store operation on this row's speaker (the "S" and "M" chips).
  void act(void (AppStore::*operation)(const std::string&));
  void rebuild();
  std::string signature(const SpeakerDevice& device) const;
  QWidget* header();
  QWidget* rail(const std::map<Role, RoleRowRules::ChipState>& before);
  QWidget* channelRow(const ChannelState& channel);
  void refreshMeters();

  UiContext& context_;
  SpeakerDevice device_;
  bool expanded_ = false;
  std::string shown_;
  QWidget* body_ = nullptr;
  QWidget* channels_ = nullptr;
  OpacityFade* channelsFade_ = nullptr;
  ChipButton* solo_ = nullptr;
  ChipButton* mute_ = nullptr;
  QWidget* chevron_ = nullptr;
  MicroMeters* meters_ = nullptr;
  WrappingText* lowEnd_ = nullptr;
  std::vector<RailChip*> rail_;
  std::map<int, AddRoleButton*> addMenus_;
  std::map<int, TrimScrubber*> scrubbers_;
  std::map<int, std::vector<QWidget*>> roleChips_;
};
