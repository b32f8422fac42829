#pragma once
// AlertPresenter: modal alerts and bringing the application to the front, for the services
// that talk to the user in alerts (the update check from the menu, the move-to-Applications
// offer). The window installs its presenter; without one (headless) nothing is shown and every
// alert answers "no choice". Tests install a recording fake. Main thread.
#include <memory>
#include <string>
#include <vector>

struct Alert {
  std::string message;
  std::string informative;  // may be empty
  std::vector<std::string> buttons;  // the first is the default
  bool operator==(const Alert&) const = default;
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
