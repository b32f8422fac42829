/*
 * Lays two pill buttons in a row and fades the row in and out as the notice gains or loses a
 * pending report. The model signal calls follow, which compares the pending state with shown_,
 * retargets one opacity value and runs frames that copy it to the graphics effect. The pills do
 * not touch the bar: they call the notice, and the bar reacts when the pending state changes.
 */
#include "ui/chrome/CrashNoticeBar.hpp"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>

#include "appservices/CrashNotice.hpp"
#include "model/Maker.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"

namespace {

constexpr double kPillFont = 12.5;
constexpr double kPillHInset = 20;
constexpr double kPillVInset = 8;
constexpr int kNoticePillSpacing = 8;
const Curve kFade{Curve::Easing::easeInOut, 0.25};

QFont noticePillFont() { return kitFont(kPillFont, FontWeight::semibold); }

}  // namespace

NoticePill::NoticePill(UiContext& context, QString title, bool filled, std::function<void()> action, QWidget* parent)
    : ClickArea(std::move(action), parent), context_(context), title_(std::move(title)), filled_(filled) {
  setAccessibleName(title_);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize NoticePill::sizeHint() const {
  QFontMetricsF fm(noticePillFont());
  // A title 30.4 points wide gives 30.4 + 40 = 70.4, rounded up to 71.
  return QSize(int(std::ceil(fm.horizontalAdvance(title_) + 2 * kPillHInset)),
               int(std::ceil(fm.height() + 2 * kPillVInset)));
}

void NoticePill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(capsule(QRectF(rect())), context_.colour(filled_ ? D::ink : D::raised));
  p.setFont(noticePillFont());
  p.setPen(context_.colour(filled_ ? D::ground : D::ink));
  p.drawText(QRectF(rect()), Qt::AlignCenter, title_);
}

CrashNoticeBar::CrashNoticeBar(UiContext& context, std::shared_ptr<CrashNotice> notice, QWidget* parent)
    : QWidget(parent),
      context_(context),
      notice_(std::move(notice)),
      signal_(ModelSignal::ofShared(notice_, this)),
      effect_(new QGraphicsOpacityEffect(this)),
      frames_(new TransitionFrames(this)),
      opacity_(kFade, 0.0) {
  // The pills refer to the notice weakly, so their callbacks do not prolong its life; once it is
  // gone a click does nothing.
  std::weak_ptr<CrashNotice> weak = notice_;
  send_ = new NoticePill(context_, QStringLiteral("Send"), true, [weak] {
    if (auto n = weak.lock()) n->send();
  });
  notNow_ = new NoticePill(context_, QStringLiteral("Not now"), false, [weak] {
    if (auto n = weak.lock()) n->notNow();
  });
  send_->setToolTip(plainToolTip(QStringLiteral("Opens a Mail draft to ") + q(Maker::supportEmail) +
                                 QStringLiteral(" with the report attached. Nothing is sent until you send it from Mail.")));
  notNow_->setToolTip(QStringLiteral("Keeps the report on this computer and does not ask again"));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kNoticePillSpacing);
  row->addWidget(send_, 0, Qt::AlignVCenter);
  row->addWidget(notNow_, 0, Qt::AlignVCenter);
  row->addStretch(1);
  setGraphicsEffect(effect_);
  effect_->setOpacity(0);
  // Only the pills take clicks: the rest of the row lets them through to the console.
  setAttribute(Qt::WA_TranslucentBackground);
  hide();
  signal_->watch(this, [this] { follow(); });
  // A report that is already pending at construction is picked up here, without waiting for a
  // signal.
  follow();
}

CrashNoticeBar::~CrashNoticeBar() = default;

void CrashNoticeBar::placeIn(QSize host) {
  // A host 800 wide gives the full 460, one of 400 gives 356, and one of 30 gives 0 instead of
  // -14.
  const int width = std::max(0, std::min(kMaxWidth, host.width() - 2 * kSideInset));
  const int height = sizeHint().height();
  setGeometry(kSideInset, host.height() - kBottomInset - height, width, height);
}

void CrashNoticeBar::follow() {
  const bool pending = notice_->pending().has_value();
  // A signal that leaves the pending state unchanged must not restart the fade.
  if (pending == shown_) return;
  shown_ = pending;
  const double now = KitAnimation::now();
  opacity_.setTarget(pending ? 1.0 : 0.0, now);
  // The widget has to be visible before it can fade in. For a fade-out, hiding is left to the step
  // below, after the last frame.
  if (pending) {
    show();
    raise();
  }
  auto step = [this] {
    const double now = KitAnimation::now();
    const double opacity = opacity_.value(now);
    effect_->setOpacity(opacity);
    // At full opacity the effect is left off: it only costs an extra pass.
    effect_->setEnabled(opacity < 1.0);
    // shown_ is tested as well, so a report that arrives during a fade-out keeps the bar visible.
    if (!shown_ && !opacity_.running(now)) hide();
  };
  // The step runs once right away, so the effect matches the new state before the first frame.
  step();
  frames_->start([this] { return opacity_.running(KitAnimation::now()); }, step);
}
