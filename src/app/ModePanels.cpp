#include "app/ModePanels.hpp"

#include "appservices/UpdateController.hpp"
#include "setup/SetupView.hpp"
#include "ui/UpdateFooter.hpp"

namespace ModePanels {

namespace {

// An empty place of a panel that is not built yet.
QWidget* slot(const char* name, QSize hint) {
  auto* w = new QWidget;
  w->setObjectName(QString::fromLatin1(name) + QStringLiteral("Slot"));
  w->setMinimumSize(hint);
  return w;
}

}  // namespace

QWidget* makeTuneInspector(UiContext&) { return slot("TuneInspector", QSize(330, 200)); }
QWidget* makeEngineerPanel(UiContext&) { return slot("EngineerPanel", QSize(330, 200)); }
QWidget* makeSetupView(UiContext& context, AppActivation* activation, std::shared_ptr<PermissionProbe> permissions) {
  SetupView::Services services;
  services.activation = activation;
  services.permissions = std::move(permissions);
  services.updates = UpdateSource::of(UpdateController::shared());
  return new SetupView(context, services);
}

}  // namespace ModePanels
