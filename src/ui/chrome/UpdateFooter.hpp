#pragma once
// UpdateFooter: the "UPDATES" section of the Setup sheet: a caption, the update state in one
// wrapping sentence, and a row of the pill ("Download" when an update is available, else
// "Check for Updates"; disabled while a check or download runs) and the mini "Check at launch"
// switch. It never shows an alert. It draws the state of an UpdateSource (the process's
// UpdateController in the window; a fake in tests) and repaints when it changes. GUI thread.
// (The window's alert presenter lives in ui/QtAlertPresenter.hpp.)
#include <QWidget>
#include <functional>
#include <memory>

#include "appservices/AlertPresenter.hpp"
#include "appservices/UpdateController.hpp"
#include "ui/kit/QtAlertPresenter.hpp"
#include "ui/kit/UiContext.hpp"

class DockSwitch;
class KitText;
class UpdatePill;
class WrappingText;

// What the footer reads and starts.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  virtual UpdateController::State state() const = 0;
  virtual bool autoCheck() const = 0;
  virtual void setAutoCheck(bool on) = 0;
  virtual void check() = 0;
  virtual void download() = 0;
  virtual uint64_t observe(std::function<void()> callback) = 0;
  virtual void unobserve(uint64_t id) = 0;
  // The running version name for the idle line.
  virtual std::optional<std::string> runningName() const { return UpdateController::runningName(); }

  // The source over a controller.
  static std::shared_ptr<UpdateSource> of(std::shared_ptr<UpdateController> controller);
};

class UpdateFooter final : public QWidget {
 public:
  static constexpr double kMiniSwitchScale = 0.65;

  UpdateFooter(UiContext& context, std::shared_ptr<UpdateSource> source, QWidget* parent = nullptr);
  ~UpdateFooter() override;

  QString stateLine() const;
  QWidget* pill() const;
  DockSwitch* autoCheckSwitch() const { return switch_; }

  void refresh();

 private:
  UiContext& context_;
  std::shared_ptr<UpdateSource> source_;
  uint64_t observation_ = 0;
  WrappingText* line_ = nullptr;
  UpdatePill* pill_ = nullptr;
  DockSwitch* switch_ = nullptr;
};

