// "Alerts": the window's message boxes as the Qt presenter builds them (the forget and the
// tap-removal confirmations, the update offer) and the About panel with its credits.
#include <QMessageBox>

#include "app/MainWindow.hpp"
#include "gallery/Gallery.hpp"
#include "ui/kit/QtAlertPresenter.hpp"
#include "uilogic/NodeLinkRules.hpp"
#include "uilogic/SetupRowModels.hpp"

namespace {

// Holds a message box, which draws itself at the size the gallery gives it.
class BoxHost final : public QWidget {
 public:
  explicit BoxHost(std::unique_ptr<QMessageBox> box) : box_(std::move(box)) {
    box_->setParent(this, Qt::Widget);
    box_->setAutoFillBackground(true);
  }

 protected:
  void resizeEvent(QResizeEvent*) override {
    box_->setMinimumSize(size());
    box_->setMaximumSize(size());
    box_->setGeometry(rect());
  }

 private:
  std::unique_ptr<QMessageBox> box_;
};

std::unique_ptr<QMessageBox> boxFor(const std::string& state) {
  if (state == "about") return MainWindow::makeAboutBox(nullptr);
  if (state == "forget") return QtAlertPresenter::makeBox(NodeLinkRules::forgetAlert("Den node")).box;
  if (state == "remove-tap") return QtAlertPresenter::makeBox(SetupRows::removeAlert()).box;
  return QtAlertPresenter::makeBox(Alert{"Quillary 1.4.3 is available \u2014 Calmer sync on busy networks.",
                                         "You have 1.4.2. The download is checked against its checksum before it opens.",
                                         {{"Download", AlertButton::Role::defaultAction},
                                          {"Not Now", AlertButton::Role::cancel}}})
      .box;
}

const GalleryRegistration alerts{GalleryEntry{
    "Alerts",
    {"about", "forget", "remove-tap", "update-offer"},
    [](const std::string& state) { return state == "about" ? QSize(560, 330) : QSize(520, 220); },
    [](GalleryEnv&, const std::string& state) -> std::unique_ptr<QWidget> {
      return std::make_unique<BoxHost>(boxFor(state));
    },
}};

}  // namespace
