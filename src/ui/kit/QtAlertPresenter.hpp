#pragma once
// QtAlertPresenter: alerts as Qt message boxes. Each button's role places it: the default
// button takes Return, the cancel button Escape; a destructive button is drawn in the alert
// colour and never takes Return (where the alert has no default, Return takes Cancel). Main
// thread.
#include <QMessageBox>
#include <QPushButton>
#include <memory>
#include <vector>

#include "appservices/AlertPresenter.hpp"

class QtAlertPresenter final : public AlertPresenter {
 public:
  // An alert's message box, not yet shown, with its buttons in the alert's order.
  struct Box {
    std::unique_ptr<QMessageBox> box;
    std::vector<QPushButton*> buttons;
  };
  static Box makeBox(const Alert& alert, QWidget* parent = nullptr);

  int present(const Alert& alert) override;
  void activateApplication() override;
};
