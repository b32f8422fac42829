/*
 * Builds the tuning column once, under a header and behind a veil, and on watched store changes
 * shows, hides or refills the parts that depend on the selection. refresh() asks the rules which
 * blocks apply and passes data to the room, the node block, the footnotes and the veil. When the
 * selection gains a speaker, it also schedules revealSelection(), which scrolls to the first role
 * editor found among the selected speakers. A snapshot has no scroller: ColumnPort shifts the
 * whole column instead, using the same revealOffset() calculation and the same row.
 */
#include "ui/tune/TuneInspector.hpp"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <QVBoxLayout>

#include "model/SnapshotMode.hpp"
#include "platform/Settings.hpp"
#include "store/AppStore.hpp"
#include "ui/tune/AdjustSection.hpp"
#include "ui/tune/AlignmentSection.hpp"
#include "ui/tune/BassSection.hpp"
#include "ui/tune/CalibrationSection.hpp"
#include "ui/tune/CanonicalRoom.hpp"
#include "ui/tune/InspHeader.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitScroll.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/tune/NodeLinkSection.hpp"
#include "ui/kit/OpacityFade.hpp"
#include "ui/kit/PaddedBox.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/tune/RoleRow.hpp"
#include "ui/tune/RolesSection.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/tune/VoicingPad.hpp"
#include "ui/kit/WrappingText.hpp"
#include "ui/kit/ScrollCue.hpp"
#include "uilogic/TuneInspectorRules.hpp"
#include "uilogic/VoicingPadLogic.hpp"

namespace TuneRules = TuneInspectorRules;

namespace {

constexpr int kSectionGap = 18;
constexpr int kPadMaxWidth = 200;

// A hairline rule across the full width.
class Hairline final : public QWidget {
 public:
  explicit Hairline(UiContext& context) : context_(context) {
    setAttribute(Qt::WA_TranslucentBackground);
    setFixedHeight(1);
  }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), context_.colour(D::hair)); }

 private:
  UiContext& context_;
};

// The area under the header: its foot keeps to the frame's rounded corners, so the column and
// its scroll bar do too.
class ContentArea final : public QWidget {
 public:
  ContentArea() { setAttribute(Qt::WA_TranslucentBackground); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    // The shape begins one corner radius above the widget, so its upper rounded corners fall
    // outside and just the lower two cut. With a radius of 10 and a height of 300 it runs from -10
    // to 300.
    const QRectF shape(0, -TuneInspector::kCorner, width(), height() + TuneInspector::kCorner);
    // A mask also cuts the child widgets, which clipping in this widget's own painting would not
    // do.
    setMask(QRegion(roundedRect(shape, TuneInspector::kCorner).toFillPolygon().toPolygon()));
  }
};

// The snapshot's column port: no scrolling in an image, so the column stands whole at its full
// height for the width and is placed as the scroller would show it once it had brought `reveal`
// into view: shifted up by the least that shows the revealed row. Its foot is cut at the port's.
class ColumnPort final : public QWidget {
 public:
  ColumnPort(QWidget* column, std::function<QWidget*()> reveal) : column_(column), reveal_(std::move(reveal)) {
    setObjectName(QStringLiteral("ColumnPort"));
    setAttribute(Qt::WA_TranslucentBackground);
    // With the height ignored and a height hint of 0, the full-length column cannot force the
    // inspector to grow; the port takes what height it is given.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    column_->setParent(this);
    // The column sits in no layout of the port, so nothing else would resize it when its contents
    // change; the filter watches for its layout requests.
    column_->installEventFilter(this);
  }
  QSize sizeHint() const override { return QSize(column_->sizeHint().width(), 0); }
  QSize minimumSizeHint() const override { return QSize(column_->minimumSizeHint().width(), 0); }
  int offset() const { return offset_; }
  // Works in a fixed order: find the column's height for this width, lay it out, measure the
  // target row, then shift. Measuring before the layout would use the rows' old places.
  void place() {
    const int w = width();
    QLayout* layout = column_->layout();
    // Wrapped text grows taller as the width shrinks, so the height is asked for this exact width
    // where the layout supports it; the plain hint may belong to another width.
    const int full = layout && layout->hasHeightForWidth() ? layout->totalHeightForWidth(w) : column_->sizeHint().height();
    const int h = std::max(full, height());
    column_->setGeometry(0, -offset_, w, h);
    offset_ = 0;
    if (QWidget* target = reveal_ ? reveal_() : nullptr) {
      const QRect at = placeWithin(column_, target);
      // QRect::bottom() is the last row of pixels inside, so 1 is added to get the edge: top 100
      // and height 50 give 149, and the edge is 150. The position passed in is 0, which makes the
      // result independent of earlier placements.
      offset_ = revealOffset(0, at.top(), at.bottom() + 1, height(), h, TuneInspector::kRevealMargin);
    }
    column_->move(0, -offset_);
  }

 protected:
  void resizeEvent(QResizeEvent*) override { place(); }
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == column_ && event->type() == QEvent::LayoutRequest && !placing_) {
      // Resizing the column in place() can raise further layout requests; the flag stops them from
      // calling place() again from within itself.
      placing_ = true;
      place();
      placing_ = false;
    }
    return QWidget::eventFilter(watched, event);
  }

 private:
  QWidget* column_;
  std::function<QWidget*()> reveal_;
  int offset_ = 0;
  bool placing_ = false;
};

}  // namespace

// ---- InspEmptyVeil ----

InspEmptyVeil::InspEmptyVeil(UiContext& context, const QWidget* frame, QWidget* parent)
    : QWidget(parent), context_(context), frame_(frame) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(8);
  // This stretch and the equal one at the end centre the ring and the two texts vertically.
  column->addStretch(1);
  auto* ring = new QWidget;  // drawn by the veil
  ring->setObjectName(QStringLiteral("ring"));
  ring->setAttribute(Qt::WA_TranslucentBackground);
  ring->setFixedSize(int(kRingSize), int(kRingSize));
  column->addWidget(ring, 0, Qt::AlignHCenter);
  auto* title = new WrappingText(context_, kitFont(12.5, FontWeight::semibold), Shade{&D::ink}, 0, 0, Qt::AlignHCenter);
  title->setText(q(TuneRules::kVeilTitle));
  column->addWidget(title);
  auto* hint = new WrappingText(context_, kitFont(10.5, FontWeight::medium), Shade{&D::ink3}, 0, 0, Qt::AlignHCenter);
  hint->setText(q(TuneRules::kVeilHint));
  column->addWidget(hint);
  column->addStretch(1);
}

void InspEmptyVeil::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Inside the frame's rounded corners.
  const QRectF frame(frame_ ? QRectF(mapFrom(frame_, QPoint(0, 0)), QSizeF(frame_->size())) : QRectF(rect()));
  // The veil covers just the area below the header, so the frame is mapped into its coordinates:
  // under a header 60 high the frame begins at y = -60, and its upper corners do not round the
  // veil. mapFrom() needs the frame to be an ancestor of the veil.
  p.setClipPath(roundedRect(frame, TuneInspector::kCorner));
  p.fillRect(rect(), context_.colour(D::surface, kSurfaceOpacity));
  // The ring widget only reserves a place in the layout; it is found by the object name given in
  // the constructor, and the two names must stay equal.
  if (auto* ring = findChild<QWidget*>(QStringLiteral("ring"))) {
    QPen pen(context_.colour(D::rail), 1.5);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(ring->geometry()).adjusted(0.75, 0.75, -0.75, -0.75));  // stroked inside its bounds
  }
}

// ---- TuneInspector ----

TuneInspector::TuneInspector(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* frame = new QVBoxLayout(this);
  frame->setContentsMargins(0, 0, 0, 0);
  frame->setSpacing(0);
  header_ = new InspHeader(context_);
  frame->addWidget(header_);

  // The column, built once.
  sections_ = transparentBox();
  column_ = new QVBoxLayout(sections_);
  column_->setContentsMargins(18, 14, 18, 18);
  // No spacing here, since the blocks bring their own gaps as padding. A hidden node block or
  // footnote therefore leaves no empty band behind.
  column_->setSpacing(0);

  behavesAs_ = transparentBox();
  behavesLayout_ = columnOf(behavesAs_);
  behavesLayout_->addWidget(padded(new SectionLabel(context_, QStringLiteral("Behaves as"), Shade{&D::ink2}), 0, 4));
  behavesLayout_->addWidget(padded(new Hairline(context_), 14, 14));  // the room goes above it
  column_->addWidget(behavesAs_);

  roles_ = new RolesSection(context_);
  column_->addWidget(roles_);
  alignment_ = new AlignmentSection(context_);
  column_->addWidget(padded(alignment_, kSectionGap));
  calibration_ = new CalibrationSection(context_);
  column_->addWidget(padded(calibration_, kSectionGap));
  nodeBlock_ = transparentBox();
  nodeLayout_ = columnOf(nodeBlock_);
  // Hidden from the start because setNodeUid() returns early when the id has not changed, so a
  // first refresh() without a node would not hide it.
  nodeBlock_->hide();
  column_->addWidget(nodeBlock_);
  bass_ = new BassSection(context_);
  column_->addWidget(padded(bass_, kSectionGap));
  target_ = new TargetSection(context_);
  column_->addWidget(padded(target_, kSectionGap));
  adjust_ = new AdjustSection(context_);
  column_->addWidget(padded(adjust_, kSectionGap));
  column_->addWidget(padded(new SectionLabel(context_, QStringLiteral("Voicing"), Shade{&D::ink2}), kSectionGap, 4));

  pad_ = new VoicingPad(context_, VoicingPadLogic::loadPoint(Settings::standard()));
  pad_->setMaximumWidth(kPadMaxWidth);
  pad_->padArea()->setMinimumWidth(0);  // the column gives the pad at most 200 points
  QWidget* padRow = transparentBox();
  auto* padLine = new QHBoxLayout(padRow);
  padLine->setContentsMargins(0, 0, 0, 0);
  padLine->addStretch(1);
  // The stretch of 100 against 1 on either side gives the pad nearly the whole width until it
  // meets its maximum, after which the sides share the rest. In a row 264 wide the pad gets 200
  // and each side 32.
  padLine->addWidget(pad_, 100);
  padLine->addStretch(1);
  column_->addWidget(padRow);

  footnote_ = transparentBox();
  auto* foot = columnOf(footnote_, 16, 0, 3);
  suggestion_ = new WrappingText(context_, kitFont(10.5, FontWeight::regular, true), Shade{&D::ink2});
  polarity_ = new WrappingText(context_, kitFont(10.5, FontWeight::regular, true), Shade{&D::ink2});
  foot->addWidget(suggestion_);
  foot->addWidget(polarity_);
  column_->addWidget(footnote_);
  column_->addStretch(1);  // the rows keep their heights when the column is taller

  // The content area: the column under the veil.
  QWidget* content = new ContentArea;
  auto* overlay = new QGridLayout(content);
  overlay->setContentsMargins(0, 0, 0, 0);
  // scroller_ is assigned only in the second branch, which is why refresh() and revealSelection()
  // test it before use.
  if (SnapshotMode::enabled) {
    // No scrolling in an image: the whole column at full height, placed as the scroller would
    // show it with the selected speaker's role row in view.
    auto* port = new ColumnPort(sections_, [this] { return revealedRow(); });
    overlay->addWidget(port, 0, 0);
    new ScrollCue(context_, port, sections_, Shade{&D::surface});
  } else {
    scroller_ = transparentScroller(sections_);
    overlay->addWidget(scroller_, 0, 0);
    new ScrollCue(context_, scroller_->viewport(), sections_, Shade{&D::surface});
  }
  veil_ = new InspEmptyVeil(context_, this);
  // Shares the grid cell with the column and is added after it, so it is stacked on top.
  overlay->addWidget(veil_, 0, 0);
  frame->addWidget(content, 1);
  // Starts from the same test that refresh() applies, so the first refresh() asks for no change.
  veilFade_ = new OpacityFade(veil_, 0.2, context_.store->selected.get().empty());

  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this, storeChanges({P::speakers, P::selected, P::task, P::done}), [this] { refresh(); });
  }
  // Has to come last, as it uses the sections, labels, veil and fade made above.
  refresh();
}

void TuneInspector::refresh() {
  AppStore& store = *context_.store;
  const auto selection = store.selectionDevices();
  const auto rows = TuneRules::frameRows(selection);

  behavesAs_->setVisible(rows.behavesAs);
  if (rows.behavesAs) {
    // The room is made on first need and kept from then on, hidden when it does not apply. Index 1
    // puts it between the label and the hairline. front() needs a selection that is not empty, so
    // the rules must set behavesAs only then.
    if (!room_) {
      room_ = new CanonicalRoom(context_, selection.front());
      behavesLayout_->insertWidget(1, room_);
    } else {
      room_->setDevice(selection.front());
    }
  }

  // An empty id stands for no node sections and makes setNodeUid() clear the block.
  setNodeUid(rows.nodeSections ? selection.front().id : std::string());

  const auto suggested = store.suggestedRolesText();
  const auto polarity = store.bassPolarityText();
  const auto lines = TuneRules::footnoteLines(suggested, polarity);
  suggestion_->setVisible(suggested.has_value());
  polarity_->setVisible(polarity.has_value());
  // Relies on footnoteLines() giving one line per present text, the suggestion first. With both
  // present, front() and back() differ; with one, they are the same line, and only the label whose
  // text is present takes it.
  if (suggested) suggestion_->setText(q(lines.front()));
  if (polarity) polarity_->setText(q(lines.back()));
  footnote_->setVisible(!lines.empty());

  veilFade_->setShown(store.selected.get().empty());

  // A speaker newly selected (on the stage or by its line) has its role editor brought into view
  // once the column has taken the new rows.
  const auto& selected = store.selected.get();
  // Compares with the selection seen by the previous refresh(): going from A to A and B counts as
  // new, going from A and B to B does not. The record is then replaced whole, so a speaker that
  // was deselected counts as new when it returns.
  const bool newlySelected =
      std::any_of(selected.begin(), selected.end(), [this](const std::string& id) { return !revealedFor_.count(id); });
  revealedFor_ = selected;
  // RolesSection makes its rows in its own store watch, which may run after this one; a zero timer
  // waits until control is back in the event loop. Passing this as context drops the call if the
  // inspector is destroyed first.
  if (newlySelected && scroller_) QTimer::singleShot(0, this, [this] { revealSelection(); });
}

QWidget* TuneInspector::revealedRow() const {
  for (const auto& device : context_.store->selectionDevices()) {
    if (RoleRow* row = roles_->roleRow(device.id)) return row;
  }
  return nullptr;
}

void TuneInspector::revealSelection() {
  QWidget* row = revealedRow();
  // The selection may have been cleared between the timer's start and this call, so the row is
  // looked up here and can be null.
  if (!scroller_ || !row) return;
  // The new rows' pending layouts first, so the row and the scroll range have their sizes.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QScrollBar* bar = scroller_->verticalScrollBar();
  const QRect at = placeWithin(sections_, row);
  // The scroll bar limits the value to its range, which is why the layouts must be settled before
  // this line: an outdated range could stop the scroll short.
  bar->setValue(revealOffset(bar->value(), at.top(), at.bottom() + 1, scroller_->viewport()->height(),
                             sections_->height(), kRevealMargin));
}

void TuneInspector::setNodeUid(const std::string& uid) {
  // refresh() runs on changes that have nothing to do with the node; without this return it would
  // destroy and rebuild both sections each time and lose their state.
  if (uid == nodeUid_) return;
  nodeUid_ = uid;
  while (QLayoutItem* item = nodeLayout_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Deleting a layout item does not delete its widget. The padded box is hidden at once, and
      // the event loop deletes it later together with the section inside.
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  // Both sections go with their boxes, so the pointers are cleared before the early return below
  // can leave them dangling.
  nodeLink_ = nullptr;
  zone_ = nullptr;
  nodeBlock_->setVisible(!uid.empty());
  if (uid.empty()) return;
  nodeLink_ = new NodeLinkSection(context_, uid);
  zone_ = new ZoneSection(context_, uid);
  nodeLayout_->addWidget(padded(nodeLink_, kSectionGap));
  nodeLayout_->addWidget(padded(zone_, kSectionGap));
}

std::vector<QWidget*> TuneInspector::visibleRows() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < column_->count(); ++i) {
    QWidget* w = column_->itemAt(i)->widget();
    // The closing stretch has no widget, hence the null test. isHidden() looks at the row's own
    // state, so the list is right even while the inspector itself is not on screen; isVisible()
    // would then give none.
    if (w && !w->isHidden()) out.push_back(w);
  }
  return out;
}

void TuneInspector::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // The boxes above are transparent, so this fill is the background seen between their contents.
  p.fillPath(roundedRect(QRectF(rect()), kCorner), context_.colour(D::surface));
}
