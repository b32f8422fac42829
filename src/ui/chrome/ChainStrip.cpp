/*
 * Turns the store's state into two ready-made rows of chips and links, and shows the one that
 * suits the width. refresh() drives it: it works out the node link's health, has fill() push
 * values into both rows, then has choose() compare the full row's ideal width with the strip's.
 * The setters of chips and links compare with what they hold, so refreshing on every store tick
 * costs little when nothing has changed. Size hints and painting are built from the same fonts,
 * pieces and constants and must be changed together, or text no longer fits its capsule. The links
 * draw their frames from one shared clock, which each asks only while its row is shown and its
 * highlight moves.
 */
#include "ui/chrome/ChainStrip.hpp"
#include "ui/kit/KeyboardControls.hpp"
#include "ui/bridge/QtString.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "appservices/Permissions.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/bridge/UiAppearance.hpp"
#include "ui/bridge/UiDesktop.hpp"
#include "uilogic/ChainStripRules.hpp"

namespace ChainRules = ChainStripRules;

namespace {

constexpr double kChainChipHeight = 42;
constexpr double kChainChipPadding = 18;
constexpr double kChainChipSpacing = 9;
constexpr double kFormatSpacing = 12;
constexpr double kProblemDot = 6;
constexpr int kLinkMinWidth = 20;
constexpr int kStripSideInset = 4;


double advance(const QFont& font, const QString& text) { return QFontMetricsF(font).horizontalAdvance(text); }

// The first baseline that centres a line of `font` in a frame `height` high.
double centredBaseline(const QFont& font, double height) {
  QFontMetricsF m(font);
  // With height 42, ascent 12 and descent 4 the baseline is 25: the text spans 13 to 29, leaving
  // 13 above and below.
  return (height + m.ascent() - m.descent()) / 2;
}

QFont labelFont() { return kitFont(12.5, FontWeight::semibold); }
QFont valueFont() { return kitFont(13); }
QFont detailFont() { return kitFont(11.5, FontWeight::regular, true); }
QFont setUpFont() {
  QFont f = detailFont();
  f.setUnderline(true);
  return f;
}

// One piece of a chip's row: a text, or a dot `dot` points across (drawn in the text's colour).
struct Piece {
  QString text;
  QFont font;
  // Kept as a token and turned into a colour only when painted, through the context.
  const ColourToken* colour = &D::ink;
  double dot = 0;
  // A dot above 0 decides the kind of piece: its text and font are then ignored.
  double width() const { return dot > 0 ? dot : advance(font, text); }
};

// The pieces' width with the chip's padding and spacing.
double chipWidth(const std::vector<Piece>& pieces) {
  // Spacing lies between pieces only, so three pieces cost 36 + 18 = 54 points besides their own
  // widths. The empty case is split off because size() is unsigned and 0 - 1 would wrap to a huge
  // number.
  double w = 2 * kChainChipPadding + kChainChipSpacing * double(pieces.empty() ? 0 : pieces.size() - 1);
  for (const auto& piece : pieces) w += piece.width();
  return w;
}

// A chip: the pieces on one baseline (centring the value font), 9 apart after an 18-point
// padding, on a capsule of `fill`.
void paintChip(QPainter& p, const UiContext& context, const QRectF& r, const ColourToken& fill,
               const std::vector<Piece>& pieces) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(r), context.colour(fill));
  const double baseline = centredBaseline(valueFont(), r.height());
  // x and the baseline count from 0, not from r's corner, so r must start at the origin, as a
  // widget's rect() does.
  double x = kChainChipPadding;
  for (const auto& piece : pieces) {
    if (piece.dot > 0) {
      // The dot sits on the middle of the row's lower-case letters.
      const double centre = baseline - QFontMetricsF(valueFont()).xHeight() / 2;
      p.setPen(Qt::NoPen);
      p.setBrush(context.colour(*piece.colour));
      p.drawEllipse(QRectF(x, centre - piece.dot / 2, piece.dot, piece.dot));
    } else {
      p.setFont(piece.font);
      p.setPen(context.colour(*piece.colour));
      p.drawText(QPointF(x, baseline), piece.text);
    }
    x += piece.width() + kChainChipSpacing;
  }
}

}  // namespace

// ---- ChainChip ----

ChainChip::ChainChip(UiContext& context, QString label, bool compress, QWidget* parent)
    : QWidget(parent), context_(context), label_(std::move(label)), compress_(compress) {
  setAttribute(Qt::WA_TranslucentBackground);
  // Only a compressing chip may be squeezed by the layout, down to minimumSizeHint(); a fixed one
  // stays at its sizeHint().
  setSizePolicy(compress_ ? QSizePolicy::Preferred : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void ChainChip::setValues(const QString& value, const QString& detail, const std::optional<QString>& fullDetail) {
  // The full detail is left out of this test because it only feeds the tooltip: it can change
  // without a new size or a repaint.
  const bool resized = value != value_ || detail != detail_;
  value_ = value;
  detail_ = detail;
  // Each setter posts a change event even for the same text, and the values arrive every tick:
  // only a change is handed on.
  const QString tip = fullDetail.value_or(detail);
  if (tip != toolTip()) setToolTip(tip);
  const QString name = label_ + ", " + value_;
  if (name != accessibleName()) setAccessibleName(name);
  if (detail_ != accessibleDescription()) setAccessibleDescription(detail_);
  if (!resized) return;  // the same text: nothing to repaint
  updateGeometry();
  update();
}

// The empty third piece has no width but brings in the gap before the detail, so this is
// everything in the chip except the detail's own text.
double ChainChip::fixedWidth() const { return chipWidth({{label_, labelFont()}, {value_, valueFont()}, {{}, detailFont()}}); }

QString ChainChip::shownDetail() const {
  if (!compress_) return detail_;
  // The detail gets what the fixed part leaves: in a chip 200 wide with a fixed part of 150, it is
  // cut to 50 points. The lower bound of 0 covers a chip narrower than its fixed part.
  return QFontMetricsF(detailFont()).elidedText(detail_, Qt::ElideRight, std::max(0.0, width() - fixedWidth()));
}

QSize ChainChip::sizeHint() const {
  // Rounded up, since a width cut from 181.2 to 181 would make a compressing chip elide its detail
  // even at its ideal size.
  return QSize(int(std::ceil(fixedWidth() + advance(detailFont(), detail_))), int(kChainChipHeight));
}

QSize ChainChip::minimumSizeHint() const {
  if (!compress_) return sizeHint();
  // Label and value are never cut, so the least width is the fixed part plus a lone ellipsis.
  return QSize(int(std::ceil(fixedWidth() + advance(detailFont(), QStringLiteral("\u2026")))), int(kChainChipHeight));
}

void ChainChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // These pieces must match fixedWidth() in number, order and fonts, because shownDetail() cuts
  // the text to the room that method reports.
  paintChip(p, context_, QRectF(rect()), D::surface,
            {{label_, labelFont(), &D::ink2}, {value_, valueFont(), &D::ink}, {shownDetail(), detailFont(), &D::ink2}});
}

// ---- SourceProblemButton ----

SourceProblemButton::SourceProblemButton(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

// One button serves both problems, so the action is replaced on each call along with the texts.
// Only the title takes part in the width, so only a new title asks for a new layout.
void SourceProblemButton::setProblem(const QString& title, const QString& help, const QString& accessibleName,
                                     std::function<void()> action) {
  if (title != title_) {
    title_ = title;
    updateGeometry();
  }
  setToolTip(help);
  setAccessibleName(accessibleName);
  action_ = std::move(action);
  update();
}

void SourceProblemButton::press() {
  if (action_) action_();
}

namespace {
// Shared by sizeHint() and paintEvent(), so the measured and the drawn row cannot drift apart.
// Four pieces cost 36 + 27 = 63 points of padding and spacing, and the dot adds 6.
std::vector<Piece> problemPieces(const QString& title) {
  return {{q(ChainRules::kSource), labelFont(), &D::ink2},
          {{}, {}, &D::ink2, kProblemDot},
          {title, valueFont(), &D::ink},
          {q(ChainRules::kSetUp), setUpFont(), &D::ink2}};
}
}  // namespace

QSize SourceProblemButton::sizeHint() const {
  return QSize(int(std::ceil(chipWidth(problemPieces(title_)))), int(kChainChipHeight));
}

void SourceProblemButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintChip(p, context_, QRectF(rect()), D::surface, problemPieces(title_));
}

void SourceProblemButton::mouseReleaseEvent(QMouseEvent* event) {
  // The hit test uses the capsule rather than the widget's rectangle: a release in the corners
  // outside the curve, or after dragging off the button, does nothing.
  if (event->button() == Qt::LeftButton && capsule(QRectF(rect())).contains(event->position())) press();
}

// ---- FormatChip ----

namespace {
QFont codeFont() { return kitFont(21, FontWeight::medium, true); }
QFont kindFont() { return kitFont(12, FontWeight::semibold); }
QFont formatDetailFont() { return kitFont(10.5, FontWeight::regular, true); }
}  // namespace

FormatChip::FormatChip(UiContext& context, std::function<void()> action, QWidget* parent)
    : QWidget(parent),
      context_(context),
      action_(std::move(action)),
      frames_(new TransitionFrames(this)) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  setToolTip(q(ChainRules::kFormatHelp));
}

void FormatChip::setValues(const QString& code, const QString& detail, bool discrete) {
  const bool resized = code != code_ || detail != detail_ || discrete != discrete_;
  // valuesSet_ lets the first call through even if its values equal the members' defaults;
  // otherwise the accessible name would stay unset.
  if (valuesSet_ && !resized) return;  // the same values: nothing moves or repaints
  valuesSet_ = true;
  // The count runs in shownCode_ only, while code_ takes the final text at once. Layout and
  // accessible name therefore use the final code from the start, and the frames are given a test
  // that tells whether the count is still running.
  shownCode_.set(context_, code);
  frames_->start([this] { return shownCode_.running(); });
  code_ = code;
  detail_ = detail;
  discrete_ = discrete;
  setAccessibleName(code_ + " " + q(ChainRules::formatKind(discrete_)));
  setAccessibleDescription(detail_);
  if (resized) updateGeometry();
  update();
}

QSize FormatChip::sizeHint() const {
  const double column =
      std::max(advance(kindFont(), q(ChainRules::formatKind(discrete_))), advance(formatDetailFont(), detail_));
  // Measured with code_, not the text being counted, so the chip keeps one width during the count.
  // The column is as wide as the wider of its two lines.
  const double w = 2 * kChainChipPadding + advance(codeFont(), code_) + kFormatSpacing + column;
  return QSize(int(std::ceil(w)), int(kChainChipHeight));
}

void FormatChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF r(rect());
  p.fillPath(capsule(r), context_.colour(D::raised));

  const double codeBaseline = centredBaseline(codeFont(), r.height());
  p.setFont(codeFont());
  p.setPen(context_.colour(D::ink));
  p.drawText(QPointF(kChainChipPadding, codeBaseline), shownCode_.text());

  // The column's left edge also follows the final code, so it stands still while the digits before
  // it change.
  const double x = kChainChipPadding + advance(codeFont(), code_) + kFormatSpacing;
  QFontMetricsF kind(kindFont()), detail(formatDetailFont());
  // The two lines with 1 point between them are centred as a block: heights 15 and 13 make 29,
  // which in a chip 42 high starts at 6.5.
  const double column = kind.height() + 1 + detail.height();
  const double top = (r.height() - column) / 2;
  p.setFont(kindFont());
  p.setPen(context_.colour(D::ink));
  p.drawText(QPointF(x, top + kind.ascent()), q(ChainRules::formatKind(discrete_)));
  p.setFont(formatDetailFont());
  p.setPen(context_.colour(D::ink2));
  p.drawText(QPointF(x, top + kind.height() + 1 + detail.ascent()), detail_);
}

void FormatChip::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && capsule(QRectF(rect())).contains(event->position()) && action_) action_();
}

// ---- ChainLink ----

ChainLink::ChainLink(UiContext& context, FrameClock& clock, QWidget* parent)
    : QWidget(parent), context_(context), clock_(clock) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setMaximumHeight(int(kChainChipHeight));
  // A frame moves only the highlight along the line: the band around the line is repainted.
  connect(&clock_, &FrameClock::frame, this, [this] {
    // The clock is shared, so frames also arrive that other links asked for; asking_ filters those
    // out. At height 42 the line covers 20.5 to 21.5, which aligns to rows 20 and 21 and, widened
    // by one on each side, repaints rows 19 to 22.
    if (asking_) update(QRectF(0, height() / 2.0 - 0.5, width(), 1).toAlignedRect().adjusted(0, -1, 0, 1));
  });
  // A change of the motion setting can start or stop the highlight without any change in the
  // link's state, so the need for frames is worked out again.
  if (context_.motion) connect(context_.motion, &UiMotion::changed, this, [this] { followClock(); });
}

void ChainLink::setState(bool flowing, AppStore::LinkHealth health) {
  if (flowing == flowing_ && health == health_) return;
  flowing_ = flowing;
  health_ = health;
  // followClock() repaints only when the need for frames changes. The update() after it is still
  // needed, since the line's colour and dashes also depend on the state.
  followClock();
  update();
}

void ChainLink::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  followClock();
}

// This leaves out whether the link's row is shown; followClock() adds that condition before it
// asks for frames.
bool ChainLink::highlighted() const { return ChainRules::showsHighlight(flowing_, health_, context_.reduceMotion()); }

void ChainLink::followClock() {
  const bool want = shown_ && highlighted();
  // asking_ records what the clock was last told, so requests and releases strictly alternate
  // however often the state is set. Every change to shown_, flowing_, health_ or the motion
  // setting has to come through here.
  if (want == asking_) return;
  asking_ = want;
  if (want)
    clock_.request(this);
  else
    clock_.release(this);
  // Needed when frames stop as well: no further frame will come to wipe the last highlight off the
  // line.
  update();
}

QSize ChainLink::sizeHint() const { return QSize(kLinkMinWidth, int(kChainChipHeight)); }
QSize ChainLink::minimumSizeHint() const { return QSize(kLinkMinWidth, 0); }

void ChainLink::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double w = std::max(1, width());
  const double h = height();
  p.setClipRect(QRectF(0, 0, w, h));
  if (health_ == AppStore::LinkHealth::wounded) {
    // Line: dashed 4 on, 4 off, D.alert at 0.6, 1 point, through the middle.
    QPen pen(context_.colour(D::alert, 0.6), 1);
    // Qt counts dash lengths in pen widths, so 4 means 4 points only while the pen is 1 wide.
    pen.setDashPattern({4, 4});
    pen.setMiterLimit(10);
    p.setPen(pen);
    p.drawLine(QPointF(0, h / 2), QPointF(w, h / 2));
    p.setPen(Qt::NoPen);
    p.setBrush(context_.colour(D::alert));
    p.drawEllipse(QRectF(w / 2 - 2.5, h / 2 - 2.5, 5, 5));
    return;
  }
  p.fillRect(QRectF(0, h / 2 - 0.5, w, 1), flowing_ ? context_.colour(D::live, 0.25) : context_.colour(D::hair));
  if (!highlighted()) return;
  const double band = ChainRules::kHighlightFraction * w;
  // The position comes from the clock's frame time, the width and the health alone. The link
  // stores no phase, so a link that was hidden needs no catching up when it is shown again.
  const double x = ChainRules::highlightOffset(w, clock_.frameTime(), health_);
  // The gradient is anchored to the band and moves with it: clear at both ends, full colour in the
  // middle.
  QLinearGradient gradient(QPointF(x, 0), QPointF(x + band, 0));
  gradient.setColorAt(0, context_.colour(D::live, 0));
  gradient.setColorAt(0.5, context_.colour(D::live));
  gradient.setColorAt(1, context_.colour(D::live, 0));
  p.fillRect(QRectF(x, h / 2 - 0.5, band, 1), gradient);
}

// ---- ChainStrip ----

std::vector<QWidget*> ChainStrip::Form::items() const {
  // isHidden() tells whether the button itself was hidden. isVisible() would also be false
  // whenever the row or the window is not showing, and would then name the wrong item for the
  // hidden form.
  QWidget* sourceItem = problem->isHidden() ? static_cast<QWidget*>(source) : static_cast<QWidget*>(problem);
  return {sourceItem, sourceLink, format, formatLink, engine, nodeLink, room};
}

ChainStrip::ChainStrip(UiContext& context, QWidget* parent) : ChainStrip(context, Services{}, parent) {}

ChainStrip::ChainStrip(UiContext& context, Services services, QWidget* parent)
    : QWidget(parent),
      context_(context),
      clock_(services.frameClock ? services.frameClock : new FrameClock(this, FrameClock::Rate::ambient)),
      permissions_(services.permissions ? std::move(services.permissions) : makeDesktopPermissionProbe()) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  AppActivation* activation = services.activation ? services.activation : new AppActivation(this);
  connect(activation, &AppActivation::becameActive, this, [this] {
    // Raising the tick is enough: it is among the watched properties, so refresh() follows, and
    // fill() sees a tick it has not asked at and queries the microphone again.
    AppStore& store = *context_.store;
    store.setupTick.set(store.setupTick.get() + 1);
  });
  // Both forms live as long as the strip and are filled together, so the full form's ideal width
  // stays current while the compact one shows, and a resize only has to switch.
  full_ = build(false);
  compact_ = build(true);
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(
        this,
        storeChanges({P::live, P::starting, P::discoveryEpoch, P::setupTick, P::tick, P::speakers, P::separation,
                      P::syncTracking, P::syncAutoArm, P::layoutFree, P::lastFailure, P::nowSourceBundle}),
        [this] { refresh(); });
  }
  refresh();
}

ChainStrip::~ChainStrip() = default;

ChainStrip::Form ChainStrip::build(bool compact) {
  Form form;
  form.row = new QWidget(this);
  auto* layout = new QHBoxLayout(form.row);
  layout->setContentsMargins(kStripSideInset, 0, kStripSideInset, 0);
  layout->setSpacing(0);
  AppStore& store = *context_.store;
  // The items are made without a parent; adding them to the layout makes them children of the row,
  // which the strip owns.
  form.problem = new SourceProblemButton(context_);
  form.source = new ChainChip(context_, q(ChainRules::kSource), compact);
  form.sourceLink = new ChainLink(context_, *clock_);
  // Each press flips the flag, so a second press closes what the first opened. The store is
  // captured by reference and must outlive the button.
  form.format = new FormatChip(context_, [&store] { store.showFormatHero.set(!store.showFormatHero.get()); });
  form.formatLink = new ChainLink(context_, *clock_);
  form.engine = new ChainChip(context_, q(ChainRules::kEngine), compact);
  form.nodeLink = new ChainLink(context_, *clock_);
  form.room = new ChainChip(context_, q(ChainRules::kRoom), compact);
  layout->addWidget(form.problem, 0, Qt::AlignVCenter);
  layout->addWidget(form.source, 0, Qt::AlignVCenter);
  for (QWidget* item : {static_cast<QWidget*>(form.sourceLink), static_cast<QWidget*>(form.format),
                        static_cast<QWidget*>(form.formatLink), static_cast<QWidget*>(form.engine),
                        static_cast<QWidget*>(form.nodeLink), static_cast<QWidget*>(form.room)}) {
    // Only links get a stretch factor, so width left over by the chips is shared equally among the
    // three: 300 spare points give each 100. They get no alignment, so they fill their cell up to
    // their maximum height.
    const bool link = dynamic_cast<ChainLink*>(item) != nullptr;
    layout->addWidget(item, link ? 1 : 0, link ? Qt::Alignment() : Qt::AlignVCenter);
  }
  return form;
}

void ChainStrip::fill(Form& form, bool compact) {
  AppStore& store = *context_.store;
  const bool live = store.live.get();

  // The tap is asked anew on every discovery epoch, the microphone on every setup tick (not on
  // every meter tick: the tap's lookup reads the settings).
  const int epoch = store.discoveryEpoch.get();
  // The full form's fill asks and the compact one's, in the same refresh, finds the epoch already
  // stored. At epoch 3 there is one query however many ticks pass, and epoch 4 brings the next.
  // Without a discovery object the tap counts as absent.
  if (!tap_ || tap_->first != epoch) tap_ = std::pair(epoch, store.discovery && store.discovery->tapPresent());
  const bool tap = tap_->second;
  const int setupTick = store.setupTick.get();
  // Cached like the tap, but keyed by the setup tick. With no probe the microphone counts as
  // authorized, so no permission problem is raised on that account.
  if (!microphone_ || microphone_->first != setupTick) {
    microphone_ = std::pair(setupTick, permissions_ ? permissions_->microphoneAuthorization()
                                                    : PermissionProbe::MicAuthorization::authorized);
  }
  const auto microphone = microphone_->second;
  const ChainRules::SourceItem item = ChainRules::sourceItem(tap, microphone, live, store.audioSystemGone.get());
  // The two calls test opposite conditions, so exactly one of button and chip takes up room in the
  // row. The hidden one keeps its old values until it is needed again.
  form.problem->setVisible(item.kind != ChainRules::SourceItem::Kind::chip);
  form.source->setVisible(item.kind == ChainRules::SourceItem::Kind::chip);
  if (item.kind == ChainRules::SourceItem::Kind::tapMissing) {
    form.problem->setProblem(q(item.title), q(item.help), q(item.accessibleName), [&store] { store.showSetup.set(true); });
  } else if (item.kind == ChainRules::SourceItem::Kind::microphoneOff) {
    form.problem->setProblem(q(item.title), q(item.help), q(item.accessibleName),
                             [&store] { store.openSetupAtPermissions(); });
  } else {
    form.source->setValues(q(ChainRules::kSystem), q(item.detail));
  }

  // Engine values follow tick.
  (void)store.tick.get();
  const std::string mode = store.engine ? store.engine->sourceMode() : std::string();
  form.format->setValues(q(ChainRules::formatCode(mode)),
                         q(ChainRules::formatChipDetail(store.formatDetail(), store.transportSuffix(), compact)),
                         ChainRules::isDiscrete(mode));
  form.engine->setValues(q(store.engineAction()), q(store.engineDetail()));
  // The sync texts are asked for only while live; otherwise empty strings go in and the rules
  // choose the wording.
  const std::string roomDetail =
      ChainRules::roomDetail(live, compact, live ? store.syncStatusRegimeChip() : std::string(),
                    live ? store.syncStatusCompact() : std::string());
  const auto roomHelp = ChainRules::roomFullDetail(live, live ? store.syncStatusRegime() : std::string());
  // Without a separate full text the chip's tooltip falls back to the detail itself.
  form.room->setValues(q(store.roomSummary()), q(roomDetail),
                       roomHelp ? std::optional<QString>(q(*roomHelp)) : std::nullopt);

  // These two links are never wounded, whatever the network does; refresh() sets the node link,
  // the only one that carries measured health.
  form.sourceLink->setState(live, AppStore::LinkHealth::clean);
  form.formatLink->setState(live, AppStore::LinkHealth::clean);
}

void ChainStrip::refresh() {
  AppStore& store = *context_.store;
  const bool live = store.live.get();
  const bool routed = live && store.nodeMemberRouted();
  // Each probe's telemetry is copied under the probe's own lock; nothing is held while painting.
  std::vector<std::shared_ptr<NetNodeProbe>> probes;
  // The list holds shared pointers, so the probes stay alive while linkHealth() reads their
  // telemetry through the callback. If no node member is routed, the list stays empty.
  if (routed) probes = store.playingNodeProbes();
  const AppStore::LinkHealth health =
      ChainRules::linkHealth(live, routed, probes.size(), [&probes](std::size_t i) { return probes[i]->telemetry(); });
  // Both forms are filled before choose(), which measures the full row: the other order would
  // decide on the previous texts.
  fill(full_, false);
  fill(compact_, true);
  full_.nodeLink->setState(live, health);
  compact_.nodeLink->setState(live, health);
  choose();
}

void ChainStrip::choose() {
  // The full strip when its ideal width fits the width given, else the compact strip.
  compactShown_ = full_.row->sizeHint().width() > width();
  for (Form* form : {&full_, &compact_}) {
    const bool shown = (form == &compact_) == compactShown_;
    // The strip has no layout of its own, so each row is given its geometry by hand, the hidden
    // one too.
    form->row->setGeometry(rect());
    form->row->setVisible(shown);
    // The hidden row's links give up their clock requests here, and those of the row coming into
    // view ask again if their highlight moves.
    for (ChainLink* link : {form->sourceLink, form->formatLink, form->nodeLink}) link->setShown(shown);
  }
}

// The strip asks for the full form's width but accepts the compact form's minimum, so a parent
// layout may squeeze it past the point where choose() switches.
QSize ChainStrip::sizeHint() const { return QSize(full_.row->sizeHint().width(), int(kChainChipHeight)); }

QSize ChainStrip::minimumSizeHint() const {
  return QSize(compact_.row->minimumSizeHint().width(), int(kChainChipHeight));
}

void ChainStrip::resizeEvent(QResizeEvent*) { choose(); }
