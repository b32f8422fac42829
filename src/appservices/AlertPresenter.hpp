#pragma once
// AlertPresenter: modal alerts and bringing the application to the front, for the services
// that talk to the user in alerts (the update check from the menu, the move-to-Applications
// offer, the confirmations of the views). The window installs its presenter; without one
// (headless) nothing is shown and every alert answers "no choice". Tests install a recording
// fake. Main thread.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One button of an alert and the part it plays.
struct AlertButton {
  enum class Role {
    plain,          // neither taken by Return nor by Escape
    defaultAction,  // Return takes it
    cancel,         // Escape takes it; it does nothing
    destructive,    // drawn as a warning and never taken by Return
  };
  std::string title;
  Role role = Role::plain;

  AlertButton(std::string title, Role role = Role::plain) : title(std::move(title)), role(role) {}
  AlertButton(const char* title, Role role = Role::plain) : title(title), role(role) {}
  bool operator==(const AlertButton&) const = default;

  // The one button of a notice: "OK", taken by Return.
  static AlertButton ok() { return {"OK", Role::defaultAction}; }
};

struct Alert {
  std::string message;
  std::string informative;  // may be empty
  std::vector<AlertButton> buttons;
  bool operator==(const Alert&) const = default;

  // The button Return takes: the default-role one; where the alert has none and offers a
  // destructive choice, its cancel button (so Return never confirms a destructive choice);
  // none otherwise. A destructive button is never the answer.
  std::optional<std::size_t> defaultButton() const;
  // The button Escape takes: the cancel-role one, if any.
  std::optional<std::size_t> cancelButton() const;
};

class AlertPresenter {
 public:
  static constexpr int kNoChoice = -1;

  virtual ~AlertPresenter() = default;
  // Shows the alert modally; the index of the chosen button, or kNoChoice.
  virtual int present(const Alert& alert) = 0;
  // Brings the application in front of the others.
  virtual void activateApplication() = 0;

  // The process's presenter; none until the window sets one.
  static std::shared_ptr<AlertPresenter> shared();
  static void setShared(std::shared_ptr<AlertPresenter> presenter);
};
