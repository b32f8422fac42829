/*
 * Shows the activity log as a fixed-width panel with a title, a copy button and either a scrolling
 * list or an empty notice. The header is built once; rebuild() replaces the body from the store
 * whenever activityLog is delivered, and the constructor calls it once for the first content.
 * body_ is whichever widget is shown, while list_ points to the same widget only when there are
 * entries. After each rebuild, fitHost() lets the surrounding window take the new height.
 */
#include "ui/chrome/ActivityPopover.hpp"
#include "ui/kit/KitScroll.hpp"
#include "ui/bridge/QtString.hpp"

#include <QDateTime>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "model/EventLog.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitInput.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/TokenLabel.hpp"
#include "uilogic/ChromeBarRules.hpp"

namespace A = ActivityRules;

namespace {

constexpr int kInset = 16;
constexpr int kHeaderGap = 10;
constexpr int kRowSpacing = 8;
constexpr int kRowInnerSpacing = 10;


// A text button: 11-point D.ink2 text; the text's rectangle takes the click.
class TextButton final : public QWidget {
 public:
  TextButton(UiContext& context, QString title, std::function<void()> action)
      : context_(context), title_(std::move(title)), action_(std::move(action)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(title_);
    QFontMetricsF m(kitFont(11));
    // Rounded up, since cutting the fraction off could clip the last glyph: a width of 52.3
    // becomes 53.
    setFixedSize(int(std::ceil(m.horizontalAdvance(title_))), int(std::ceil(m.height())));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(kitFont(11));
    p.setPen(context_.colour(D::ink2));
    p.drawText(QRectF(rect()), Qt::AlignCenter, title_);
  }
  void mousePressEvent(QMouseEvent* e) override { click_.press(*e); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // The release point is tested against the whole rectangle, so gaps between letters count as
    // part of the button.
    QPainterPath hit;
    hit.addRect(QRectF(rect()));
    if (click_.release(*e, hit) && action_) action_();
  }

 private:
  UiContext& context_;
  QString title_;
  std::function<void()> action_;
  ClickGesture click_;
};

// Where events.log is, as the user reads it: the running log's file, else the support
// folder's.
std::string eventsLogShown() {
  auto log = EventLog::shared();
  const std::filesystem::path path = log ? log->fileURL() : EventLog::appSupportDir() / "events.log";
  const char* home = std::getenv("HOME");
  // getenv gives null when HOME is unset, and a null pointer must not be turned into a string.
  return A::homeRelative(path.string(), home ? home : "");
}

// Hours and minutes in the system locale's short time style (seconds dropped where the style
// has them, as the C locale's does).
QString timeOfDay(AppStore::Time date) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  const QLocale locale = QLocale::system();
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // Removes the seconds together with the separator before them, so "HH:mm:ss" becomes "HH:mm" and
  // a format without seconds is left as it is.
  format.remove(QRegularExpression("[:.]ss?"));
  return locale.toString(QDateTime::fromMSecsSinceEpoch(ms).time(), format);
}

}  // namespace

ActivityPopover::ActivityPopover(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAutoFillBackground(false);
  setFixedWidth(int(A::kWidth));
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(kInset, kInset, kInset, kInset);
  column_->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->addWidget(new SectionLabel(context_, q(A::kTitle), Shade{&D::ink2}), 0, Qt::AlignVCenter);
  header->addStretch(1);
  // The button captures the bare store pointer, so the store has to outlive this popover.
  AppStore* store = context_.store.get();
  copy_ = new TextButton(context_, q(A::kCopyDayLog), [store] { store->copyDayLog(); });
  // The path is worked out once here; the tooltip does not follow a log that starts or moves
  // later.
  copy_->setToolTip(QString::fromStdString(A::copyDayLogHelp(eventsLogShown())));
  header->addWidget(copy_, 0, Qt::AlignVCenter);
  column_->addLayout(header);
  column_->addSpacing(kHeaderGap);
  // This stretch must remain the last item of the column: rebuild() inserts the body at count() -
  // 1, which is the place just before it.
  column_->addStretch(1);  // a taller host leaves the room below the body

  context_.storeSignal->watch(this, storeChanges({StoreProp::activityLog}), [this] { rebuild(); });
  rebuild();
}

int ActivityPopover::rowCount() const {
  // list_ is null while the empty notice is shown, which gives 0. Otherwise the layout holds one
  // item per entry, so its count is the number of rows.
  if (!list_ || !list_->widget()) return 0;
  return list_->widget()->layout()->count();
}

QSize ActivityPopover::sizeHint() const { return QWidget::sizeHint(); }

void ActivityPopover::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), context_.colour(D::surface)); }

void ActivityPopover::fitHost() {
  // An open popover takes the new height at once (more or fewer rows).
  QWidget* host = window();
  // When the popover is its own top-level window there is no host to fit, and a hidden host is
  // left alone.
  if (host != this && host->isVisible()) host->adjustSize();
}

void ActivityPopover::rebuild() {
  if (body_) {
    column_->removeWidget(body_);
    // Deleted at once and not with deleteLater(), so the old body is gone before the new one is
    // measured and the host resized. Both pointers are cleared because they may refer to the same
    // widget.
    delete body_;
    body_ = nullptr;
    list_ = nullptr;
  }
  const auto& log = context_.store->activityLog.get();
  if (log.empty()) {
    body_ = new TokenLabel(context_, q(A::kEmpty), kitFont(12), Shade{&D::ink2});
    column_->insertWidget(column_->count() - 1, body_);
    fitHost();
    return;
  }
  // The width inside the two side insets, so 32 less than the panel.
  const int textWidth = int(A::kWidth) - 2 * kInset;
  auto* rows = new QWidget;
  rows->setAttribute(Qt::WA_TranslucentBackground);
  auto* stack = new QVBoxLayout(rows);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(kRowSpacing);
  const QFont timeFont = kitFont(10, FontWeight::regular, true);
  for (const auto& entry : log) {
    auto* row = new QWidget;
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(kRowInnerSpacing);
    line->addWidget(new KitText(context_, timeOfDay(entry.date), timeFont, Shade{&D::ink3}), 0, Qt::AlignTop);
    // Stretch 1 gives the text the width the time leaves over, and top alignment keeps the time
    // level with the first line of a wrapped entry.
    line->addWidget(new TokenLabel(context_, QString::fromStdString(entry.text), kitFont(12), Shade{&D::ink}), 1,
                    Qt::AlignTop);
    stack->addWidget(row);
  }
  // The scroll bar is always on, so its width can be taken off below without knowing first whether
  // the rows overflow.
  list_ = transparentScroller(rows, Qt::ScrollBarAlwaysOn);
  // As tall as the rows at the width they get, at most 260 points.
  const int rowsWidth = textWidth - list_->verticalScrollBar()->sizeHint().width();
  // The width has to be fixed before measuring, because wrapped text gets taller as it gets
  // narrower.
  rows->setFixedWidth(rowsWidth);
  stack->activate();
  // Rows that wrap are measured at the real width; the plain size hint serves only when no row's
  // height depends on it. Three one-line rows of 15 need 3 * 15 + 2 * 8 = 61.
  const int wanted = stack->hasHeightForWidth() ? stack->totalHeightForWidth(rowsWidth) : rows->sizeHint().height();
  // A short list keeps its own height and a longer one stops at the limit and scrolls.
  list_->setFixedHeight(std::min(wanted, int(A::kMaxListHeight)));
  body_ = list_;
  column_->insertWidget(column_->count() - 1, body_);
  fitHost();
}
