#pragma once
// SetupView: the first-run Setup sheet: a header, the page of the three steps (install the
// system-audio tap, allow the microphone, find speakers and start) with the optional
// permissions and the updates in folds, and the footer's "Done" / "Skip for now" pill, which is
// the sheet's default action (Return) and ends Setup through AppStore::finishSetup().
//
// Each presentation makes a new sheet (install phase idle, folds closed, a fresh
// PermissionsModel). Showing it refreshes the permissions and clears setupOpensAtPermissions;
// they are refreshed again on every setupTick change and whenever the application becomes
// active. Every row is a SetupRowView redrawn in place from the store, the permissions and the
// sheet's own state.
//
// The install runs through the asynchronous privileged runner: the window keeps running while
// the password dialog is up, and the sheet goes on when the result arrives. GUI thread.
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "appservices/Permissions.hpp"
#include "model/TapInstaller.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/SetupRowModels.hpp"

class AppActivation;
class KitText;
class ModelSignal;
class QScrollArea;
class SetupFold;
class SetupPill;
class SetupRowView;
class UpdateSource;

class SetupView final : public QWidget {
 public:
  // Beyond the context. Absent ones: an activation signal of the sheet's own, the desktop's
  // permission probe, and no updates section.
  struct Services {
    AppActivation* activation = nullptr;
    std::shared_ptr<PermissionProbe> permissions;
    std::shared_ptr<UpdateSource> updates;
  };

  static constexpr double kWidth = 480;
  // The install starts this long after the press, once the row shows it is under way.
  static constexpr double kInstallDelaySeconds = 0.15;

  explicit SetupView(UiContext& context, QWidget* parent = nullptr);
  SetupView(UiContext& context, Services services, QWidget* parent = nullptr);
  ~SetupView() override;

  // The sheet's state and parts.
  const TapInstaller::Phase& tapPhase() const { return tapPhase_; }
  bool optionalOpen() const { return optionalOpen_; }
  bool moreOpen() const { return moreOpen_; }
  PermissionsModel& permissions() const { return *perms_; }
  SetupRowView* installRow() const { return installRow_; }
  SetupRowView* microphoneRow() const { return micRow_; }
  // The optional permission rows (Music, Spotify, Screen Recording) and the Bluetooth note.
  std::vector<SetupRowView*> optionalRows() const;
  SetupRowView* startRow() const { return startRow_; }
  SetupPill* footerPill() const { return footer_; }
  SetupFold* optionalFold() const { return optionalFold_; }
  SetupFold* updatesFold() const { return updatesFold_; }
  std::vector<KitText*> stepLabels() const { return stepLabels_; }
  // None in snapshot mode.
  QScrollArea* scrollArea() const { return scroll_; }

  // The actions behind the buttons.
  void installTap();
  void act(const SetupAction& action);

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* buildHeader();
  QWidget* buildPage();
  void setOptionalOpen(bool open);
  void setMoreOpen(bool open);
  void fitScrollArea();
  void redraw();
  int awakeSpeakers() const;
  AppStore& store() const { return *context_.store; }

  UiContext& context_;
  std::shared_ptr<PermissionsModel> perms_;
  TapInstaller::Phase tapPhase_;
  bool optionalOpen_ = false;
  bool moreOpen_ = false;
  std::shared_ptr<UpdateSource> updates_;
  ModelSignal* permsSignal_ = nullptr;
  std::vector<KitText*> stepLabels_;
  SetupRowView* installRow_ = nullptr;
  SetupRowView* micRow_ = nullptr;
  std::vector<SetupRowView*> optionalRows_;
  SetupRowView* startRow_ = nullptr;
  SetupFold* optionalFold_ = nullptr;
  QWidget* optionalContent_ = nullptr;
  SetupFold* updatesFold_ = nullptr;
  QWidget* updatesContent_ = nullptr;
  QWidget* page_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  SetupPill* footer_ = nullptr;
};
