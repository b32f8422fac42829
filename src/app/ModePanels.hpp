#pragma once
// The views the root view places that come from other parts of the window: the Tune and Engineer
// mode panels (the Engineer panel with the Setup extras in it) and the Setup sheet's content.
// GUI thread.
#include <QWidget>
#include <memory>

#include "ui/kit/UiContext.hpp"

class AppActivation;
class PermissionProbe;

namespace ModePanels {

QWidget* makeTuneInspector(UiContext& context);
QWidget* makeEngineerPanel(UiContext& context, AppActivation* activation = nullptr);
// The Setup sheet's view with the update controller's section; activation and permissions as the
// view takes them (none: its own signal, the desktop's probe).
QWidget* makeSetupView(UiContext& context, AppActivation* activation = nullptr,
                       std::shared_ptr<PermissionProbe> permissions = nullptr);

}  // namespace ModePanels
