/*
 * Shows the current selection as a column: one speaker in detail, several as a list with group
 * chips, or a prompt when there is none, with a player card below while the store is live. rebuild
 * throws the column away and builds it anew from the store, at construction and when speakers,
 * selection or live change. Ticks take a cheaper path: onTick updates the state line and curve in
 * place and falls back to rebuild only when the lanes or the presence of a curve differ from what
 * was built. fitArt then caps the card's art so that the column fits the panel's height.
 */
#include "ui/listen/ListenPanel.hpp"
#include "ui/bridge/QtString.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "model/Role.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/ClickArea.hpp"
#include "ui/kit/DeviceGlyph.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/listen/PlayerCards.hpp"
#include "ui/kit/ResponseCurveView.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/ListenPanelLogic.hpp"

namespace L = ListenPanelLogic;

namespace {

// Used both as the column's margins and in fitArt's content width; the two must agree, or the
// art's height is worked out for the wrong width.
constexpr int kPadding = 18;
constexpr double kCorner = 16;
constexpr int kGlyphWidth = 104;
constexpr int kLaneNameBox = 104;
constexpr int kCurveHeight = 60;
// The art square never shrinks below the slim card's art.
constexpr int kMinArt = 56;


// The label is made without a parent and gets one when its layout is attached to a widget, so each
// result has to be added to a layout.
KitText* text(UiContext& ctx, std::string_view s, double size, Shade colour, FontWeight weight = FontWeight::regular,
              bool mono = false, double tracking = 0) {
  return new KitText(ctx, q(s), kitFont(size, weight, mono, tracking), colour);
}

void addSpace(QVBoxLayout* column, int points) {
  if (points > 0) column->addSpacing(points);
}

// A row with an optional 1-point D.hair hairline over its top edge; with an action, a click
// anywhere outside its chips runs it.
class HairlineRow final : public ClickArea {
 public:
  // An empty action suits rows that only show something, as in content; multi passes one that
  // selects the row's speaker. The context is held by reference and must outlive the row.
  HairlineRow(UiContext& ctx, bool hairline, std::function<void()> action = {})
      : ClickArea(std::move(action)), ctx_(ctx), hairline_(hairline) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    if (hairline_) QPainter(this).fillRect(QRectF(0, 0, width(), 1), ctx_.colour(D::hair));
  }


 private:
  UiContext& ctx_;
  bool hairline_;
};

// Puts a margin-free row layout on owner, or on a new widget when there is none, and hands the
// layout back through out. An owner must not have a layout yet, since a QWidget keeps its first
// one.
QWidget* hstack(int spacing, QHBoxLayout** out, QWidget* owner = nullptr) {
  QWidget* w = owner ? owner : new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  *out = row;
  return w;
}

}  // namespace

ListenPanel::ListenPanel(UiContext& context, CardFactory playerCard, QWidget* parent)
    : QWidget(parent), context_(context), cardFactory_(std::move(playerCard)), column_(new QVBoxLayout(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  column_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column_->setSpacing(0);
  // Without a signal the panel is built once and does not follow the store. The store itself is
  // still required, as rebuild dereferences it.
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this, storeChanges({P::speakers, P::selected, P::live}), [this] { rebuild(); });
    context_.storeSignal->watch(this, storeChanges({P::tick}), [this] { onTick(); });
  }
  rebuild();
}

void ListenPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(roundedRect(QRectF(rect()), kCorner), context_.colour(D::surface));
}

void ListenPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitArt();
}

bool ListenPanel::event(QEvent* event) {
  const bool handled = QWidget::event(event);
  // A child whose size hint changed alters the room left for the art without any resize of the
  // panel, so the fit is worked out again here too.
  if (event->type() == QEvent::LayoutRequest) fitArt();
  return handled;
}

// Gives the art the height the rest of the column leaves. With a panel 700 high, a column of 820
// and art of 300, the rest is 520 and the cap 180; at a height of 500 the difference is -20 and
// kMinArt applies. Does nothing when there is no card or the factory made another kind of widget.
void ListenPanel::fitArt() {
  auto* card = dynamic_cast<ListenPlayerCard*>(card_);
  if (!card || height() <= 0) return;
  ArtBlock* art = card->art();
  const int contentWidth = width() - 2 * kPadding;
  // The height of everything but the art square, at this width.
  const int whole = column_->hasHeightForWidth() ? column_->totalHeightForWidth(width()) : column_->totalSizeHint().height();
  const int rest = whole - art->heightForWidth(contentWidth);
  // Stopping on false matters: the invalidation below can bring another LayoutRequest, which calls
  // fitArt again, and an unconditional relayout could go on without end.
  if (!art->setMaxSide(std::max(kMinArt, height() - rest))) return;
  if (QLayout* layout = card->layout()) layout->invalidate();
  card->updateGeometry();
  column_->invalidate();
  column_->activate();
}

void ListenPanel::rebuild() {
  AppStore& store = *context_.store;
  // Take the old content out of the layout and drop it once control is back in the loop (a
  // chip that asked for this rebuild may still be on the stack).
  while (QLayoutItem* item = column_->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      // Hidden at once because the widget stays a child of the panel until the deferred delete,
      // and would otherwise still show under the new content.
      w->hide();
      w->deleteLater();
    }
    // takeAt hands over ownership of the item; deleting it does not delete its widget. Spacings
    // and the stretch have no widget and end here.
    delete item;
  }
  body_ = new QWidget;
  // These pointed into the content just dropped. They are cleared before the builders run, and
  // only content sets them again, so in the other two views stateLine_ stays null and onTick
  // returns at once.
  card_ = nullptr;
  stateLine_ = nullptr;
  curve_ = nullptr;
  shownId_.clear();
  shownSignature_.clear();

  auto* bodyColumn = new QVBoxLayout(body_);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(0);
  column_->addWidget(body_);

  const auto selection = store.selectionDevices();
  switch (L::viewFor(selection)) {
    case L::View::one:
      content(selection.front());
      break;
    case L::View::multi:
      multi(selection);
      break;
    case L::View::empty:
      empty();
      break;
  }
  if (store.live.get() && cardFactory_) {
    column_->addSpacing(16);
    card_ = cardFactory_(this);
    column_->addWidget(card_);
  }
  // Takes the spare height, so that the body and card keep to the top.
  column_->addStretch(1);
}

std::string ListenPanel::stateLine(const SpeakerDevice& device) const {
  return L::stateLine(device, context_.store->engine->heldMeasurement(device.id));
}

// A text that changes whenever the single view needs new widgets: each lane's code, what and
// share, then whether a curve exists. The curve's numbers are left out on purpose, since onTick
// can update those without a rebuild.
std::string ListenPanel::fetchedSignature(const SpeakerDevice& device, bool hasCurve) const {
  AppStore& store = *context_.store;
  std::string s;
  for (const auto& row : store.playingNow(device)) s += row.code + '\n' + row.what + '\n' + row.share + '\n';
  s += hasCurve ? "curve" : "-";
  return s;
}

void ListenPanel::onTick() {
  if (!stateLine_) return;
  AppStore& store = *context_.store;
  for (const auto& device : store.selectionDevices()) {
    // Only the speaker the widgets were built for is refreshed; if it has left the selection, the
    // tick changes nothing.
    if (device.id != shownId_) continue;
    // The engine reads the curve from its file: once per tick.
    auto curve = store.engine->tuneCurve(device.id);
    if (fetchedSignature(device, curve.has_value()) != shownSignature_) {
      // Has to return here: rebuild has replaced stateLine_ and curve_ and already filled them
      // from the store.
      rebuild();
      return;
    }
    stateLine_->setText(q(stateLine(device)));
    // An unchanged curve is not handed over again (that would repaint it every tick).
    const auto changed = [&](const ResponseCurveView::Values& shown) {
      return shown.freq != curve->freq || shown.measured != curve->measured || shown.correction != curve->correction;
    };
    if (curve_ && curve && changed(curve_->values())) {
      // Starts from a copy of the shown values so that the live flag and the colours given in
      // content survive; only the three data series are replaced.
      auto values = curve_->values();
      values.freq = std::move(curve->freq);
      values.measured = std::move(curve->measured);
      values.correction = std::move(curve->correction);
      curve_->setValues(std::move(values));
    }
  }
}

// Fills body_ for one speaker and leaves behind what onTick needs: stateLine_, curve_ when there
// is one, and the id and signature shown. Runs only from rebuild, which has just made an empty
// body_.
void ListenPanel::content(const SpeakerDevice& device) {
  AppStore& store = *context_.store;
  UiContext& ctx = context_;
  auto* column = static_cast<QVBoxLayout*>(body_->layout());
  const bool live = store.live.get();
  const QString name = QString::fromStdString(device.name);

  // Header, centred.
  addSpace(column, 4);
  column->addWidget(new DeviceGlyph(ctx, device.kind, kGlyphWidth, Shade{&D::ink2}), 0, Qt::AlignHCenter);
  addSpace(column, 10);
  auto* title = new KitText(ctx, name, kitFont(16, FontWeight::semibold), Shade{&D::ink});
  title->setAlignment(Qt::AlignCenter);
  column->addWidget(title, 0, Qt::AlignHCenter);
  addSpace(column, 3);
  // At most two lines, the second elided, so a long state cannot push the lanes further down.
  stateLine_ = new WrappingText(ctx, kitFont(11.5, FontWeight::regular, true), Shade{&D::ink2}, 0, 2, Qt::AlignHCenter);
  stateLine_->setText(q(stateLine(device)));
  column->addWidget(stateLine_);

  // Lanes.
  addSpace(column, 22);
  column->addWidget(new SectionLabel(ctx, q(live ? L::kPlayingNow : L::kRoutedToPlay), Shade{&D::ink2}));
  addSpace(column, 6);
  const auto rows = store.playingNow(device);
  if (rows.empty()) {
    // Wrapped at the pane's width: the away sentence is longer than one line of it.
    auto* none = new WrappingText(ctx, kitFont(12.5, FontWeight::regular), Shade{&D::ink2});
    none->setText(q(L::noLanesText(device)));
    column->addWidget(none);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& lane = rows[i];
    auto* row = new HairlineRow(ctx, i > 0);
    QHBoxLayout* line = nullptr;
    hstack(12, &line, row);
    line->setContentsMargins(0, 7, 0, 7);
    QHBoxLayout* nameLine = nullptr;
    QWidget* nameBox = hstack(6, &nameLine);
    // The fixed width makes the text after the names start at the same x in every row.
    nameBox->setFixedWidth(kLaneNameBox);
    nameLine->addWidget(text(ctx, plainNameForCode(lane.code), 12.5, Shade{&D::ink}));
    nameLine->addWidget(text(ctx, lane.code, 10, Shade{&D::ink3}, FontWeight::medium, true, 1));
    nameLine->addStretch(1);
    line->addWidget(nameBox);
    line->addWidget(text(ctx, lane.what, 12.5, Shade{live ? &D::ink : &D::ink2}));
    line->addSpacerItem(new QSpacerItem(6, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    line->addWidget(text(ctx, lane.share, 11.5, Shade{&D::ink2}, FontWeight::regular, true));
    row->setToolTip(plainToolTip(QString::fromStdString(L::laneTooltip(device.name, lane))));
    column->addWidget(row);
  }

  // Room response.
  const auto curve = store.engine->tuneCurve(device.id);
  // Without a curve curve_ stays null. When one appears later, the signature's end turns from "-"
  // to "curve" and the next tick rebuilds.
  if (curve) {
    addSpace(column, 20);
    column->addWidget(new SectionLabel(ctx, q(L::kRoomResponse), Shade{&D::ink2}));
    addSpace(column, 6);
    curve_ = new ResponseCurveView(ctx);
    curve_->setValues(ResponseCurveView::Values{curve->freq, curve->measured, curve->correction, live,
                                                Shade{&D::ink, 0.1}, Shade{&D::ink, 0.32}});
    curve_->setFixedHeight(kCurveHeight);
    curve_->setAccessibleName(QStringLiteral("Measured room response and correction for ") + name);
    column->addWidget(curve_);
  }

  // Chips.
  addSpace(column, 18);
  QHBoxLayout* chips = nullptr;
  QWidget* chipRow = hstack(8, &chips);
  // The chips' closures hold a copy of the id because device belongs to rebuild's local selection,
  // which is gone by the time of a click.
  const std::string id = device.id;
  auto* storePtr = &store;
  chips->addWidget(new ChipButton(ctx, q(L::kSolo), device.solo, false, q(L::kSoloHelp),
                                  [storePtr, id] { storePtr->toggleSolo(id); }));
  chips->addWidget(new ChipButton(ctx, q(L::kMute), device.muted, false, q(L::kMuteHelp),
                                  [storePtr, id] { storePtr->toggleMute(id); }));
  chips->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  chips->addWidget(new ChipButton(ctx, q(L::kHide), false, false, q(L::kHideHelp),
                                  [storePtr, id] { storePtr->excludeDevice(id); }));
  column->addWidget(chipRow);

  shownId_ = device.id;
  // Reuses the curve read above for the signature, so the file is not read again.
  shownSignature_ = fetchedSignature(device, curve.has_value());
}

void ListenPanel::multi(const std::vector<SpeakerDevice>& selection) {
  AppStore& store = *context_.store;
  UiContext& ctx = context_;
  auto* column = static_cast<QVBoxLayout*>(body_->layout());
  auto* storePtr = &store;

  column->addWidget(new SectionLabel(ctx, q(L::linkedHeading(selection.size())), Shade{&D::ink2}));
  addSpace(column, 8);
  for (size_t i = 0; i < selection.size(); ++i) {
    const SpeakerDevice& d = selection[i];
    const std::string id = d.id;
    const QString name = QString::fromStdString(d.name);
    // A click narrows the selection to this speaker, which the panel watches and answers with a
    // rebuild. The row running this closure survives that, as rebuild defers its deletion.
    auto* row = new HairlineRow(ctx, i > 0, [storePtr, id] { storePtr->selected.set({id}); });
    QHBoxLayout* line = nullptr;
    hstack(10, &line, row);
    line->setContentsMargins(0, 5, 0, 5);
    line->addWidget(new KitText(ctx, name, kitFont(12.5), Shade{&D::ink}));
    line->addWidget(text(ctx, L::badgeOrUnrouted(d), 10.5, Shade{&D::ink3}, FontWeight::regular, true));
    line->addSpacerItem(new QSpacerItem(6, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    auto* solo = new ChipButton(ctx, QStringLiteral("S"), d.solo, true, q(L::soloHelp(d.name)),
                                [storePtr, id] { storePtr->toggleSolo(id); });
    auto* mute = new ChipButton(ctx, QStringLiteral("M"), d.muted, true, q(L::muteHelp(d.name)),
                                [storePtr, id] { storePtr->toggleMute(id); });
    // The help text holds the speaker's name, and Qt tool tips render text that looks like markup
    // as rich text, so it goes through plainToolTip.
    solo->setToolTip(plainToolTip(solo->toolTip()));
    mute->setToolTip(plainToolTip(mute->toolTip()));
    line->addWidget(solo);
    line->addWidget(mute);
    row->setToolTip(plainToolTip(q(L::focusHelp(d.name))));
    column->addWidget(row);
  }

  addSpace(column, 14);
  QHBoxLayout* chips = nullptr;
  QWidget* chipRow = hstack(8, &chips);
  const L::GroupChip mute = L::groupMute(selection);
  const L::GroupChip solo = L::groupSolo(selection);
  // The ids to toggle are fixed when the chip is built and copied into its closure. The loop flips
  // each one, so it relies on a rebuild after speakers change to keep the targets current.
  chips->addWidget(new ChipButton(ctx, q(mute.title), false, false, std::nullopt, [storePtr, ids = mute.targets] {
    for (const auto& id : ids) storePtr->toggleMute(id);
  }));
  chips->addWidget(new ChipButton(ctx, q(solo.title), false, false, q(L::kGroupSoloHelp),
                                  [storePtr, ids = solo.targets] {
                                    for (const auto& id : ids) storePtr->toggleSolo(id);
                                  }));
  chips->addStretch(1);
  column->addWidget(chipRow);

  addSpace(column, 10);
  auto* note = new WrappingText(ctx, kitFont(11), Shade{&D::ink3});
  note->setText(q(L::kMultiNote));
  column->addWidget(note);
}

void ListenPanel::empty() {
  UiContext& ctx = context_;
  auto* column = static_cast<QVBoxLayout*>(body_->layout());
  // Even spacing replaces the addSpace calls of the other views; it cannot leak into them, because
  // each rebuild starts with a new body_.
  column->setSpacing(8);
  column->addWidget(new SectionLabel(ctx, q(L::kSpeaker), Shade{&D::ink2}));
  column->addWidget(text(ctx, L::kNothingSelected, 16, Shade{&D::ink}, FontWeight::semibold));
  auto* prompt = new WrappingText(ctx, kitFont(12.5), Shade{&D::ink2});
  prompt->setText(q(L::kClickASpeaker));
  column->addWidget(prompt);
}
