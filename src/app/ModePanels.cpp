/*
 * Builds each view with new and hands it back as a plain QWidget without a parent, so callers need
 * none of the concrete types and must parent the result for Qt to delete it.
 */
#include "app/ModePanels.hpp"

#include "appservices/UpdateController.hpp"
#include "setup/SetupExtrasView.hpp"
#include "setup/SetupView.hpp"
#include "ui/engineer/EngineerPanel.hpp"
#include "ui/tune/TuneInspector.hpp"
#include "ui/chrome/UpdateFooter.hpp"

namespace ModePanels {

QWidget* makeTuneInspector(UiContext& context) { return new TuneInspector(context); }

QWidget* makeEngineerPanel(UiContext& context, AppActivation* activation) {
  // Runs when the panel calls it, not here; it holds context by reference, so context must outlive
  // the panel.
  return new EngineerPanel(context, [&context, activation]() -> QWidget* {
    SetupExtrasView::Services services;
    services.activation = activation;
    return new SetupExtrasView(context, services);
  });
}

QWidget* makeSetupView(UiContext& context, AppActivation* activation, std::shared_ptr<PermissionProbe> permissions) {
  SetupView::Services services;
  services.activation = activation;
  services.permissions = std::move(permissions);
  services.updates = UpdateSource::of(UpdateController::shared());
  return new SetupView(context, services);
}

}  // namespace ModePanels
