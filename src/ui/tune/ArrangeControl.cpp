/*
 * Paints the button and builds the popover's content, which previews a plan before it is applied.
 * Opening, choosing a segment or a watched store change while open leads to redrawProposal(),
 * which fetches a plan for the current layout, keeps it in plan_ and rebuilds the text from it.
 * Apply then hands over that kept plan instead of asking for a new one, so the user gets what was
 * shown. The open state is shared with the Popover, which reads and writes open_ through two
 * closures, and setOpen() calls sync() after changing it.
 */
#include "ui/tune/ArrangeControl.hpp"

#include <QButtonGroup>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>

#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/Popover.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"

namespace {

// With the padding on both sides, 260 - 2 * 14 = 232 remain for the picker, the texts and the
// buttons.
constexpr int kContentWidth = 260;
constexpr int kContentPadding = 14;

QFont arrangeButtonFont() { return kitFont(11, FontWeight::semibold); }

constexpr int kSegmentHeight = 24;
constexpr double kSegmentCorner = 6;
constexpr double kSegmentInset = 2;

// The segmented picker's track: a rounded rectangle in D.hair behind its segments.
class SegmentTrack final : public QWidget {
 public:
  explicit SegmentTrack(UiContext& ctx) : ctx_(ctx) { setFixedHeight(kSegmentHeight); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillPath(roundedRect(QRectF(rect()), kSegmentCorner), ctx_.colour(D::hair));
  }

 private:
  UiContext& ctx_;
};

// One segment, painted in the window's appearance: the chosen one raised (D.raised, D.ink), the
// others flat (D.ink2).
class SegmentButton final : public QToolButton {
 public:
  SegmentButton(UiContext& ctx, const QString& title) : ctx_(ctx) {
    setText(title);
    setCheckable(true);
    setAccessibleName(title);
    setFont(kitFont(11, FontWeight::medium));
    setFixedHeight(kSegmentHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  QSize sizeHint() const override {
    // Rounds the text up and adds 8 at each side: an advance of 60.3 gives 61 + 16 = 77.
    return QSize(int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text()))) + 16, kSegmentHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF r = QRectF(rect()).adjusted(kSegmentInset, kSegmentInset, -kSegmentInset, -kSegmentInset);
    // The raised plate lies 2 inside the segment, so its corner radius is 6 - 2 = 4, which keeps
    // its curve parallel to the track's. A segment 24 high gets a plate 20 high.
    if (isChecked()) p.fillPath(roundedRect(r, kSegmentCorner - kSegmentInset), ctx_.colour(D::raised));
    p.setFont(font());
    p.setPen(ctx_.colour(isChecked() ? D::ink : D::ink2));
    p.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, text());
  }

 private:
  UiContext& ctx_;
};

// A plain painted text button ("Cancel"), or a capsule one ("Apply").
class ArrangeTextButton final : public ClickArea {
 public:
  ArrangeTextButton(UiContext& ctx, QString title, bool capsuleLook, std::function<void()> action)
      : ClickArea(std::move(action)), ctx_(ctx), title_(std::move(title)), capsule_(capsuleLook) {
    setAccessibleName(title_);
    QFontMetricsF m(font());
    // The capsule look needs 12 at each side for its rounded ends, the plain look only 2. The
    // measurement relies on capsule_ being set already, because the font's weight depends on it.
    setFixedSize(int(std::ceil(m.horizontalAdvance(title_) + (capsule_ ? 24 : 4))), 24);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    if (capsule_) p.fillPath(capsule(QRectF(rect())), ctx_.colour(D::ink));
    p.setFont(font());
    p.setPen(ctx_.colour(capsule_ ? D::ground : D::ink2));
    p.drawText(QRectF(rect()), Qt::AlignCenter, title_);
  }

 private:
  // Hides QWidget::font() inside this class, so the constructor measures with the same font that
  // paintEvent() draws with.
  QFont font() const { return kitFont(11.5, capsule_ ? FontWeight::semibold : FontWeight::regular); }
  UiContext& ctx_;
  QString title_;
  bool capsule_;
};

}  // namespace

ArrangeControl::ArrangeControl(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
  setAccessibleName(QStringLiteral("Arrange"));

  content_ = new QWidget;
  content_->setFixedWidth(kContentWidth);
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(kContentPadding, kContentPadding, kContentPadding, kContentPadding);
  column->setSpacing(10);

  auto* picker = new SegmentTrack(context_);
  auto* pickerRow = new QHBoxLayout(picker);
  pickerRow->setContentsMargins(0, 0, 0, 0);
  pickerRow->setSpacing(0);
  auto* group = new QButtonGroup(picker);
  // Checking one segment unchecks the others, so setLayout() has only to check the new one.
  group->setExclusive(true);
  const std::pair<Layout, const char*> segments[] = {
      {Layout::automatic, "Auto"}, {Layout::stereo, "Stereo"}, {Layout::anchor, "Voice anchor"}};
  for (const auto& [layout, title] : segments) {
    auto* button = new SegmentButton(context_, QString::fromUtf8(title));
    group->addButton(button);
    pickerRow->addWidget(button);
    // The enum's value is the index into segments_, which has three places; a further layout needs
    // a larger array as well as an entry in the table above.
    segments_[int(layout)] = button;
    // A structured binding cannot be captured by a lambda before C++20, so the value is copied
    // into a plain variable first.
    const Layout chosen = layout;
    connect(button, &QToolButton::clicked, this, [this, chosen] { setLayout(chosen); });
  }
  segments_[int(layout_)]->setChecked(true);
  column->addWidget(picker);

  reasoning_ = new WrappingText(context_, kitFont(10.5, FontWeight::regular, true), Shade{&D::ink2});
  column->addWidget(reasoning_);
  moves_ = new QWidget;
  movesLayout_ = new QVBoxLayout(moves_);
  movesLayout_->setContentsMargins(0, 0, 0, 0);
  movesLayout_->setSpacing(4);
  column->addWidget(moves_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  cancel_ = new ArrangeTextButton(context_, QStringLiteral("Cancel"), false, [this] { setOpen(false); });
  apply_ = new ArrangeTextButton(context_, QStringLiteral("Apply"), true, [this] { apply(); });
  buttons->addWidget(cancel_);
  buttons->addWidget(apply_);
  column->addLayout(buttons);

  // When the popover writes through the setter, only open_ changes: setOpen() is not run, so no
  // proposal is redrawn and sync() is not called back.
  popover_ = new Popover(context_, this, Popover::Flag{[this] { return open_; }, [this](bool v) { open_ = v; }}, content_);

  if (context_.storeSignal) {
    // The proposal reads the speakers and their placement; redraw it while open.
    context_.storeSignal->watch(this, storeChanges({StoreProp::speakers, StoreProp::task}), [this] {
      // While closed nothing is computed, because setOpen(true) fetches a fresh plan anyway.
      if (open_) redrawProposal();
    });
  }
}

QWidget* ArrangeControl::popover() const { return popover_; }

QAbstractButton* ArrangeControl::segment(Layout layout) const { return segments_[int(layout)]; }

QSize ArrangeControl::sizeHint() const {
  QFontMetricsF m(arrangeButtonFont());
  return QSize(int(std::ceil(m.horizontalAdvance(QStringLiteral("Arrange")) + 20)), 24);
}

void ArrangeControl::setOpen(bool open) {
  open_ = open;
  // The content is filled and sized before sync() lets the popover act on the new state.
  if (open_) redrawProposal();
  popover_->sync();
}

void ArrangeControl::setLayout(Layout layout) {
  layout_ = layout;
  // setChecked() does not emit clicked(), so this does not call setLayout() again through the
  // segment's connection.
  segments_[int(layout_)]->setChecked(true);
  if (open_) redrawProposal();
}

void ArrangeControl::redrawProposal() {
  plan_ = context_.store->arrangeProposal(layout_);
  reasoning_->setText(QString::fromStdString(plan_.reasoning));
  // takeAt() passes the item to the caller, and deleting a layout item does not delete its widget,
  // so both are deleted here. Leaving out the first would keep old lines on screen as children of
  // moves_.
  while (QLayoutItem* item = movesLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& move : plan_.moves) {
    movesLayout_->addWidget(new KitText(context_, QString::fromStdString(move.line), kitFont(11.5), Shade{&D::ink}));
  }
  // The content goes first, so that the popover is adjusted to the new number of lines and not the
  // old one.
  content_->adjustSize();
  popover_->adjustSize();
}

QStringList ArrangeControl::moveLines() const {
  QStringList out;
  for (int i = 0; i < movesLayout_->count(); ++i) {
    if (auto* text = dynamic_cast<KitText*>(movesLayout_->itemAt(i)->widget())) out << text->text();
  }
  return out;
}

void ArrangeControl::apply() {
  // The copy is needed because open_ is still true here: if the store signals a change while it
  // applies the plan, the watcher calls redrawProposal() and overwrites plan_. The plan being
  // applied must not change underneath the store.
  const AppStore::ArrangePlan shown = plan_;
  context_.store->applyArrange(shown);
  setOpen(false);
}

void ArrangeControl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(QRectF(rect())), context_.colour(D::raised));
  p.setFont(arrangeButtonFont());
  p.setPen(context_.colour(D::ink2));
  p.drawText(QRectF(rect()), Qt::AlignCenter, QStringLiteral("Arrange"));
}

void ArrangeControl::mouseReleaseEvent(QMouseEvent* event) {
  // Acts on release and only inside the button, so dragging off before letting go leaves the
  // popover as it was.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) setOpen(!open_);
}
