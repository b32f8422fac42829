#pragma once
// SetupExtrasView: the three maintenance rows the Engineer panel shows under "Setup extras":
// removing the system-audio tap, restarting the audio service when its AirPlay discovery has
// piled up (after a confirmation, since every sound pauses), and letting a Pi network node join.
// Each row is a SetupRowView redrawn in place from the view's state and the store.
//
// The removal and the reset run through the asynchronous privileged runner and go on when
// their result arrives on the main loop; the window keeps running meanwhile, and another press
// while a privileged run is under way does nothing. The first view made installs the system's
// AirPlay registration reader. GUI thread.
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

#include "store/AppStore.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/SetupRowModels.hpp"

class AppActivation;
class SetupRowView;

class SetupExtrasView final : public QWidget {
 public:
  // Beyond the context: the application's activation signal (made by the view when absent).
  struct Services {
    AppActivation* activation = nullptr;
  };

  // After a removal, the rescan; after a reset, the recount (seconds).
  static constexpr double kRemoveFollowUpSeconds = 2.0;
  static constexpr double kResetFollowUpSeconds = 1.5;

  explicit SetupExtrasView(UiContext& context, QWidget* parent = nullptr);
  SetupExtrasView(UiContext& context, Services services, QWidget* parent = nullptr);

  // The rows (the remove row is hidden while it is absent).
  SetupRowView* removeRow() const { return removeRow_; }
  SetupRowView* airPlayRow() const { return airPlayRow_; }
  SetupRowView* nodeRow() const { return nodeRow_; }
  bool removeRowShown() const;

  // The view's state.
  const std::optional<std::string>& removeNote() const { return removeNote_; }
  int tick() const { return tick_; }
  int nodeTick() const { return nodeTick_; }
  std::optional<int> airPlayCount() const { return airPlayCount_; }
  const std::optional<std::string>& airPlayNote() const { return airPlayNote_; }

  // The actions behind the buttons.
  void removeTap();
  void resetAirPlay();
  void refreshAirPlayCount();
  void refreshed();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void act(const SetupAction& action);
  void changeNodes(bool lookForPi);
  void onStoreChanges(const StoreChanges& changes);
  void redraw();
  AppStore& store() const { return *context_.store; }

  UiContext& context_;
  std::optional<std::string> removeNote_;
  int tick_ = 0;
  int nodeTick_ = 0;
  std::optional<int> airPlayCount_;
  std::optional<std::string> airPlayNote_;
  std::optional<std::string> tapUID_;  // the discovery's tap uid at the last look
  SetupRowView* removeRow_ = nullptr;
  SetupRowView* airPlayRow_ = nullptr;
  SetupRowView* nodeRow_ = nullptr;
};
