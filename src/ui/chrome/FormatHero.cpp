/*
 * Paints a card over its parent widget and animates it in and out from a flag in the store. A
 * store change runs refresh(), which turns store values into finished strings and, for a new
 * artwork, one blurred image, then hands the flag to follow(), which retargets the spring and
 * shows or hides the widget. paintEvent() uses only those cached members and the spring's current
 * value. close() just clears the flag; the closing animation starts when that change comes back
 * through refresh().
 */
#include "ui/chrome/FormatHero.hpp"
#include "ui/bridge/QtString.hpp"

#include <QEvent>
#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <cmath>

#include "nodes/link/TierBook.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/bridge/QtImage.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "uilogic/ArtworkBlur.hpp"
#include "uilogic/ChainStripRules.hpp"
#include "uilogic/FormatHeroRules.hpp"

namespace {

constexpr double kBackdropOpacity = 0.45;
constexpr double kArtworkShade = 0.45;
constexpr double kGradientTopGrey = 0.14;
constexpr double kHeroPadding = 36;
constexpr double kHeroRowSpacing = 28;
constexpr double kHeroColumnSpacing = 5;
constexpr double kGap = 6;
constexpr double kEnterScale = 0.96;
const Spring kOpenSpring{0.4, 0.85};
const Spring kCloseSpring{0.35, 0.9};


QColor white(double opacity) { return QColor::fromRgbF(1, 1, 1, float(opacity)); }

QFont heroCodeFont() { return kitFont(64, FontWeight::medium, true); }
QFont heroTitleFont() { return kitFont(20, FontWeight::semibold); }
QFont artistFont() { return kitFont(13); }
QFont formatFont() { return kitFont(11.5, FontWeight::regular, true); }
QFont chainFont() { return kitFont(10, FontWeight::regular, true); }

// The text in at most two lines of `width`, broken between words; the second line ends in "…"
// when the rest does not fit.
QStringList twoLines(const QString& text, const QFont& font, double width) {
  // Words are added until the next one would pass the width. With room for 10 characters of equal
  // width, "aaaa bbbb cccc" gives "aaaa bbbb" (9) and "cccc", because adding the third word would
  // make 14.
  QFontMetricsF m(font);
  if (m.horizontalAdvance(text) <= width) return {text};
  const QStringList words = text.split(' ');
  QString first;
  int i = 0;
  for (; i < words.size(); ++i) {
    const QString candidate = first.isEmpty() ? words[i] : first + ' ' + words[i];
    // The first word is taken even when it is wider than the line, otherwise the first line would
    // stay empty; the elision below then cuts it.
    if (!first.isEmpty() && m.horizontalAdvance(candidate) > width) break;
    first = candidate;
  }
  const QString rest = words.mid(i).join(' ');
  if (rest.isEmpty()) return {m.elidedText(first, Qt::ElideRight, width)};
  return {m.elidedText(first, Qt::ElideRight, width), m.elidedText(rest, Qt::ElideRight, width)};
}

}  // namespace

FormatHero::FormatHero(UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), appear_(kOpenSpring, 0.0), frames_(new TransitionFrames(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  // Starts hidden; the refresh() at the end of the constructor shows it if the flag is already
  // true.
  hide();
  if (parent) {
    // The overlay copies its parent's rectangle, here and again from eventFilter() on each resize.
    parent->installEventFilter(this);
    setGeometry(parent->rect());
  }
  // Without a store signal nothing calls refresh() on a change, so the owner has to do it.
  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(
        this,
        storeChanges({P::showFormatHero, P::nowTitle, P::nowArtist, P::nowArtwork, P::live, P::tick, P::speakers,
                      P::starting, P::separation, P::syncTracking, P::syncAutoArm, P::layoutFree, P::lastFailure,
                      P::nowSourceBundle}),
        [this] { refresh(); });
  }
  refresh();
}

FormatHero::~FormatHero() = default;

void FormatHero::close() {
  AppStore& store = *context_.store;
  if (store.showFormatHero.get()) store.showFormatHero.set(false);
}

QString FormatHero::chainLine() const { return chainLine_; }

QRectF FormatHero::cardRect() const {
  return QRectF((width() - kCardWidth) / 2, (height() - kCardHeight) / 2, kCardWidth, kCardHeight);
}

void FormatHero::refresh() {
  AppStore& store = *context_.store;
  const bool live = store.live.get();
  (void)store.tick.get();
  // Without an engine the mode is an empty string, and the rules below still make their texts from
  // it.
  const std::string mode = store.engine ? store.engine->sourceMode() : std::string();
  code_ = q(ChainStripRules::formatCode(mode));
  title_ = q(FormatHeroRules::title(store.nowTitle.get(), live));
  artist_ = q(store.nowArtist.get());
  formatLine_ = q(FormatHeroRules::formatLine(mode, store.transportSuffix()));
  // One copy of every sent tier (withheld streams included), taken under the book's lock.
  chainLine_ = q(FormatHeroRules::chainLine(store.speakers.get(), NetNode::sentTiers()));

  const auto& artwork = store.nowArtwork.get();
  // The raw pointer is only an identity and is never dereferenced. Once an image is freed, a new
  // one can get the same address, so an expired weak pointer counts as a change too.
  if (artwork.get() != artworkKey_ || (artwork && artworkFor_.expired())) {
    artworkKey_ = artwork.get();
    artworkFor_ = artwork;
    // Cleared first, so that a missing or empty artwork leaves a null image and paintCard() falls
    // back to the gradient.
    background_ = QImage();
    if (artwork && !artwork->empty()) {
      background_ = toQImage(ArtworkBlur::blurredArtwork(*artwork, int(kCardWidth), int(kCardHeight)));
      ++backgroundsMade_;
    }
  }
  follow(store.showFormatHero.get());
  update();
}

void FormatHero::follow(bool shown) {
  const double target = shown ? 1.0 : 0.0;
  // refresh() calls this on every store change, so an unchanged target must return here or each
  // change would restart the spring.
  if (appear_.target() == target) return;
  const double now = KitAnimation::now();
  const double from = appear_.value(now);
  // Opening and closing use different springs, so the value is made anew, starting from what is on
  // screen: a card closed at 0.6 leaves from 0.6 and does not jump to 1 first.
  appear_ = AnimatedValue(shown ? kOpenSpring : kCloseSpring, from);
  appear_.setTarget(target, now);
  if (shown) {
    // Takes the parent's rectangle again before showing, and goes above its siblings.
    if (parentWidget()) setGeometry(parentWidget()->rect());
    show();
    raise();
  }
  // The first callback keeps frames coming while the spring moves. The second checks the target as
  // well as the rest state, so a card that was reopened while closing is not hidden.
  frames_->start([this] { return appear_.running(KitAnimation::now()); },
                 [this] {
                   if (appear_.target() == 0 && !appear_.running(KitAnimation::now())) hide();
                 });
  // If the spring is already at rest there is nothing to animate, so the widget is hidden at once.
  if (!shown && !appear_.running(now)) hide();
}

bool FormatHero::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
  return QWidget::eventFilter(watched, event);
}

void FormatHero::mousePressEvent(QMouseEvent* event) {
  // An accepted press does not travel on to the parent, so the window below gets no click through
  // the backdrop. This holds for the other buttons too.
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  if (cardRect().contains(event->position())) return;  // the card takes the click and does nothing
  close();
}

void FormatHero::paintEvent(QPaintEvent*) {
  // A spring can pass its target, while opacity and colour fractions must stay within 0 and 1.
  const double appear = std::clamp(appear_.value(KitAnimation::now()), 0.0, 1.0);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillRect(rect(), QColor::fromRgbF(0, 0, 0, float(kBackdropOpacity * appear)));

  const QRectF card = cardRect();
  p.save();
  p.setOpacity(appear);
  // Goes from 0.96 to 1 with the fade: at appear 0.5 the scale is 0.98.
  const double scale = kEnterScale + (1 - kEnterScale) * appear;
  // Moving the origin to the card's centre and back makes the card grow around its centre and not
  // from the widget's corner.
  p.translate(card.center());
  p.scale(scale, scale);
  p.translate(-card.center());
  // The shadow lies outside the card, so it has to be drawn before the clip is set.
  drawShadow(p, card, kCardRadius, Shadow{QColor::fromRgbF(0, 0, 0, 0.5), 40, QPointF(0, 12)});
  p.setClipPath(roundedRect(card, kCardRadius));
  paintCard(p, card);
  p.restore();
}

void FormatHero::paintCard(QPainter& p, const QRectF& card) {
  if (!background_.isNull()) {
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(card, background_);
    // The dark layer keeps the white text readable on a bright artwork.
    p.fillRect(card, QColor::fromRgbF(0, 0, 0, kArtworkShade));
  } else {
    QLinearGradient gradient(card.topLeft(), card.bottomRight());
    gradient.setColorAt(0, QColor::fromRgbF(kGradientTopGrey, kGradientTopGrey, kGradientTopGrey, 1));
    gradient.setColorAt(1, QColor::fromRgbF(0, 0, 0, 1));
    p.fillRect(card, gradient);
  }

  const QRectF inner = card.adjusted(kHeroPadding, kHeroPadding, -kHeroPadding, -kHeroPadding);
  QFontMetricsF codeMetrics(heroCodeFont());
  const double codeWidth = codeMetrics.horizontalAdvance(code_);
  p.setFont(heroCodeFont());
  p.setPen(white(1));
  // drawText() takes the baseline, not the top. With ascent 60 and descent 16 the baseline lies 22
  // below the centre, so the line reaches 38 above and 38 below it.
  p.drawText(QPointF(inner.left(), inner.center().y() + (codeMetrics.ascent() - codeMetrics.descent()) / 2), code_);

  const double x = inner.left() + codeWidth + kHeroRowSpacing;
  // The column gets what the code leaves: of the 508 points inside the padding, a code 150 wide
  // leaves 508 - 150 - 28 = 330. A very wide code leaves 0, never a negative width.
  const double columnWidth = std::max(0.0, inner.right() - x);
  struct Row {
    QString text;
    QFont font;
    QColor colour;
  };
  std::vector<Row> rows;
  rows.push_back({QFontMetricsF(heroTitleFont()).elidedText(title_, Qt::ElideRight, columnWidth), heroTitleFont(), white(1)});
  if (!artist_.isEmpty())
    rows.push_back({QFontMetricsF(artistFont()).elidedText(artist_, Qt::ElideRight, columnWidth), artistFont(),
                    white(0.65)});
  // Index of the format line, which the extra gap precedes: 1 without an artist, 2 with one.
  const size_t gapBefore = rows.size();
  rows.push_back({QFontMetricsF(formatFont()).elidedText(formatLine_, Qt::ElideRight, columnWidth), formatFont(),
                  white(0.75)});
  // An empty chain line still gives one row, so the list always has one or two entries.
  const QStringList chain = twoLines(chainLine_, chainFont(), columnWidth);
  for (int i = 0; i < chain.size(); ++i) rows.push_back({chain[i], chainFont(), white(0.5)});

  // Heights: rows 5 apart (the chain line's two lines sit together), plus the 6-point gap row.
  double total = kGap + kHeroColumnSpacing;
  for (size_t i = 0; i < rows.size(); ++i) {
    total += QFontMetricsF(rows[i].font).height();
    // These conditions must agree with the drawing loop below, or the column is no longer centred.
    // Title, artist, format and two chain lines count three spacings: 15, plus 11 for the gap row.
    if (i > 0 && !(i == rows.size() - 1 && chain.size() == 2)) total += kHeroColumnSpacing;
  }
  double y = inner.center().y() - total / 2;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Comes on top of the spacing already added after the row before, so the groups stand 5 + 6 +
    // 5 = 16 apart.
    if (i == gapBefore) y += kGap + kHeroColumnSpacing;
    QFontMetricsF m(rows[i].font);
    p.setFont(rows[i].font);
    p.setPen(rows[i].colour);
    p.drawText(QPointF(x, y + m.ascent()), rows[i].text);
    y += m.height();
    if (!(chain.size() == 2 && i == rows.size() - 2)) y += kHeroColumnSpacing;
  }
}
