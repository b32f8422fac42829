/*
 * Shows one setup task as a button that starts the task, or cancels it while it runs. The state is
 * not stored here: facts() collects it from the store whenever the text, the size or the look is
 * needed. refresh() turns these facts into targets for the animated opacity and progress, and the
 * mouse events do the same for hover. One set of transition frames repaints the button until all
 * three values have settled. A click becomes press() only when both the press and the release were
 * accepted.
 */
#include "ui/chrome/ArrayTaskButton.hpp"
#include "ui/kit/KeyboardControls.hpp"
#include "ui/bridge/QtString.hpp"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/Symbols.hpp"

namespace {

constexpr double kSymbolFrame = 15;
constexpr double kTaskSpacing = 9;
constexpr double kBarHeight = 2;


QFont taskTitleFont() { return kitFont(12.5, FontWeight::semibold); }
QFont percentFont() { return kitFont(11, FontWeight::regular, true); }
QFont stageFont() { return kitFont(10, FontWeight::medium); }
QFont resultFont() { return kitFont(10, FontWeight::regular, true); }

// One piece of text with its look. The colour is a pointer to a token and is resolved at painting,
// so the same list also serves sizeHint(), which needs no colour.
struct Text {
  QString text;
  QFont font;
  const ColourToken* colour;
};

// The texts after the title, by the face's detail.
std::vector<Text> detailTexts(const TaskButtonRules::Detail& d) {
  // A running task gives two texts, percentage and then stage; a failed or done one gives a single
  // text. With no detail the list is empty and the title stands alone.
  switch (d.kind) {
    case TaskButtonRules::Detail::Kind::running:
      return {{q(d.text), percentFont(), &D::ink}, {QString::fromStdString(d.stage), stageFont(), &D::ink2}};
    case TaskButtonRules::Detail::Kind::failed: return {{q(d.text), resultFont(), &D::alert}};
    case TaskButtonRules::Detail::Kind::done: return {{q(d.text), resultFont(), &D::ink2}};
    case TaskButtonRules::Detail::Kind::none: break;
  }
  return {};
}

}  // namespace

ArrayTaskButton::ArrayTaskButton(UiContext& context, TaskKind kind, QWidget* parent)
    : QWidget(parent), context_(context), kind_(kind), frames_(new TransitionFrames(this)) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_Hover);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this,
                                storeChanges({P::task, P::taskPct, P::taskStage, P::done, P::lastFailure, P::live,
                                              P::starting, P::speakers, P::tick}),
                                [this] { refresh(); });
  }
  // Sets the opacity to the present state before the first refresh(), so that a new button does
  // not begin with a fade.
  opacity_ = AnimatedValue(Curve{Curve::Easing::easeInOut, 0.2}, clickable() ? 1.0 : kDisabledOpacity);
  refresh();
}

// Builds a fresh snapshot on each call. Members without a source keep their defaults: no failure,
// no finish time for this kind, no engine.
TaskButtonRules::Facts ArrayTaskButton::facts() const {
  const AppStore& store = *context_.store;
  TaskButtonRules::Facts f;
  f.kind = kind_;
  f.task = store.task.get();
  f.stage = store.taskStage.get();
  if (const auto& failure = store.lastFailure.get()) {
    // The last failure may belong to another task, so its kind goes along with the message.
    f.failedKind = failure->kind;
    f.failureMessage = failure->message;
  }
  const auto& done = store.done.get();
  if (auto it = done.find(kind_); it != done.end()) f.doneAt = it->second;
  if (store.engine) f.supported = store.engine->supportedTasks();
  f.live = store.live.get();
  f.starting = store.starting.get();
  f.routedCount = store.routedCount();
  return f;
}

bool ArrayTaskButton::running() const { return facts().running(); }
bool ArrayTaskButton::enabled() const { return context_.store->canRun(kind_); }

double ArrayTaskButton::faceOpacity() const { return opacity_.value(KitAnimation::now()); }

void ArrayTaskButton::refresh() {
  const TaskButtonRules::Facts f = facts();
  const bool isRunning = f.running();
  const double now = KitAnimation::now();
  // A running button stays at full opacity even if the store would refuse a new run, because it
  // still serves to cancel.
  opacity_.setTarget(isRunning || enabled() ? 1.0 : kDisabledOpacity, now);
  const double pct = context_.store->taskPct.get();
  // The finite check comes first since std::clamp passes NaN through. A value of 1.2 becomes 1,
  // while NaN, infinity or a task that is not running sends the bar to 0.
  progress_.setTarget(isRunning && std::isfinite(pct) ? std::clamp(pct, 0.0, 1.0) : 0.0, now);
  setToolTip(QString::fromStdString(TaskButtonRules::helpText(f)));
  setAccessibleName(QString::fromStdString(TaskButtonRules::accessibleName(kind_, isRunning)));
  // Percentage, stage and result change the width of the button.
  updateGeometry();
  animate();
}

void ArrayTaskButton::animate() {
  // The three values share these frames, so repainting goes on while at least one of them is
  // moving.
  frames_->start([this] {
    const double now = KitAnimation::now();
    return hover_.running(now) || opacity_.running(now) || progress_.running(now);
  });
}

void ArrayTaskButton::press() {
  AppStore& store = *context_.store;
  if (running()) {
    // Without a task in the store there is nothing to cancel; the press then does nothing, and it
    // does not go on to start a run either.
    if (store.task.get()) {
      // Set before the engine is asked, so the button shows the cancel at once and a stage written
      // during cancelTask() is not overwritten.
      store.taskStage.set(std::string(TaskButtonRules::kCanceling));
      if (store.engine) store.engine->cancelTask();
    }
    return;
  }
  store.run(kind_, nullptr, false);  // the store checks again and may refuse
}

QSize ArrayTaskButton::sizeHint() const {
  // Adds up the same parts in the same order as paintEvent(). With a title of 70, a percentage of
  // 24.5 and a stage of 40 the sum is 15 + 9 + 70 + 9 + 24.5 + 9 + 40 = 176.5 plus the two
  // paddings, rounded up.
  double w = 2 * kPadding + kSymbolFrame + kTaskSpacing + QFontMetricsF(taskTitleFont()).horizontalAdvance(q(TaskButtonRules::title(kind_)));
  for (const auto& t : detailTexts(TaskButtonRules::detail(facts(), context_.store->taskPct.get())))
    w += kTaskSpacing + QFontMetricsF(t.font).horizontalAdvance(t.text);
  return QSize(int(std::ceil(w)), int(kHeight));
}

void ArrayTaskButton::paintEvent(QPaintEvent*) {
  const double now = KitAnimation::now();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setOpacity(opacity_.value(now) * (pressed_ ? kPressedOpacity : 1.0));
  const QRectF r(rect());
  const QPainterPath shape = roundedRect(r, kRadius);
  // The clip rounds the ends of the progress bar, which is drawn as a plain rectangle along the
  // bottom edge.
  p.setClipPath(shape);
  // A button that cannot be started shows no hover tint. Otherwise the fill rises from 0.06 to
  // 0.11; halfway through it is 0.085.
  const double hover = enabled() ? hover_.value(now) : 0.0;
  p.fillPath(shape, context_.colour(D::ink, 0.06 + 0.05 * hover));
  p.setPen(QPen(context_.colour(D::hair), 1));
  p.drawPath(roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), kRadius - 0.5));

  const double mid = r.height() / 2;
  double x = kPadding;
  Symbols::draw(p, TaskButtonRules::symbol(kind_), QPointF(x + kSymbolFrame / 2, mid), 12, FontWeight::semibold,
                context_.colour(D::ink));
  x += kSymbolFrame + kTaskSpacing;
  std::vector<Text> texts{{q(TaskButtonRules::title(kind_)), taskTitleFont(), &D::ink}};
  for (auto& t : detailTexts(TaskButtonRules::detail(facts(), context_.store->taskPct.get()))) texts.push_back(std::move(t));
  for (const auto& t : texts) {
    QFontMetricsF m(t.font);
    p.setFont(t.font);
    p.setPen(context_.colour(*t.colour));
    p.drawText(QPointF(x, mid + (m.ascent() - m.descent()) / 2), t.text);
    x += m.horizontalAdvance(t.text) + kTaskSpacing;
  }

  // The bar grows from the left: a width of 200 at progress 0.35 gives 70 points.
  const double bar = r.width() * progress_.value(now);
  if (bar > 0) p.fillRect(QRectF(0, r.height() - kBarHeight, bar, kBarHeight), context_.colour(D::ink));
}

void ArrayTaskButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !clickable()) return;
  pressed_ = true;
  update();
}

void ArrayTaskButton::mouseReleaseEvent(QMouseEvent* event) {
  // The flag is cleared before any return, so the pressed look ends with the release whatever
  // becomes of the click.
  const bool wasPressed = pressed_;
  pressed_ = false;
  update();
  // clickable() is asked again because the store may have changed between press and release.
  if (event->button() != Qt::LeftButton || !wasPressed || !clickable()) return;
  // Tested against the rounded shape, so letting go in a cut-off corner does not count.
  if (roundedRect(QRectF(rect()), kRadius).contains(event->position())) press();
}

void ArrayTaskButton::enterEvent(QEnterEvent*) {
  hovering_ = true;
  // Hover is followed even while the button is disabled; paintEvent() decides whether it shows.
  hover_.setTarget(1, KitAnimation::now());
  animate();
}

void ArrayTaskButton::leaveEvent(QEvent*) {
  hovering_ = false;
  hover_.setTarget(0, KitAnimation::now());
  animate();
}
