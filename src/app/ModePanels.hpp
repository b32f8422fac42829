#pragma once
// The views the root view places that come from other parts of the window: the Tune and Engineer
// mode panels and the Setup sheet's content. Until a panel is built, its place holds an empty
// slot widget of the panel's name (objectName "<Panel>Slot"). GUI thread.
#include <QWidget>

#include "ui/UiContext.hpp"

namespace ModePanels {

QWidget* makeTuneInspector(UiContext& context);
QWidget* makeEngineerPanel(UiContext& context);
QWidget* makeSetupView(UiContext& context);

}  // namespace ModePanels
