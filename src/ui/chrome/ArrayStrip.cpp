/*
 * Draws the array's status card and the three small widgets it is made of: the health chip, the
 * stats and the note. ArrayStrip::refresh() reads the store and the engine, lets ArrayStripRules
 * turn the facts into words and hands these to the widgets' setters. The setters return early on
 * an unchanged value, which matters because a refresh comes with every tick. The chip and the note
 * keep the previous content beside the present one and cross-fade by a value that runs from 0 to
 * 1. The Room EQ switch writes to the store, and the change returns through the same refresh.
 */
#include "ui/chrome/ArrayStrip.hpp"
#include "ui/bridge/QtString.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/chrome/ArrayTaskButton.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/chrome/StripFlowBox.hpp"

namespace StripRules = ArrayStripRules;

namespace {

constexpr double kCardRadius = 16;
constexpr int kStripDividerHeight = 26;
constexpr int kGroupSpacing = 8;
// The chip's measures are shared by its sizeHint() and paintEvent(); the two must add up the same
// parts, or the word no longer fits its capsule.
constexpr double kChipHeight = 20;
constexpr double kChipPadding = 9;
constexpr double kChipDot = 5;
constexpr double kChipSpacing = 5;
constexpr double kChange = 0.2;

// One curve for the chip and the note, so that both change at the same pace.
Curve changeCurve() { return Curve{Curve::Easing::easeInOut, kChange}; }


// The fonts are functions because measuring and painting each ask for them; a change here reaches
// both.
QFont chipFont() { return kitFont(10, FontWeight::bold); }
QFont statLabelFont() { return kitFont(9, FontWeight::bold, false, 1.08); }
QFont statValueFont() { return kitFont(11, FontWeight::regular, true); }
QFont noteFont() { return kitFont(10, FontWeight::medium); }

class StripDivider final : public QWidget {
 public:
  explicit StripDivider(UiContext& ctx) : ctx_(ctx) { setFixedSize(1, kStripDividerHeight); }

 protected:
  void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), ctx_.colour(D::hair)); }

 private:
  UiContext& ctx_;
};

// Keeps its items side by side as one flow item, so a row break never falls between them. The
// layout takes the items over as children of the new widget.
QWidget* stripGroup(std::initializer_list<QWidget*> items) {
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(kGroupSpacing);
  for (QWidget* item : items) row->addWidget(item, 0, Qt::AlignVCenter);
  return w;
}

}  // namespace

// ---- HealthChip ----

HealthChip::HealthChip(UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), change_(changeCurve(), 1.0), frames_(new TransitionFrames(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The order matters: whether this is the first word, and the face to fade from, must be taken
// before health_ is overwritten. A change during a fade starts a new one: the face that was fading
// in becomes the previous one at full strength.
void HealthChip::setHealth(const StripRules::Health& health) {
  if (health == health_) return;
  const bool first = health_.word.empty();  // the first word shows at once
  previous_ = health_;
  health_ = health;
  setAccessibleName(QString::fromStdString(health_.word));
  // Starting at 1 means the fade is already over, so the first word never fades in from an empty
  // face; otherwise the value starts at 0 and runs to 1.
  change_ = AnimatedValue(changeCurve(), first ? 1.0 : 0.0);
  context_.animate(change_, 1.0);
  // The width depends on the word and the dot, so the layout has to ask for the size again.
  updateGeometry();
  frames_->start([this] { return change_.running(KitAnimation::now()); });
}

QSize HealthChip::sizeHint() const {
  // With a dot, the parts around the word take 2 × 9 + 5 + 5 = 28 points; a word 40.2 wide gives
  // 68.2, rounded up to 69. Without a dot the 10 points for it and its gap fall away.
  double w = 2 * kChipPadding + QFontMetricsF(chipFont()).horizontalAdvance(QString::fromStdString(health_.word));
  if (health_.colour) w += kChipDot + kChipSpacing;
  return QSize(int(std::ceil(w)), int(kChipHeight));
}

void HealthChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF r(rect());
  // Read once, so that capsule, outline and both faces show the same moment of the change.
  const double t = change_.value(KitAnimation::now());
  // A verdict without a colour tints the capsule with D.ink, which gives the blend a colour at
  // both ends.
  const auto tint = [this](const StripRules::Health& h, double opacity) { return context_.colour(h.colour ? *h.colour : D::ink, opacity); };
  p.fillPath(capsule(r), blend(tint(previous_, 0.12), tint(health_, 0.12), t));
  p.setPen(QPen(blend(tint(previous_, 0.35), tint(health_, 0.35), t), 1));
  p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
  // The face (dot and word): the previous one fades out as the present one fades in.
  const auto face = [&](const StripRules::Health& h, double opacity) {
    // Leaves before touching the painter when there is nothing to show, as with the empty face
    // before the first word.
    if (opacity <= 0 || h.word.empty()) return;
    p.setOpacity(opacity);
    double x = kChipPadding;
    if (h.colour) {
      p.setPen(Qt::NoPen);
      p.setBrush(context_.colour(*h.colour));
      p.drawEllipse(QRectF(x, (r.height() - kChipDot) / 2, kChipDot, kChipDot));
      x += kChipDot + kChipSpacing;
    }
    QFontMetricsF m(chipFont());
    p.setFont(chipFont());
    p.setPen(context_.colour(h.colour ? *h.colour : D::ink3));
    // Centres the text by its ascent and descent: at height 20, ascent 10 and descent 2 the
    // baseline is at 14 and the text spans 4 to 16.
    p.drawText(QPointF(x, (r.height() + m.ascent() - m.descent()) / 2), QString::fromStdString(h.word));
  };
  // At t = 0.25 the previous face is drawn at 0.75 and the present one at 0.25. From 1 on, the
  // previous face is skipped.
  if (t < 1) face(previous_, 1 - t);
  face(health_, t);
}

// ---- StatStack ----

StatStack::StatStack(UiContext& context, QString label, QWidget* parent)
    : QWidget(parent), context_(context), label_(std::move(label)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(label_);
}

void StatStack::setValue(const QString& value, bool bright) {
  // Most ticks bring the same value; returning here spares them a new layout and a repaint.
  if (value == value_ && bright == bright_) return;
  value_ = value;
  bright_ = bright;
  setAccessibleDescription(value_);
  updateGeometry();
  update();
}

QSize StatStack::sizeHint() const {
  QFontMetricsF label(statLabelFont()), value(statValueFont());
  // The wider of label and value decides the width, so a longer value can push the following items
  // along or into another row.
  const double w = std::max(label.horizontalAdvance(label_), value.horizontalAdvance(value_));
  return QSize(int(std::ceil(w)), int(std::ceil(label.height() + 2 + value.height())));
}

void StatStack::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QFontMetricsF label(statLabelFont()), value(statValueFont());
  p.setFont(statLabelFont());
  p.setPen(context_.colour(D::ink3));
  p.drawText(QPointF(0, label.ascent()), label_);
  p.setFont(statValueFont());
  p.setPen(context_.colour(bright_ ? D::ink : D::ink3));
  // The value's baseline is one label height and a 2-point gap further down, the same sum as in
  // sizeHint().
  p.drawText(QPointF(0, label.height() + 2 + value.ascent()), value_);
}

// ---- NoteLine ----

NoteLine::NoteLine(UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), change_(changeCurve(), 1.0), frames_(new TransitionFrames(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void NoteLine::setNote(const StripRules::Note& note) {
  // Compares just the two members this widget draws with.
  if (note.text == note_.text && note.emphasised == note_.emphasised) return;
  const bool first = note_.text.empty();
  // previous_ must be saved before note_ is replaced; the start value of the fade below depends on
  // its emphasis.
  previous_ = note_;
  note_ = note;
  setAccessibleName(QString::fromStdString(note_.text));
  // Only a change of emphasis animates; the first note shows at once.
  change_ = AnimatedValue(changeCurve(), first || note.emphasised == previous_.emphasised ? 1.0 : 0.0);
  context_.animate(change_, 1.0);
  updateGeometry();
  frames_->start([this] { return change_.running(KitAnimation::now()); });
}

QSize NoteLine::sizeHint() const {
  QFontMetricsF m(noteFont());
  // The width hint is that of the uncut text, and the height is one and a half lines. The flow may
  // give less width; paintEvent() then shortens the text.
  return QSize(int(std::ceil(m.horizontalAdvance(QString::fromStdString(note_.text)))),
               int(std::ceil(m.height() * 1.5)));
}

void NoteLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QFontMetricsF m(noteFont());
  p.setFont(noteFont());
  const double t = change_.value(KitAnimation::now());
  const auto line = [&](const StripRules::Note& note, double opacity) {
    if (opacity <= 0) return;
    p.setOpacity(opacity);
    p.setPen(context_.colour(note.emphasised ? D::ink2 : D::ink3));
    // The text is cut at the width the widget has now, so resizing needs nothing but a repaint.
    p.drawText(QRectF(rect()), Qt::AlignRight | Qt::AlignVCenter,
               m.elidedText(QString::fromStdString(note.text), Qt::ElideRight, width()));
  };
  if (t < 1) line(previous_, 1 - t);
  line(note_, t);
}

// ---- ArrayStrip ----

ArrayStrip::ArrayStrip(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  installSharedControlsAccessibility();
  setAttribute(Qt::WA_TranslucentBackground);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // The card's height depends on how many rows its items need at a given width.
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  AppStore& store = *context_.store;

  health_ = new HealthChip(context_);
  engine_ = new StatStack(context_, q(StripRules::kEngineLabel));
  output_ = new StatStack(context_, q(StripRules::kOutputLabel));
  roomEQ_ = new StatStack(context_, q(StripRules::kRoomEQLabel));
  switch_ = new DockSwitch(
      context_, Binding<bool>{[&store] { return store.eqOn.get(); }, [&store](bool on) { store.eqOn.set(on); }},
      Shade{&D::ink2}, q(StripRules::kRoomEQ));
  switch_->setToolTip(q(StripRules::kRoomEQHelp));
  note_ = new NoteLine(context_);
  // The three buttons sit in one widget, so the flow moves them together.
  auto* tasks = new QWidget;
  auto* taskRow = new QHBoxLayout(tasks);
  taskRow->setContentsMargins(0, 0, 0, 0);
  taskRow->setSpacing(kGroupSpacing);
  int i = 0;
  for (TaskKind kind : {TaskKind::cal, TaskKind::tun, TaskKind::reb}) {
    // i is already advanced when the button is added to the row, hence i - 1 in the next line. The
    // buttons are stored in the order cal, tun, reb.
    buttons_[size_t(i++)] = new ArrayTaskButton(context_, kind);
    taskRow->addWidget(buttons_[size_t(i - 1)], 0, Qt::AlignVCenter);
  }

  items_ = {stripGroup({new SectionLabel(context_, q(StripRules::kArray), Shade{&D::ink2}), health_}),
            new StripDivider(context_),
            engine_,
            new StripDivider(context_),
            output_,
            new StripDivider(context_),
            stripGroup({roomEQ_, switch_}),
            note_,
            tasks};
  auto* flow = new StripFlowBox(this);
  flow->setContentsMargins(18, 12, 18, 12);
  // The second argument is true for the note alone and marks it as the item that takes up the
  // spare width.
  for (QWidget* item : items_) flow->addWidget(item, item == note_);

  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(
        this, storeChanges({P::live, P::starting, P::tick, P::speakers, P::syncTracking, P::eqOn}), [this] { refresh(); });
  }
  refresh();
}

void ArrayStrip::refresh() {
  AppStore& store = *context_.store;
  (void)store.tick.get();
  const bool live = store.live.get();
  const bool starting = store.starting.get();
  // Without an engine the rules receive empty texts for sync status and latency.
  const std::string syncStatus = store.engine ? store.engine->syncStatus() : std::string();
  health_->setHealth(StripRules::arrayHealth(live, store.speakers.get(), store.coverageWarning().has_value(),
                                    store.syncTracking.get(), syncStatus));
  engine_->setValue(QString::fromStdString(StripRules::engineValue(starting, live, store.engine ? store.engine->engineLatency() : "")),
                    true);
  // The count comes from the store, not from the engine, so this stat needs no engine check.
  output_->setValue(QString::fromStdString(StripRules::outputValue(store.liveRoutedCount())), true);
  // The stat and the switch both show eqOn; they are updated in the same pass so they cannot
  // differ.
  const StripRules::Stat eq = StripRules::roomEQValue(store.eqOn.get());
  roomEQ_->setValue(QString::fromStdString(eq.value), eq.bright());
  switch_->sync();
  note_->setNote(StripRules::note(live, starting));
  // The setters may have changed the width of several items; dropping the flow's stored geometry
  // makes it work out the rows anew.
  if (layout()) layout()->invalidate();
  update();
}

void ArrayStrip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Only the rounded shape is filled. The widget's background is translucent, so the corners show
  // what lies behind the card.
  p.fillPath(roundedRect(QRectF(rect()), kCardRadius), context_.colour(D::surface));
}
