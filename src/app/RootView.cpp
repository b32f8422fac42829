#include "app/RootView.hpp"

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "app/ModePanels.hpp"
#include "appservices/CrashNotice.hpp"
#include "appservices/Relocation.hpp"
#include "store/AppStore.hpp"
#include "ui/chrome/ArrayDock.hpp"
#include "ui/chrome/ArrayStrip.hpp"
#include "ui/chrome/ChainStrip.hpp"
#include "ui/chrome/ChromeBar.hpp"
#include "ui/chrome/CrashNoticeBar.hpp"
#include "ui/chrome/FormatHero.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "model/SnapshotMode.hpp"
#include "ui/listen/ListenPanel.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/listen/PlayerCards.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/listen/SoundstageView.hpp"
#include "ui/bridge/StoreSignal.hpp"

namespace {

constexpr int kConsoleSpacing = 12;
constexpr int kConsoleInset = 12;
constexpr double kToastFont = 12.5;
constexpr double kToastHInset = 18;
constexpr double kToastVInset = 12;
constexpr double kToastCorner = 12;
// Room around the frame for the plate's shadow (radius 24, 12 down).
constexpr double kShadowMargin = 36;
const Curve kToastCurve{Curve::Easing::easeInOut, 0.25};
const Spring kModeSpring{0.35, 0.85};

Shadow toastShadow() { return Shadow{QColor(0, 0, 0, 102), 24, QPointF(0, 12)}; }

QFont toastFont() { return kitFont(kToastFont); }

}  // namespace

// The mode panel's place, as tall as the row. A scrolling panel (Tune, Engineer) is as wide as it
// asks (the row clamps it to 330 ... 392) and fills the place, or stands at its own height and is
// cut at the bottom when it cannot be squeezed (its column stands whole, without a scroller, while
// snapshots render). The Listen panel fills the widest place, whatever it shows, and the row's
// height.
class ModePanelFrame final : public QWidget {
 public:
  ModePanelFrame() {
    setObjectName(QStringLiteral("ModePanelFrame"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
  }
  QWidget* current() const { return current_; }
  void setCurrent(QWidget* panel, bool fills) {
    fills_ = fills;
    if (panel->parentWidget() != this) {
      panel->setParent(this);
      panel->installEventFilter(this);
    }
    for (QObject* child : children()) {
      if (auto* w = qobject_cast<QWidget*>(child)) w->setVisible(w == panel);
    }
    current_ = panel;
    updateGeometry();
    place();
  }
  QSize sizeHint() const override {
    if (!current_) return QSize(0, 0);
    return QSize(fills_ ? current_->sizeHint().width() : RootView::kPanelMaxWidth, 0);
  }
  QSize minimumSizeHint() const override { return QSize(0, 0); }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == current_ && event->type() == QEvent::LayoutRequest) {
      updateGeometry();
      place();
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  void place() {
    if (!current_) return;
    int h = height();
    if (fills_) {
      // A snapshot's column stands whole at its own height; a scroller squeezes to its minimum.
      const int own = !SnapshotMode::enabled ? 0
                      : current_->hasHeightForWidth() ? current_->heightForWidth(width())
                                                      : current_->sizeHint().height();
      h = std::max({h, current_->minimumSizeHint().height(), own});
    }
    current_->setGeometry(0, 0, width(), h);
  }
  QWidget* current_ = nullptr;
  bool fills_ = true;
};

// The dock's place in the console column: the glass's capsule, as wide as the column and as tall
// as the bar. The dock itself is set over it with its shadow margins reaching out into the
// console's inset and the gaps around it, as a shadow takes no room of its own.
class DockItem final : public QWidgetItem {
 public:
  explicit DockItem(QWidget* dock) : QWidgetItem(dock) {}
  static QMargins shadow() {
    return QMargins(FloatingGlass::kShadowSide, FloatingGlass::kShadowSide, FloatingGlass::kShadowSide,
                    FloatingGlass::kShadowBelow);
  }
  QSize sizeHint() const override { return QWidgetItem::sizeHint().shrunkBy(shadow()); }
  QSize minimumSize() const override { return QWidgetItem::minimumSize().shrunkBy(shadow()); }
  QSize maximumSize() const override { return QWidgetItem::maximumSize().shrunkBy(shadow()); }
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  void setGeometry(const QRect& place) override { widget()->setGeometry(place.marginsAdded(shadow())); }
  QRect geometry() const override { return widget()->geometry().marginsRemoved(shadow()); }
};

// ---- the toast pill ----

namespace {

// The toast reads as a notification: Orca speaks a notification as it shows, and again when its
// text changes while it shows (told as a new show). A press dismisses it, as a click does.
class ToastAccessible final : public PressableAccessible {
 public:
  explicit ToastAccessible(ToastPill* toast) : PressableAccessible(toast, QAccessible::Notification) {}
};

QAccessibleInterface* toastFactory(const QString&, QObject* object) {
  if (auto* toast = dynamic_cast<ToastPill*>(object)) return new ToastAccessible(toast);
  return nullptr;
}

}  // namespace

ToastPill::ToastPill(UiContext& context, QWidget* parent)
    : ClickArea(
          [&context] {
            if (context.store) context.store->dismissToast();
          },
          parent),
      context_(context) {
  static const bool accessible = (QAccessible::installFactory(toastFactory), true);
  (void)accessible;
  setToolTip(QStringLiteral("Click to dismiss"));
  setAccessibleDescription(QStringLiteral("Dismisses this notice"));
  setCursor(Qt::PointingHandCursor);
}

void ToastPill::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  setAccessibleName(text_);
  update();
  if (isVisible()) {
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
  }
}

QRectF ToastPill::frameRect() const {
  return QRectF(rect()).adjusted(kShadowMargin, kShadowMargin, -kShadowMargin, -kShadowMargin);
}

double ToastPill::frameHeight() const {
  const double width = std::min(kMaxWidth, std::max(0.0, double(parentWidget() ? parentWidget()->width() : kMaxWidth) -
                                                              2 * kSideInset));
  QFontMetricsF fm(toastFont());
  const QRectF text = fm.boundingRect(QRectF(0, 0, std::max(1.0, width - 2 * kToastHInset), 1e6),
                                      Qt::TextWordWrap | Qt::AlignHCenter, text_);
  return std::ceil(text.height() + 2 * kToastVInset);
}

QRectF ToastPill::plateRect() const {
  const QRectF frame = frameRect();
  QFontMetricsF fm(toastFont());
  const QRectF text = fm.boundingRect(QRectF(0, 0, std::max(1.0, frame.width() - 2 * kToastHInset), 1e6),
                                      Qt::TextWordWrap | Qt::AlignHCenter, text_);
  const double w = std::min(frame.width(), std::ceil(text.width()) + 2 * kToastHInset);
  return QRectF(frame.center().x() - w / 2, frame.top(), w, frame.height());
}

void ToastPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF plate = plateRect();
  drawShadow(p, plate, kToastCorner, toastShadow());
  p.fillPath(roundedRect(plate, kToastCorner), context_.colour(D::raised));
  p.setFont(toastFont());
  p.setPen(context_.colour(D::ink));
  p.drawText(plate.adjusted(kToastHInset, kToastVInset, -kToastHInset, -kToastVInset),
             Qt::TextWordWrap | Qt::AlignCenter, text_);
}

void ToastPill::mousePressEvent(QMouseEvent* event) {
  // The whole frame takes the click; the shadow's margin lets it through.
  if (event->button() == Qt::LeftButton && !frameRect().contains(event->position())) {
    event->ignore();
    return;
  }
  ClickArea::mousePressEvent(event);
}

// ---- the root view ----

RootView::RootView(UiContext& context, QWidget* parent) : RootView(context, Services{}, parent) {}

RootView::RootView(UiContext& context, Services services, QWidget* parent)
    : QWidget(parent),
      context_(context),
      services_(std::move(services)),
      toastAppear_(kToastCurve, 0.0),
      panelAppear_(kModeSpring, 1.0) {
  if (!services_.crashNotice) services_.crashNotice = CrashNotice::shared();
  setAttribute(Qt::WA_OpaquePaintEvent);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(kConsoleInset, kConsoleInset, kConsoleInset, kConsoleInset);
  column->setSpacing(kConsoleSpacing);
  chrome_ = new ChromeBar(context_, services_.permissions);
  ChainStrip::Services chainServices;
  chainServices.activation = services_.activation;
  chainServices.frameClock = services_.frameClock;
  chainServices.permissions = services_.permissions;
  chain_ = new ChainStrip(context_, chainServices);
  column->addWidget(chrome_);
  column->addWidget(chain_);

  auto* row = new QHBoxLayout;
  row->setSpacing(kConsoleSpacing);
  stageColumn_ = new QVBoxLayout;
  stageColumn_->setSpacing(kConsoleSpacing);
  stage_ = new SoundstageView(context_);
  stageColumn_->addWidget(stage_, 1);
  row->addLayout(stageColumn_, 1);
  panelFrame_ = new ModePanelFrame;
  panelFrame_->setMinimumWidth(kPanelMinWidth);
  panelFrame_->setMaximumWidth(kPanelMaxWidth);
  row->addWidget(panelFrame_, 0);
  panelEffect_ = new QGraphicsOpacityEffect(panelFrame_);
  panelEffect_->setEnabled(false);
  panelFrame_->setGraphicsEffect(panelEffect_);
  panelFrames_ = new TransitionFrames(panelFrame_);
  column->addLayout(row, 1);
  dock_ = new ArrayDock(context_, this);
  column->addItem(new DockItem(dock_));
  // Under the panels, so its shadow margins over their feet never take their clicks.
  dock_->lower();

  toast_ = new ToastPill(context_, this);
  toastEffect_ = new QGraphicsOpacityEffect(toast_);
  toastEffect_->setOpacity(0);
  toast_->setGraphicsEffect(toastEffect_);
  toast_->hide();
  toastFrames_ = new TransitionFrames(toast_);
  crashBar_ = new CrashNoticeBar(context_, services_.crashNotice, this);
  crashBar_->installEventFilter(this);
  hero_ = new FormatHero(context_, this);

  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this, storeChanges({P::mode, P::live}), [this] {
      refreshStage();
      refreshModePanel();
    });
    context_.storeSignal->watch(this, storeChanges({P::toast}), [this] { refreshToast(); });
    context_.storeSignal->watch(this, storeChanges({P::showSetup}), [this] { refreshSetupSheet(); });
    context_.storeSignal->watch(this, storeChanges({P::sceneSavePrompt, P::sceneNameDraft}),
                                [this] { refreshSavePrompt(); });
  }
  refreshStage();
  refreshModePanel();
  refreshToast();
  refreshSetupSheet();
  refreshSavePrompt();
}

RootView::~RootView() {
  delete setupSheet_.data();
  delete savePrompt_.data();
}

QWidget* RootView::modePanel() const { return panelFrame_->current(); }
QWidget* RootView::modePanelFrame() const { return panelFrame_; }

void RootView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), context_.colour(D::ground)); }

void RootView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeOverlays();
}

bool RootView::eventFilter(QObject* watched, QEvent* event) {
  // The format hero stays over the overlays that raise themselves when they come.
  if (watched == crashBar_ && event->type() == QEvent::Show) hero_->raise();
  return QWidget::eventFilter(watched, event);
}

void RootView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A show the program asked for (the window opening or coming back from hidden); a window
  // system's own show (restoring a minimised window) is not a new appearance.
  if (!event->spontaneous()) firstShow();
}

void RootView::firstShow() {
  const bool relaunching = services_.relocationOffer ? services_.relocationOffer() : Relocation::offerIfNeeded();
  if (relaunching || !context_.store) return;
  context_.store->maybeShowSetup();
  context_.store->autoResumeIfWasLive();
}

bool RootView::columnMoves() const { return !KitAnimation::instant() && !context_.reduceMotion() && isVisible(); }

void RootView::springColumnItem(QWidget* item, bool entering) {
  const int natural = item->hasHeightForWidth() ? item->heightForWidth(stage_->width()) : item->sizeHint().height();
  const double from = entering ? 0 : item->height();
  const double to = entering ? std::max(natural, 0) : 0;
  auto spring = std::make_shared<AnimatedValue>(kModeSpring, 0.0);
  spring->setTarget(1, KitAnimation::now());
  auto done = std::make_shared<bool>(false);
  auto* frames = new TransitionFrames(item);
  QPointer<QWidget> guard(item);
  const auto step = [guard, spring, done, from, to, entering] {
    if (!guard || *done) return;
    const double now = KitAnimation::now();
    *done = !spring->running(now);
    if (*done) {
      if (!entering) {
        guard->hide();
        guard->deleteLater();
        return;
      }
      // Settled: the item takes its own height again.
      guard->setMinimumHeight(0);
      guard->setMaximumHeight(QWIDGETSIZE_MAX);
      return;
    }
    const int h = int(std::lround(std::max(0.0, from + (to - from) * spring->value(now))));
    guard->setMinimumHeight(0);
    guard->setMaximumHeight(h);
  };
  step();
  frames->start([done] { return !*done; }, step);
}

void RootView::refreshStage() {
  if (!context_.store) return;
  const AppStore& store = *context_.store;
  const bool listen = store.mode.get() == ConsoleMode::listen;
  const bool wantCard = !listen && store.live.get();
  // A change of mode moves the column with the console's spring: the card and the strip grow
  // in or shrink away, and the stage takes the height between.
  const bool modeChanged = stageMode_ && *stageMode_ != store.mode.get();
  stageMode_ = store.mode.get();
  const bool moves = modeChanged && columnMoves();
  const auto leave = [this, moves](QWidget* item) {
    if (moves) {
      springColumnItem(item, false);
    } else {
      delete item;
    }
  };
  if (wantCard && !card_) {
    card_ = new SlimPlayerCard(context_);
    stageColumn_->insertWidget(0, card_);
    if (moves) springColumnItem(card_, true);
  } else if (!wantCard && card_) {
    leave(card_);
    card_ = nullptr;
  }
  if (!listen && !strip_) {
    strip_ = new ArrayStrip(context_);
    stageColumn_->addWidget(strip_);
    if (moves) springColumnItem(strip_, true);
  } else if (listen && strip_) {
    leave(strip_);
    strip_ = nullptr;
  }
}

void RootView::refreshModePanel() {
  if (!context_.store) return;
  QWidget** slot = nullptr;
  switch (context_.store->mode.get()) {
    case ConsoleMode::listen: slot = &listenPanel_; break;
    case ConsoleMode::tune: slot = &tunePanel_; break;
    case ConsoleMode::engineer: slot = &engineerPanel_; break;
  }
  if (!*slot) {
    UiContext& ctx = context_;
    switch (context_.store->mode.get()) {
      case ConsoleMode::listen:
        *slot = new ListenPanel(ctx, [&ctx](QWidget* host) { return new ListenPlayerCard(ctx, nullptr, host); });
        break;
      case ConsoleMode::tune: *slot = ModePanels::makeTuneInspector(ctx); break;
      case ConsoleMode::engineer: *slot = ModePanels::makeEngineerPanel(ctx, services_.activation); break;
    }
  }
  panelFrame_->setCurrent(*slot, context_.store->mode.get() != ConsoleMode::listen);
  const ConsoleMode mode = context_.store->mode.get();
  const bool changed = shownMode_ && *shownMode_ != mode;
  shownMode_ = mode;
  if (changed) moveFocusInto(*slot);
  if (!changed) return;
  // The new panel springs in from transparent; instant while animations are off.
  panelAppear_ = AnimatedValue(kModeSpring, 0.0);
  panelAppear_.setTarget(1.0, KitAnimation::now());
  auto step = [this] {
    const double v = std::clamp(panelAppear_.value(KitAnimation::now()), 0.0, 1.0);
    panelEffect_->setOpacity(v);
    panelEffect_->setEnabled(v < 1.0);
  };
  step();
  panelFrames_->start([this] { return panelAppear_.running(KitAnimation::now()); }, step);
}

std::vector<QWidget*> RootView::tabOrder() const {
  // The console's parts as they stand on the screen: Qt's own order is the order widgets were
  // made in, and a mode's panel, the speaker cards and the stage's column items are made later.
  const QWidget* areas[] = {chrome_, chain_, card_, stage_, strip_, panelFrame_, dock_, toast_, crashBar_, hero_};
  const auto areaOf = [&areas](const QWidget* w) {
    for (size_t i = 0; i < std::size(areas); ++i) {
      if (areas[i] && (areas[i] == w || areas[i]->isAncestorOf(w))) return i;
    }
    return std::size(areas);
  };
  std::vector<std::pair<size_t, QWidget*>> stops;
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus)) stops.emplace_back(areaOf(w), w);
  }
  std::stable_sort(stops.begin(), stops.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<QWidget*> order;
  order.reserve(stops.size());
  for (const auto& stop : stops) order.push_back(stop.second);
  return order;
}

bool RootView::focusNextPrevChild(bool next) {
  // The order holds every control, shown or not: a control that is going (hidden or disabled
  // while it has the focus) hands the focus to its neighbour.
  const std::vector<QWidget*> order = tabOrder();
  const size_t n = order.size();
  const auto at = std::find(order.begin(), order.end(), QApplication::focusWidget());
  size_t i = at == order.end() ? (next ? n - 1 : 0) : size_t(at - order.begin());
  for (size_t tried = 0; tried < n; ++tried) {
    i = next ? (i + 1) % n : (i + n - 1) % n;
    QWidget* w = order[i];
    if (w->isEnabled() && w->isVisibleTo(this)) {
      w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
      return true;
    }
  }
  return QWidget::focusNextPrevChild(next);
}

void RootView::moveFocusInto(QWidget* panel) {
  // Nothing hidden keeps the focus: the keys would change what cannot be seen. A panel with no
  // control yet leaves the focus on the mode switcher.
  if (!isVisible() || focusFirstControl(panel)) return;
  focusFirstControl(chrome_);
}

void RootView::refreshToast() {
  if (!context_.store) return;
  const auto& text = context_.store->toast.get();
  if (text) toast_->setText(q(*text));
  const bool shown = text.has_value();
  if (shown == toastShown_) {
    placeToast();
    return;
  }
  toastShown_ = shown;
  toastAppear_.setTarget(shown ? 1.0 : 0.0, KitAnimation::now());
  if (shown) {
    toast_->show();
    toast_->raise();
    crashBar_->raise();
    hero_->raise();
  }
  auto step = [this] {
    placeToast();
    if (!toastShown_ && !toastAppear_.running(KitAnimation::now())) toast_->hide();
  };
  step();
  toastFrames_->start([this] { return toastAppear_.running(KitAnimation::now()); }, step);
}

void RootView::placeToast() {
  const double v = toastAppear_.value(KitAnimation::now());
  const double frameWidth = std::max(0.0, std::min(ToastPill::kMaxWidth, width() - 2 * ToastPill::kSideInset));
  const double h = toast_->frameHeight();
  const double top = height() - ToastPill::kBottomInset - h;
  // Moves in from the bottom edge as it fades in.
  const double offset = (1.0 - v) * (ToastPill::kBottomInset + h);
  const QRectF frame((width() - frameWidth) / 2, top + offset, frameWidth, h);
  toast_->setGeometry(frame.adjusted(-kShadowMargin, -kShadowMargin, kShadowMargin, kShadowMargin).toAlignedRect());
  toastEffect_->setOpacity(v);
  toastEffect_->setEnabled(v < 1.0);
}

void RootView::placeOverlays() {
  placeToast();
  crashBar_->placeIn(size());
}

void RootView::refreshSetupSheet() {
  if (!context_.store) return;
  const bool wanted = context_.store->showSetup.get();
  if (wanted && !setupSheet_) {
    auto* sheet = new QDialog(window());
    sheet->setWindowTitle(QStringLiteral("Setup"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(ModePanels::makeSetupView(context_, services_.activation, services_.permissions));
    std::weak_ptr<AppStore> weak = context_.store;
    connect(sheet, &QDialog::finished, this, [weak] {
      auto store = weak.lock();
      if (!store) return;
      store->showSetup.set(false);
      store->setupDidClose();
    });
    setupSheet_ = sheet;
    sheet->open();
  } else if (!wanted && setupSheet_) {
    setupSheet_->close();  // finished() runs setupDidClose once
  }
}

void RootView::refreshSavePrompt() {
  if (!context_.store) return;
  AppStore& store = *context_.store;
  if (store.sceneSavePrompt.get() && !savePrompt_) {
    auto* prompt = new QDialog(window());
    prompt->setWindowTitle(QStringLiteral("Save Scene"));
    prompt->setWindowModality(Qt::WindowModal);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(prompt);
    auto* title = plainLabel(QStringLiteral("Save Scene"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto* message = plainLabel(
        QStringLiteral("Snapshots every speaker\u2019s routing, trims, DSP and the engine settings under one name."));
    message->setWordWrap(true);
    layout->addWidget(message);
    auto* field = new QLineEdit;
    field->setPlaceholderText(QStringLiteral("Scene name"));
    field->setText(q(store.sceneNameDraft.get()));
    layout->addWidget(field);
    auto* buttons = new QDialogButtonBox;
    auto* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    auto* save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    save->setDefault(true);
    cancel->setObjectName(QStringLiteral("Cancel"));
    save->setObjectName(QStringLiteral("Save"));
    layout->addWidget(buttons);
    std::weak_ptr<AppStore> weak = context_.store;
    connect(field, &QLineEdit::textEdited, prompt, [weak](const QString& text) {
      if (auto s = weak.lock()) s->sceneNameDraft.set(text.toStdString());
    });
    connect(buttons, &QDialogButtonBox::accepted, prompt, [this] { answerSavePrompt(true); });
    connect(buttons, &QDialogButtonBox::rejected, prompt, [this] { answerSavePrompt(false); });
    // Closing the prompt any other way (Escape, the window's close button) is Cancel.
    connect(prompt, &QDialog::finished, this, [weak] {
      auto s = weak.lock();
      if (!s || !s->sceneSavePrompt.get()) return;
      s->sceneNameDraft.set("");
      s->sceneSavePrompt.set(false);
    });
    savePrompt_ = prompt;
    nameField_ = field;
    prompt->open();
  } else if (!store.sceneSavePrompt.get() && savePrompt_) {
    savePrompt_->close();
  }
  if (nameField_ && nameField_->text() != q(store.sceneNameDraft.get())) {
    nameField_->setText(q(store.sceneNameDraft.get()));
  }
}

void RootView::answerSavePrompt(bool save) {
  if (!context_.store) return;
  AppStore& store = *context_.store;
  // The name as typed; the store trims it and saves nothing for an empty one.
  if (save) store.saveScene(store.sceneNameDraft.get());
  store.sceneNameDraft.set("");
  store.sceneSavePrompt.set(false);
  if (savePrompt_) savePrompt_->close();
}
