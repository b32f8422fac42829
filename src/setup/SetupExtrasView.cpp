#include "setup/SetupExtrasView.hpp"

#include <QShowEvent>
#include <QVBoxLayout>

#include "appservices/AlertPresenter.hpp"
#include "model/AudioServiceHealth.hpp"
#include "model/TapInstaller.hpp"
#include "nodes/list/Pi.hpp"
#include "platform/MainLoop.hpp"
#include "setup/PrivilegedRunGate.hpp"
#include "setup/SetupRowView.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/bridge/UiDesktop.hpp"

SetupExtrasView::SetupExtrasView(UiContext& context, QWidget* parent) : SetupExtrasView(context, Services{}, parent) {}

SetupExtrasView::SetupExtrasView(UiContext& context, Services services, QWidget* parent)
    : QWidget(parent), context_(context) {
  AudioServiceHealth::installSystemReaderOnce();
  setAttribute(Qt::WA_TranslucentBackground);
  auto handler = [this](const SetupAction& action) { act(action); };
  removeRow_ = new SetupRowView(context_, {}, handler, this);
  airPlayRow_ = new SetupRowView(context_, {}, handler, this);
  nodeRow_ = new SetupRowView(context_, {}, handler, this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(removeRow_);
  column->addWidget(airPlayRow_);
  column->addWidget(nodeRow_);
  column->addStretch(1);

  AppActivation* activation = services.activation ? services.activation : new AppActivation(this);
  connect(activation, &AppActivation::becameActive, this, [this] { refreshAirPlayCount(); });
  if (context_.storeSignal) {
    connect(context_.storeSignal, &StoreSignal::changed, this,
            [this](const StoreChanges& changes) { onStoreChanges(changes); });
  }
  if (context_.store) tapUID_ = store().discovery->tapUID();
  redraw();
}

void SetupExtrasView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) refreshAirPlayCount();  // not again when the window system maps it
}

void SetupExtrasView::onStoreChanges(const StoreChanges& changes) {
  auto has = [&](StoreProp p) { return changes.test(std::size_t(p)); };
  bool again = has(StoreProp::setupTick);
  if (has(StoreProp::discoveryEpoch)) {
    auto uid = store().discovery->tapUID();
    if (uid != tapUID_) {
      tapUID_ = std::move(uid);
      again = true;
    }
  }
  if (again) {
    refreshed();
  } else if (has(StoreProp::live)) {
    redraw();
  }
}

bool SetupExtrasView::removeRowShown() const { return !removeRow_->isHidden(); }

void SetupExtrasView::redraw() {
  const bool live = context_.store && store().live.get();
  const auto remove = SetupRows::removeTapRow(TapInstaller::anyInstalled(), live, removeNote_);
  if (remove) removeRow_->setModel(*remove);
  removeRow_->setVisible(remove.has_value());
  airPlayRow_->setModel(SetupRows::airPlayRow(airPlayCount_, live, airPlayNote_));
  std::vector<std::string> names;
  for (const auto& entry : NetNode::configuredNodes()) names.push_back(entry.name);
  nodeRow_->setModel(SetupRows::piNodeRow(names, NetNode::isOnlyOptInPi(), NetNode::piRowControl()));
}

void SetupExtrasView::act(const SetupAction& action) {
  switch (action.kind) {
    case SetupAction::Kind::removeTap: return removeTap();
    case SetupAction::Kind::resetAirPlay: return resetAirPlay();
    case SetupAction::Kind::lookForPi: return changeNodes(true);
    case SetupAction::Kind::stopLooking: return changeNodes(false);
    default: return;
  }
}

void SetupExtrasView::changeNodes(bool lookForPi) {
  if (lookForPi)
    NetNode::optInPiNode();
  else
    NetNode::optOutPiNode();
  ++nodeTick_;
  if (context_.store) store().refreshDevices();
  redraw();
}

void SetupExtrasView::refreshAirPlayCount() {
  airPlayCount_ = AudioServiceHealth::airPlayRegistrations(0);
  if (!SetupRows::piledUp(airPlayCount_)) airPlayNote_.reset();
  redraw();
}

void SetupExtrasView::refreshed() {
  refreshAirPlayCount();
  if (TapInstaller::anyInstalled()) removeNote_.reset();  // a driver is there again
  ++tick_;
  redraw();
}

void SetupExtrasView::removeTap() {
  if (store().live.get() || PrivilegedRunGate::taken()) return;
  auto presenter = AlertPresenter::shared();
  const int choice = presenter ? presenter->present(SetupRows::removeAlert()) : AlertPresenter::kNoChoice;
  if (choice != 0) return;
  // The alert ran modally: look again before anything changes.
  if (store().live.get() || !PrivilegedRunGate::take()) return;
  store().engine->releaseArrayDevice();  // no array device may hold the tap open
  QPointer<SetupExtrasView> guard(this);
  TapInstaller::runPrivilegedRemoveAsync([guard](std::optional<TapInstaller::Failure> failure) {
    PrivilegedRunGate::release();
    if (!guard) return;
    SetupExtrasView& view = *guard;
    if (failure) {
      view.removeNote_ = TapInstaller::removeFailureSentence(*failure);
      view.redraw();
      return;
    }
    view.removeNote_ = std::string(TapInstaller::dryRun() ? SetupRows::kRemoveDryRun : SetupRows::kRemoved);
    ++view.tick_;
    view.redraw();
    MainLoop::main().after(kRemoveFollowUpSeconds, [guard] {
      if (!guard) return;
      guard->store().refreshDevices();
      guard->refreshAirPlayCount();
      ++guard->tick_;
      guard->redraw();
    });
  });
}

void SetupExtrasView::resetAirPlay() {
  if (store().live.get() || PrivilegedRunGate::taken()) return;
  // Every sound on the computer pauses: the user confirms first.
  auto presenter = AlertPresenter::shared();
  const int choice = presenter ? presenter->present(SetupRows::resetAlert()) : AlertPresenter::kNoChoice;
  if (choice != 0) return;
  // The alert ran modally: look again before anything changes.
  if (store().live.get() || !PrivilegedRunGate::take()) return;
  QPointer<SetupExtrasView> guard(this);
  TapInstaller::runPrivilegedAirPlayResetAsync([guard](std::optional<TapInstaller::Failure> failure) {
    PrivilegedRunGate::release();
    if (!guard) return;
    SetupExtrasView& view = *guard;
    if (failure) {
      if (failure->kind == TapInstaller::Failure::Kind::cancelled)
        view.airPlayNote_.reset();
      else
        view.airPlayNote_ = TapInstaller::airPlayResetFailureSentence(*failure);
      view.redraw();
      return;
    }
    if (TapInstaller::dryRun())
      view.airPlayNote_ = std::string(SetupRows::kResetDryRun);
    else
      view.airPlayNote_.reset();
    view.redraw();
    MainLoop::main().after(kResetFollowUpSeconds, [guard] {
      if (!guard) return;
      guard->refreshAirPlayCount();
      ++guard->tick_;
      guard->redraw();
    });
  });
}
