/*
 * Builds the Setup sheet's widgets once and from then on only rewrites their contents. redraw() is
 * the single place where store, permissions and install phase become row models; store changes,
 * permission changes and the sheet's own actions lead to it. Buttons come back the other way: a
 * row hands its SetupAction to act(), which changes the store, the permissions or tapPhase_. The
 * store signal does not cover tapPhase_, so code that sets it must call redraw() itself. The
 * install is a chain of callbacks that can outlive the sheet, so each holds a guarded pointer to
 * it and a weak one to the store.
 */
#include "setup/SetupView.hpp"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "model/SetupSteps.hpp"
#include "model/SnapshotMode.hpp"
#include "platform/DesktopServices.hpp"
#include "platform/MainLoop.hpp"
#include "setup/PrivilegedRunGate.hpp"
#include "setup/SetupFold.hpp"
#include "setup/SetupRowView.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/bridge/UiDesktop.hpp"
#include "ui/chrome/UpdateFooter.hpp"

namespace {

constexpr int kPadding = 24;
constexpr int kHeaderBelow = 12;
constexpr int kFooterAbove = 18;
constexpr int kPageTrailing = 6;
constexpr int kStepAbove = 16;
constexpr int kStepBelow = 4;
constexpr int kOptionalAbove = 8;
constexpr int kUpdatesAbove = 16;
// The horizontal insets add up: 480 wide less 24 on both sides leaves 432, the page's trailing 6
// leaves 426, and a fold's content gets at most 426 - 17 = 409, less whatever the scroll bar
// takes.
constexpr int kFoldIndent = 17;
constexpr int kBadgeSize = 26;

// The header's badge: a ring with a dot at its centre.
class SetupBadge final : public QWidget {
 public:
  explicit SetupBadge(UiContext& context, QWidget* parent = nullptr) : QWidget(parent), context_(context) {
    setFixedSize(kBadgeSize, kBadgeSize);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    constexpr double stroke = 1.5;
    p.setPen(QPen(context_.colour(D::ink2), stroke));
    p.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the ring is inset by half the stroke: 0.75 on each side of
    // 26 gives a 24.5 wide path whose outer edge just touches the widget's bounds instead of being
    // clipped.
    p.drawEllipse(QRectF(rect()).adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2));
    p.setPen(Qt::NoPen);
    p.setBrush(context_.colour(D::ink));
    // 26 / 2 - 4 = 9, so the dot spans 9 to 17 both ways.
    p.drawEllipse(QRectF(kBadgeSize / 2.0 - 4, kBadgeSize / 2.0 - 4, 8, 8));
  }

 private:
  UiContext& context_;
};

// A scroll area as tall as its page, up to its maximum height.
class PageScroll final : public QScrollArea {
 public:
  using QScrollArea::QScrollArea;
  QSize sizeHint() const override {
    const QWidget* page = widget();
    const int pageHeight = page ? page->sizeHint().height() : 0;
    // Reads the current maximum, so fitScrollArea() must set that before it asks for a new layout.
    // With a maximum of 500, a page of 300 gives 300 and a page of 700 gives 500 and scrolls.
    return QSize(QScrollArea::sizeHint().width(), std::min(pageHeight, maximumHeight()));
  }
};

// The height of the screen that holds the widget's window, else of the primary screen.
std::optional<double> screenHeight(const QWidget* widget) {
  QScreen* screen = widget->window() ? widget->window()->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  // The available geometry leaves out space the desktop reserves, such as panels. With no screen
  // at all the result is none, which SetupRows::scrollHeight() takes as its input too.
  return screen->availableGeometry().height();
}

}  // namespace

SetupView::SetupView(UiContext& context, QWidget* parent) : SetupView(context, Services{}, parent) {}

SetupView::SetupView(UiContext& context, Services services, QWidget* parent)
    : QWidget(parent),
      context_(context),
      perms_(PermissionsModel::make(services.permissions)),
      updates_(std::move(services.updates)) {
  setAttribute(Qt::WA_StyledBackground, false);
  setFocusPolicy(Qt::StrongFocus);
  setFixedWidth(int(kWidth));
  setAccessibleName(q(SetupRows::kHeaderTitle));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column->setSpacing(0);
  column->addWidget(buildHeader());
  column->addSpacing(kHeaderBelow);
  page_ = buildPage();
  // A snapshot shows the page at its full height; scroll_ then stays null, and fitScrollArea()
  // does nothing.
  if (SnapshotMode::enabled) {
    column->addWidget(page_);
  } else {
    scroll_ = new PageScroll(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setWidget(page_);
    column->addWidget(scroll_);
    fitScrollArea();
  }
  column->addStretch(1);
  column->addSpacing(kFooterAbove);
  auto* footer = new QHBoxLayout;
  footer->addStretch(1);
  // The label stays empty until the first redraw(), which picks it by whether the tap is present.
  footer_ = new SetupPill(context_, {}, SetupPill::kSheetPrimary, [this] { store().finishSetup(); }, this);
  footer->addWidget(footer_);
  column->addLayout(footer);

  // A signal made here is a child of the sheet and goes with it; one passed in stays its owner's.
  AppActivation* activation = services.activation ? services.activation : new AppActivation(this);
  connect(activation, &AppActivation::becameActive, this, [this] { perms_->refresh(); });
  permsSignal_ = ModelSignal::of(*perms_, this);
  connect(permsSignal_, &ModelSignal::changed, this, [this] { redraw(); });
  if (context_.storeSignal) {
    using P = StoreProp;
    // What redraw() reads from the store. The tap's name, UID and presence come from the
    // discovery, which is no property, so discoveryEpoch stands in for them. A property newly read
    // in redraw() must be added here, or the rows go stale.
    const StoreChanges reads = storeChanges(
        {P::discoveryEpoch, P::speakers, P::live, P::setupTick, P::demoPlaying, P::demoStarting});
    connect(context_.storeSignal, &StoreSignal::changed, this, [this, reads](const StoreChanges& changes) {
      // The refresh comes before the redraw so that the rows show the new permission states.
      // setupTick is in the set above as well, so a tick redraws even when no permission changed.
      if (changes.test(std::size_t(StoreProp::setupTick))) perms_->refresh();
      if ((changes & reads).any()) redraw();
    });
  }
  // The rows and step labels were built empty; this fills them before the sheet is first shown.
  redraw();
}

// Qt deletes child objects in the base class destructor, which runs after members such as perms_
// are destroyed. Left to that, the signal would outlive the sheet's hold on the model it observes.
SetupView::~SetupView() {
  // The model's observation ends before the model.
  delete permsSignal_;
  permsSignal_ = nullptr;
}

QWidget* SetupView::buildHeader() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new SetupBadge(context_, header), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addWidget(new KitText(context_, q(SetupRows::kHeaderTitle), kitFont(16, FontWeight::bold), Shade{&D::ink}));
  texts->addWidget(
      new KitText(context_, q(SetupRows::kHeaderSubtitle), kitFont(11, FontWeight::medium), Shade{&D::ink2}));
  row->addLayout(texts);
  row->addStretch(1);
  header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  return header;
}

// Creation order matters: stepLabel() appends to stepLabels_, and redraw() pairs those labels by
// index with the steps from SetupSteps::rows(). A step added or moved here must move there too.
QWidget* SetupView::buildPage() {
  auto* page = new QWidget;
  page->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, kPageTrailing, 0);
  column->setSpacing(0);
  auto handler = [this](const SetupAction& action) { act(action); };

  auto stepLabel = [&](bool first) {
    if (!first) column->addSpacing(kStepAbove);
    auto* label = new KitText(context_, {}, kitFont(9.5, FontWeight::bold, false, 1.14), Shade{&D::ink3}, page);
    column->addWidget(label);
    column->addSpacing(kStepBelow);
    stepLabels_.push_back(label);
  };
  // Wraps the content in an indented box that starts hidden, matching optionalOpen_ and moreOpen_,
  // which start false. Adding the content to the layout also gives it its parent.
  auto folded = [&](QWidget* content) {
    auto* box = new QWidget(page);
    auto* indent = new QVBoxLayout(box);
    indent->setContentsMargins(kFoldIndent, 0, 0, 0);
    indent->setSpacing(0);
    indent->addWidget(content);
    box->setVisible(false);
    return box;
  };

  stepLabel(true);
  installRow_ = new SetupRowView(context_, {}, handler, page);
  column->addWidget(installRow_);
  stepLabel(false);
  micRow_ = new SetupRowView(context_, {}, handler, page);
  column->addWidget(micRow_);

  column->addSpacing(kOptionalAbove);
  optionalFold_ = new SetupFold(context_, q(SetupRows::kOptionalFold), [this] { setOptionalOpen(!optionalOpen_); }, page);
  column->addWidget(optionalFold_);
  auto* optional = new QWidget;
  auto* optionalColumn = new QVBoxLayout(optional);
  optionalColumn->setContentsMargins(0, 0, 0, 0);
  optionalColumn->setSpacing(0);
  // One row more than there are optional kinds: the last one carries the Bluetooth note. redraw()
  // relies on this count when it indexes the rows.
  for (std::size_t i = 0; i < std::size(SetupRows::kOptionalKinds) + 1; ++i) {
    auto* row = new SetupRowView(context_, {}, handler, optional);
    optionalColumn->addWidget(row);
    optionalRows_.push_back(row);
  }
  optionalContent_ = folded(optional);
  column->addWidget(optionalContent_);

  stepLabel(false);
  startRow_ = new SetupRowView(context_, {}, handler, page);
  column->addWidget(startRow_);

  column->addSpacing(kUpdatesAbove);
  updatesFold_ = new SetupFold(context_, q(SetupRows::kUpdatesFold), [this] { setMoreOpen(!moreOpen_); }, page);
  column->addWidget(updatesFold_);
  auto* updates = new QWidget;
  auto* updatesColumn = new QVBoxLayout(updates);
  updatesColumn->setContentsMargins(0, 0, 0, 0);
  updatesColumn->setSpacing(0);
  if (updates_) updatesColumn->addWidget(new UpdateFooter(context_, updates_, updates));
  updatesContent_ = folded(updates);
  column->addWidget(updatesContent_);
  column->addStretch(1);
  return page;
}

std::vector<SetupRowView*> SetupView::optionalRows() const { return optionalRows_; }

// The content changes visibility before the refit because Qt layouts leave hidden widgets out of
// the size hint; the scroll area must measure the page as it now stands.
void SetupView::setOptionalOpen(bool open) {
  optionalOpen_ = open;
  optionalFold_->setOpen(open);
  optionalContent_->setVisible(open);
  fitScrollArea();
}

void SetupView::setMoreOpen(bool open) {
  moreOpen_ = open;
  updatesFold_->setOpen(open);
  updatesContent_->setVisible(open);
  fitScrollArea();
}

void SetupView::fitScrollArea() {
  if (!scroll_) return;
  scroll_->setMaximumHeight(int(SetupRows::scrollHeight(screenHeight(this))));
  // Opening a fold usually leaves the maximum as it was, and setting an equal value triggers no
  // layout. This call makes the layout ask PageScroll for its height again.
  scroll_->updateGeometry();
}

void SetupView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous()) return;  // the window system mapping a window shown already
  // Fitted again here because the window, and with it the screen, may differ from what the
  // constructor saw.
  fitScrollArea();
  perms_->refresh();
  // The request to open at the permissions is used up by this showing, so it does not carry over
  // to a later one.
  if (context_.store) store().setupOpensAtPermissions.set(false);
}

void SetupView::keyPressEvent(QKeyEvent* event) {
  // Return is the main key and Enter the keypad's. A key press that a focused child ignores
  // travels up to its parent, so it can arrive here from inside the sheet as well.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    store().finishSetup();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SetupView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), context_.colour(D::surface));
}

// Counts by status alone: of four listed speakers, two connected, one ready and one lost, the
// result is 3.
int SetupView::awakeSpeakers() const {
  int n = 0;
  for (const auto& speaker : store().speakers.get()) {
    if (speaker.status == DeviceStatus::connected || speaker.status == DeviceStatus::ready) ++n;
  }
  return n;
}

// Needs the store and returns without one. It writes only to widgets, so it can run as often as
// signals arrive.
void SetupView::redraw() {
  if (!context_.store) return;
  AppStore& s = store();
  const bool tapPresent = s.discovery->tapPresent();
  const auto& states = perms_->states();
  const PermissionState mic = SetupRows::stateOf(states, PermissionKind::microphone);
  const int awake = awakeSpeakers();
  const auto rows = SetupSteps::rows({tapPresent, mic == PermissionState::allowed, awake});
  for (std::size_t i = 0; i < rows.size() && i < stepLabels_.size(); ++i)
    stepLabels_[i]->setText(q(SetupRows::stepLabel(rows[i])));

  // Combines what the discovery and store report with the sheet's own install phase; the plan made
  // from these facts decides what the install row says and offers.
  const auto facts = TapInstaller::facts(s.discovery->tapName(), s.discovery->tapUID(), s.live.get(), tapPhase_);
  installRow_->setModel(SetupRows::installRow(TapInstaller::plan(facts)));
  micRow_->setModel(SetupRows::permissionRow(PermissionKind::microphone, mic));
  std::size_t i = 0;
  for (PermissionKind kind : SetupRows::kOptionalKinds)
    optionalRows_[i++]->setModel(SetupRows::permissionRow(kind, SetupRows::stateOf(states, kind)));
  // The loop leaves i at the number of optional kinds, which is the index of the extra row.
  optionalRows_[i]->setModel(SetupRows::bluetoothNote());
  // rows[2] is the third step, find speakers and start, so SetupSteps::rows() must keep that
  // order.
  startRow_->setModel(SetupRows::startRow(rows[2], awake, s.demoPlaying.get(), s.demoStarting.get()));
  footer_->setLabel(q(SetupRows::footerTitle(tapPresent)));
}

void SetupView::act(const SetupAction& action) {
  using Kind = SetupAction::Kind;
  switch (action.kind) {
    case Kind::install:
    case Kind::update: return installTap();
    case Kind::recheck:
      // Drops the outcome of an earlier install, such as a failure, so that the row is judged
      // again from the refreshed devices.
      tapPhase_ = TapInstaller::Phase::idle();
      store().refreshDevices();
      return redraw();
    case Kind::permission: {
      // The callback holds the store weakly, so a pending permission request neither keeps it
      // alive nor touches it once it is gone.
      std::weak_ptr<AppStore> weak = context_.store;
      perms_->act(action.permission, [weak] {
        if (auto s = weak.lock()) s->requestMicPermission();
      });
      return redraw();
    }
    case Kind::retry:
      perms_->refresh();
      // Advancing the tick tells every observer of setupTick; for this sheet it brings another
      // refresh and the redraw, which is why none is called here.
      store().setupTick.set(store().setupTick.get() + 1);
      return;
    case Kind::pairBluetooth: {
      auto desktop = DesktopServices::shared();
      if (!desktop) return;
      // Passes the path lookup in so that the command can be chosen by what is installed; with no
      // command the press does nothing.
      if (auto command = SetupRows::bluetoothSettingsCommand(DesktopServices::isOnPath))
        desktop->startProgram(*command);
      return;
    }
    case Kind::playDemo: return store().playDemo();
    default: return;
  }
}

// Refuses silently while the array is live or another privileged run holds the gate. The early
// returns all come before the gate is taken, so none has to give it back; after that, each path
// must release it exactly once.
void SetupView::installTap() {
  if (store().live.get() || PrivilegedRunGate::taken()) return;
  const auto driver = TapInstaller::bundledFragment();
  if (!driver) return;
  // The engine lets go of its array device before the privileged step starts to change the tap
  // beneath it.
  store().engine->releaseArrayDevice();
  PrivilegedRunGate::take();
  tapPhase_ = TapInstaller::Phase::installing();
  redraw();
  QPointer<SetupView> guard(this);
  std::weak_ptr<AppStore> weakStore = context_.store;
  // The 0.15 s pause returns to the main loop, so the row can paint its installing state first.
  // The driver is copied into the callback because the local is gone by then.
  MainLoop::main().after(kInstallDelaySeconds, [guard, weakStore, source = *driver] {
    if (!guard) {
      // The sheet was closed during the pause: nothing has been started, so the gate is released
      // here and the install is dropped.
      PrivilegedRunGate::release();
      return;
    }
    TapInstaller::runPrivilegedStepAsync(source, [guard, weakStore](std::optional<TapInstaller::Failure> failure) {
      // Released before any check, so a sheet closed during the password dialog cannot leave the
      // gate taken and block later installs.
      PrivilegedRunGate::release();
      if (!guard) return;
      if (failure) {
        guard->tapPhase_ = TapInstaller::Phase::failed(*failure);
        return guard->redraw();
      }
      // A dry run ends here with its own phase and does not wait for a tap.
      if (TapInstaller::dryRun()) {
        guard->tapPhase_ = TapInstaller::Phase::dryRun();
        return guard->redraw();
      }
      auto s = weakStore.lock();
      if (!s) return;
      guard->tapPhase_ = TapInstaller::Phase::waiting();
      guard->redraw();
      // Success of the privileged step is not the end: the row returns to idle only once this
      // application's tap is seen, and otherwise shows a timeout.
      s->waitForOwnTap(TapInstaller::kDeviceWaitSeconds, [guard, weakStore](bool found) {
        if (guard) {
          guard->tapPhase_ = found ? TapInstaller::Phase::idle() : TapInstaller::Phase::failed(TapInstaller::Failure::timedOut());
          guard->redraw();
        }
        // Runs whether or not the tap was found and even if this sheet has closed, so that other
        // observers of setupTick look again.
        if (auto s = weakStore.lock()) s->setupTick.set(s->setupTick.get() + 1);
      });
    });
  });
}
