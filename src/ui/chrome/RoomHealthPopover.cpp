/*
 * Shows a health summary in a popover opened from an anchor widget. RoomHealthHook filters the
 * anchor's events, flips its shown flag on a click and has the view load its data before the
 * popover syncs. RoomHealthView pulls a summary from its source, remakes its whole body from it
 * and repeats this on a main loop timer until it is hidden or destroyed. A store change lays out
 * the last summary again without asking the source, because only the grade badges depend on the
 * store.
 */
#include "ui/chrome/RoomHealthPopover.hpp"
#include "ui/bridge/QtString.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QVBoxLayout>
#include <chrono>
#include <cmath>

#include "nodes/health/RoomHealthRecorder.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/Popover.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/RoomHealthTexts.hpp"

namespace HealthTexts = RoomHealthTexts;
using RoomHealth::Mark;

namespace {

constexpr int kHealthSectionGap = 10;
constexpr int kRowGap = 10;
constexpr int kRowLineGap = 4;
constexpr int kNameBadgeGap = 8;
constexpr int kStatGap = 18;
constexpr char kButtonRoleProperty[] = "quillaryAccessibleButton";


// A 1-point full-width bar in D.hair.
class Divider final : public QWidget {
 public:
  explicit Divider(UiContext& context) : context_(context) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), context_.colour(D::hair)); }

 private:
  UiContext& context_;
};

// A widget marked with the button property reads as a button to accessibility.
QAccessibleInterface* buttonRoleFactory(const QString&, QObject* object) {
  // Qt asks this factory about objects of every kind, so anything that is not a marked widget gets
  // null, which leaves it to the other factories.
  auto* widget = qobject_cast<QWidget*>(object);
  if (widget && widget->property(kButtonRoleProperty).toBool()) return new PressableAccessible(widget);
  return nullptr;
}

void markAsButton(QWidget* widget) {
  // The static initialiser runs once, so the factory is installed a single time however many
  // widgets are marked.
  static const bool installed = [] {
    QAccessible::installFactory(buttonRoleFactory);
    return true;
  }();
  (void)installed;
  // Has to be set before anything asks for the widget's accessible interface, because Qt caches
  // the interface it has made for an object.
  widget->setProperty(kButtonRoleProperty, true);
}

QWidget* statCell(UiContext& context, const HealthTexts::StatCell& cell) {
  // Has no parent yet; the layout the caller adds it to brings it into the body, which then owns
  // it.
  auto* box = new QWidget;
  box->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(new KitText(context, q(cell.caption).toUpper(), kitFont(9.5, FontWeight::medium, false, 0.5),
                                Shade{&D::ink3}));
  column->addWidget(new KitText(context, q(cell.value), kitFont(12, FontWeight::regular, true), Shade{&D::ink}));
  return box;
}

}  // namespace

// ---- TailText ----

TailText::TailText(UiContext& context, const QString& text, QFont font, Shade colour, QWidget* parent)
    : KitText(context, text, font, colour, parent), font_(std::move(font)) {
  // Ignored lets the layout make the label narrower than its text; the text is then cut at paint
  // time.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
}

// Cut to the current width on each call, so the result follows a resize and matches what is
// painted.
QString TailText::shownText() const { return QFontMetricsF(font_).elidedText(text(), Qt::ElideRight, width()); }

// A minimum width of 0 keeps a long name from forcing the panel wider, while the height stays that
// of one line.
QSize TailText::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void TailText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(font_);
  p.setPen(colour());
  p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownText());
}

// ---- GradeStrip ----

GradeStrip::GradeStrip(UiContext& context, std::vector<Mark> marks, const QString& name, QWidget* parent)
    : QWidget(parent), context_(context), marks_(std::move(marks)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(int(kHeight));
  setAccessibleName(name);
}

// The width is only a wish; barRects() spreads the bars over the real one.
QSize GradeStrip::sizeHint() const { return QSize(300, int(kHeight)); }

std::vector<QRectF> GradeStrip::barRects() const {
  std::vector<QRectF> out;
  const int n = int(marks_.size());
  if (n == 0) return out;
  // n bars have n - 1 gaps between them. With a gap of 2, five bars in 108 points are (108 - 8) /
  // 5 = 20 wide and start 22 apart. When the gaps alone fill the width, the bars get 0 and not a
  // negative width.
  const double barWidth = std::max(0.0, (width() - kGap * (n - 1)) / n);
  for (int i = 0; i < n; ++i) {
    const double x = i * (barWidth + kGap);
    if (marks_[std::size_t(i)] == Mark::none) {
      // A mark without data becomes a low stub standing on the bottom edge, so it keeps its place
      // in the row.
      out.emplace_back(x, kHeight - kStubHeight, barWidth, kStubHeight);
    } else {
      out.emplace_back(x, 0, barWidth, kHeight);
    }
  }
  return out;
}

void GradeStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const auto rects = barRects();
  // barRects() gives one rectangle per mark in the same order, so one index serves both lists.
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const QRectF& r = rects[i];
    switch (marks_[i]) {
      case Mark::solid:
        p.fillPath(roundedRect(r, kRadius), context_.colour(D::ink));
        break;
      case Mark::faint:
        p.fillPath(roundedRect(r, kRadius), context_.colour(D::ink3));
        break;
      case Mark::hollow: {
        // The 1-point line lies inside the bar's edge.
        p.setPen(QPen(context_.colour(D::ink3), 1));
        // Pen and brush stay set for the bars that follow, but the other cases use fillPath(),
        // which takes neither from the painter.
        p.setBrush(Qt::NoBrush);
        // The radius shrinks by the same half point as the rectangle, so the line's outer edge has
        // the corners of a filled bar.
        p.drawPath(roundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), kRadius - 0.5));
        break;
      }
      case Mark::none:
        // The radius is held to half the stub's height: a stub 2 high gets at most 1.
        p.fillPath(roundedRect(r, std::min(kRadius, r.height() / 2)), context_.colour(D::hair, 0.5));
        break;
    }
  }
}

// ---- NodeHealthRow ----

NodeHealthRow::NodeHealthRow(UiContext& context, const RoomHealth::NodeSummary& n, const QString& badge, QWidget* parent)
    : QWidget(parent), uid_(q(n.uid)) {
  // The summary entry is read only while the row is built; the row keeps its own strings and no
  // reference to it.
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(kRowLineGap);

  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(kNameBadgeGap);
  // The name is drawn as typed (painted text never reads markup).
  name_ = new TailText(context, q(n.name), kitFont(12.5, FontWeight::semibold), Shade{&D::ink});
  badge_ = new KitText(context, badge, kitFont(11, FontWeight::regular, true), Shade{&D::ink2});
  // The name has the stretch and gives way first, so the badge keeps its full width and a long
  // name is cut.
  line->addWidget(name_, 1, Qt::AlignBottom);
  line->addWidget(badge_, 0, Qt::AlignBottom);
  column->addLayout(line);

  strip_ = new GradeStrip(context, n.strip, q(HealthTexts::stripName(n)));
  column->addWidget(strip_);
  minutes_ = new TailText(context, q(HealthTexts::minutesText(n)), kitFont(11, FontWeight::regular, true), Shade{&D::ink2});
  column->addWidget(minutes_);
  // The text's colour carries a state too: ink when holesStand() is true, the weaker ink3
  // otherwise.
  holes_ = new TailText(context, q(HealthTexts::holesLine(n)), kitFont(11, FontWeight::regular, true),
                        Shade{HealthTexts::holesStand(n) ? &D::ink : &D::ink3});
  column->addWidget(holes_);
}

// ---- RoomHealthView ----

RoomHealthView::RoomHealthView(UiContext& context, std::function<RoomHealth::Summary()> source, QWidget* parent)
    : QWidget(parent), context_(context), source_(std::move(source)) {
  setFixedWidth(kWidth);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(kInset, kInset, kInset, kInset);
  column_->setSpacing(0);
  // Takes up spare height below the body, which layOut() inserts above it at index 0.
  column_->addStretch(1);
  if (context_.storeSignal) {
    // The grade badges read these.
    context_.storeSignal->watch(
        this, storeChanges({StoreProp::speakers, StoreProp::videoMode, StoreProp::sceneWatch, StoreProp::linkHold}),
        [this] {
          // Uses the stored summary, so a badge change costs no new query and the figures stay
          // those of the last tick.
          if (body_) layOut(last_);
        });
  }
  // Lays out the still empty summary, so the view has a body and a size before the first open().
  layOut(last_);
}

// The timer belongs to the main loop and not to this widget, so it has to be cancelled by hand.
RoomHealthView::~RoomHealthView() { stop(); }

void RoomHealthView::open() {
  refresh();
  // Drops the timer of an earlier open(), so two calls in a row do not leave two running.
  stop();
  // Without a main loop the view keeps the one summary just read and does not tick.
  if (MainLoop::hasMain()) {
    // The pointer becomes null when the view is destroyed, so a tick that comes later does
    // nothing.
    QPointer<RoomHealthView> self(this);
    timer_ = MainLoop::main().every(kTickSeconds, [self] {
      if (self) self->refresh();
    });
  }
}

// An empty source gives an empty summary, which is laid out like any other.
void RoomHealthView::refresh() { layOut(source_ ? source_() : RoomHealth::Summary{}); }

void RoomHealthView::stop() {
  // The loop may be gone at shutdown; the stored timer is dropped in either case, so a second
  // stop() does nothing.
  if (timer_ && MainLoop::hasMain()) MainLoop::main().cancel(*timer_);
  timer_.reset();
}

void RoomHealthView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Hiding the view by any route ends the ticking, and only the next open() starts it again.
  stop();
}

std::vector<NodeHealthRow*> RoomHealthView::rows() const {
  std::vector<NodeHealthRow*> out;
  if (!body_) return out;
  // The rows are direct children of the body. The pointers returned hold only until the next
  // layOut(), which deletes the body, so they must not be kept across a tick.
  for (QObject* child : body_->children()) {
    if (auto* row = dynamic_cast<NodeHealthRow*>(child)) out.push_back(row);
  }
  return out;
}

void RoomHealthView::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), context_.colour(D::surface)); }

void RoomHealthView::layOut(const RoomHealth::Summary& summary) {
  // When called as layOut(last_), summary is last_ itself and this assignment changes nothing.
  // Otherwise it keeps a copy for the store changes that come before the next tick.
  last_ = summary;
  if (body_) {
    // The whole body is remade rather than updated, and deleting it takes the rows and labels
    // along.
    column_->removeWidget(body_);
    delete body_;
  }
  body_ = new QWidget;
  body_->setAttribute(Qt::WA_TranslucentBackground);
  auto* col = new QVBoxLayout(body_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  header->addWidget(new SectionLabel(context_, HealthTexts::kTitle, Shade{&D::ink2}), 0, Qt::AlignBottom);
  header->addStretch(1);
  header->addWidget(new KitText(context_, HealthTexts::kWindow, kitFont(10.5), Shade{&D::ink3}), 0, Qt::AlignBottom);
  col->addLayout(header);
  col->addSpacing(kHealthSectionGap);

  col->addWidget(new KitText(context_, HealthTexts::kThisMac, kitFont(12.5, FontWeight::semibold), Shade{&D::ink}));
  col->addSpacing(4);
  // Until there are figures for this machine, a short text stands where the cells would be.
  if (!summary.mac) {
    col->addWidget(new KitText(context_, q(HealthTexts::kMeasuring), kitFont(12), Shade{&D::ink2}));
  } else {
    auto* cells = new QHBoxLayout;
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setSpacing(kStatGap);
    for (const auto& cell : HealthTexts::statCells(*summary.mac)) cells->addWidget(statCell(context_, cell));
    cells->addStretch(1);
    col->addLayout(cells);
    if (auto busy = HealthTexts::busyLine(*summary.mac)) {
      col->addSpacing(4);
      col->addWidget(new KitText(context_, q(*busy), kitFont(10.5), Shade{&D::ink2}));
    }
  }
  col->addSpacing(kHealthSectionGap);
  col->addWidget(new Divider(context_));
  col->addSpacing(kHealthSectionGap);

  // A summary with an empty sentence shows that alone; the rows, causes and legend come only
  // without one.
  if (auto empty = HealthTexts::emptySentence(summary)) {
    auto* text = new WrappingText(context_, kitFont(12), Shade{&D::ink2});
    text->setText(q(*empty));
    col->addWidget(text);
  } else {
    bool first = true;
    for (const auto& n : summary.nodes) {
      // The gap goes before each row but the first, so none is left over to widen the section gap
      // after the last.
      if (!first) col->addSpacing(kRowGap);
      first = false;
      // The badge comes from the store at layout time and not from the summary, which is why the
      // store changes watched in the constructor lay out again. Without a store it stays empty.
      const QString badge = context_.store ? q(context_.store->gradeForNode(n.uid).badge) : QString();
      col->addWidget(new NodeHealthRow(context_, n, badge));
    }
    col->addSpacing(kHealthSectionGap);
    col->addWidget(new Divider(context_));
    col->addSpacing(kHealthSectionGap);
    auto addWrapped = [&](const QString& text, QFont font, Shade shade) {
      auto* w = new WrappingText(context_, std::move(font), shade);
      w->setText(text);
      col->addWidget(w);
      col->addSpacing(4);
    };
    if (summary.causes.empty()) {
      addWrapped(HealthTexts::kNoHoles, kitFont(12), Shade{&D::ink2});
    } else {
      for (const auto& cause : summary.causes) addWrapped(q(cause), kitFont(12), Shade{&D::ink});
    }
    addWrapped(HealthTexts::kLegend, kitFont(10.5), Shade{&D::ink3});
  }
  column_->insertWidget(0, body_);
  // An open popover takes the new height at once.
  QWidget* host = window();
  // Left alone when the view is its own window or its host is hidden.
  if (host != this && host->isVisible()) host->adjustSize();
}

// ---- RoomHealthHook ----

RoomHealth::Summary roomHealthNow(RoomHealth::Recorder& recorder) {
  // The record's time is the steady clock's, as the store samples it.
  return recorder.summary(MainLoop::hasMain() ? MainLoop::main().steadyNow() : HostClock::bootNow());
}

RoomHealthHook::RoomHealthHook(UiContext& context, QWidget* anchor, RoomHealth::Recorder& recorder)
    : QObject(anchor), anchor_(anchor) {
  // The view's source keeps this plain pointer, so the recorder must outlive the view.
  RoomHealth::Recorder* r = &recorder;
  view_ = new RoomHealthView(context, [r] { return roomHealthNow(*r); });
  // The popover reads and writes shown_ directly and not through setShown(). When it closes itself
  // and writes false, the next click on the anchor opens it again.
  popover_ = new Popover(context, anchor, Popover::Flag{[this] { return shown_; }, [this](bool v) { shown_ = v; }},
                         view_);
  markAsButton(anchor);
  anchor->setAccessibleDescription(HealthTexts::kHint);
  anchor->installEventFilter(this);
}

RoomHealthHook::~RoomHealthHook() {
  // The popover's flag reads this hook: it goes first.
  delete popover_.data();
}

Popover* RoomHealthHook::popover() const { return popover_.data(); }

void RoomHealthHook::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  // The data is loaded before the popover syncs, so it opens with current figures and the height
  // that fits them.
  if (shown_) view_->open();
  popover_->sync();
}

bool RoomHealthHook::eventFilter(QObject* watched, QEvent* event) {
  if (watched != anchor_) return false;
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // A press outside the capsule never starts the gesture, although it falls within the
      // anchor's rectangle.
      if (capsule(QRectF(anchor_->rect())).contains(mouse->position())) click_.press(*mouse);
      return false;
    }
    case QEvent::MouseButtonRelease: {
      if (click_.release(*static_cast<QMouseEvent*>(event), capsule(QRectF(anchor_->rect())))) setShown(!shown_);
      // Returning false lets the anchor handle the same mouse events as usual.
      return false;
    }
    case QEvent::ToolTip: {
      QToolTip::showText(static_cast<QHelpEvent*>(event)->globalPos(), HealthTexts::kHelp, anchor_);
      // Returning true ends the event here, so the anchor does not put up a tooltip of its own.
      return true;
    }
    default:
      return false;
  }
}

RoomHealthHook* roomHealthPopover(UiContext& context, QWidget* anchor, RoomHealth::Recorder* recorder) {
  // The hook becomes a child of the anchor and is deleted with it, so the caller must not keep the
  // pointer longer. A null recorder selects the shared one.
  return new RoomHealthHook(context, anchor, recorder ? *recorder : RoomHealth::Recorder::shared());
}
