/*
 * Sets Qt's platform variable where it is still absent, then builds the objects round the main
 * window. Members hand raw pointers on, so the portal comes before the settings that read it, and
 * the context is filled before the window takes it. The destructor unhooks the outside users
 * before the window goes.
 */
#include "app/WindowStart.hpp"

#include <cstdlib>

#include "app/QtWindowCapture.hpp"
#include "appservices/HouseholdMonitor.hpp"
#include "store/AppStore.hpp"
#include "ui/bridge/DesktopPortal.hpp"

namespace WindowStart {

namespace {

bool isSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

}  // namespace

void choosePlatform(bool snapshot) {
  // A QT_QPA_PLATFORM that is present but empty still counts as chosen, whereas an empty DISPLAY
  // counts as unset.
  if (std::getenv("QT_QPA_PLATFORM")) return;
  if (snapshot || (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY"))) setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace WindowStart

WindowParts::WindowParts(std::shared_ptr<AppStore> store, std::shared_ptr<QtWindowCapture> capture, bool portal,
                         RootView::Services services)
    : capture_(std::move(capture)) {
  if (portal) portal_ = std::make_unique<DesktopPortal>();
  appearance_ = std::make_unique<UiAppearance>(portal_.get());
  motion_ = std::make_unique<UiMotion>(portal_.get());
  store->desktop = desktop_.hooks();
  signal_ = std::make_unique<StoreSignal>(store);
  context_.store = std::move(store);
  context_.storeSignal = signal_.get();
  context_.appearance = appearance_.get();
  context_.motion = motion_.get();
  if (!services.activation) services.activation = &activation_;
  window_ = std::make_unique<MainWindow>(context_, std::move(services));
  desktop_.setAnnouncer(window_->rootView()->toastPill());
  if (capture_) capture_->setWindow(window_.get());
  HouseholdMonitor::setActivationHook(window_->activationHook());
}

WindowParts::~WindowParts() {
  HouseholdMonitor::setActivationHook({});
  if (capture_) capture_->setWindow(nullptr);
  // The hooks come from desktop_, which dies with this object while the store may live on.
  if (context_.store) context_.store->desktop = StoreDesktop{};
  window_.reset();
}
