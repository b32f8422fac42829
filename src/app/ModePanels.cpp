#include "app/ModePanels.hpp"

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
QWidget* makeSetupView(UiContext&) { return slot("SetupView", QSize(560, 540)); }

}  // namespace ModePanels
