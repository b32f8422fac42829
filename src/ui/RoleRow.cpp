/*
 * Shows one speaker as a card with a header, a rail of roles for the whole speaker and a row for
 * each channel. Clicks go to the store, and the card follows when setDevice() brings the speaker's
 * new state. That call compares a text signature with the one last built: a difference rebuilds
 * the body, otherwise just the meters and trim scrubbers are brought up to date. The widget
 * pointers kept in members refer to the current body, so a rebuild has to reset or replace them.
 * Whether the channel rows are open belongs to the card and outlives a rebuild.
 */
#include "ui/RoleRow.hpp"
#include "ui/QtString.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/ClickArea.hpp"
#include "ui/KitFont.hpp"
#include "ui/KitShapes.hpp"
#include "ui/KitText.hpp"
#include "ui/PlainText.hpp"
#include "ui/SharedControls.hpp"
#include "ui/StoreSignal.hpp"
#include "ui/Symbols.hpp"
#include "ui/TrimScrubber.hpp"
#include "ui/WrappingText.hpp"

namespace RR = RoleRowRules;

namespace {

constexpr int kPadding = 10;
constexpr double kCorner = 12;
constexpr double kMeterFrame = 12;
constexpr double kBarWidth = 2;
constexpr double kBarSpacing = 2;
constexpr int kRailHeight = 22;
constexpr int kOutLabelWidth = 38;
// Bars move evenly over 0.13 s, and a new level during that time starts from the height shown.
const Curve kMeterCurve{Curve::Easing::linear, 0.13};

QString code(Role role) { return q(toRaw(role)); }

// The expand button: "chevron.down", turned up while the channel rows are open.
// The turn follows a spring of 0.32 s, damping 0.75.
class ChevronButton final : public ClickArea {
 public:
  ChevronButton(UiContext& ctx, std::function<bool()> up, std::function<void()> action)
      : ClickArea(std::move(action)),
        ctx_(ctx),
        up_(std::move(up)),
        angle_(Spring{0.32, 0.75}, up_() ? 180 : 0),
        frames_(this) {
    setFixedSize(24, 24);
    setToolTip(q(RR::kChevronHelp));
    setAccessibleName(q(RR::kChevronHelp));
  }
  // Turns towards where up() points now.
  void sync() {
    // An unchanged target does nothing, and a click during the turn reverses it from the angle
    // shown.
    angle_.setTarget(up_() ? 180 : 0, KitAnimation::now());
    frames_.start([this] { return angle_.running(KitAnimation::now()); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    // The origin moves to the centre first, so the rotation turns the symbol in place.
    p.translate(QRectF(rect()).center());
    p.rotate(angle_.value(KitAnimation::now()));
    Symbols::draw(p, "chevron.down", QPointF(0, 0), 9, FontWeight::semibold, ctx_.colour(D::ink3));
  }

 private:
  UiContext& ctx_;
  // Must stay declared before angle_, whose initialiser calls it to choose the starting angle.
  std::function<bool()> up_;
  AnimatedValue angle_;
  TransitionFrames frames_;
};

// A role a channel carries: its code on a D.ink capsule; a click removes it.
class ChannelRoleChip final : public ClickArea {
 public:
  ChannelRoleChip(UiContext& ctx, Role role, std::function<void()> action) : ClickArea(std::move(action)), ctx_(ctx), role_(role) {
    QFontMetricsF m(font());
    // The width is the text plus 16, rounded up: an advance of 23.2 gives 40. The height is the
    // 18-point capsule plus 3 above and below, which enlarges the click area.
    setFixedSize(int(std::ceil(m.horizontalAdvance(code(role_)) + 16)), 18 + 6);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF capsuleRect(0, 3, width(), 18);
    p.fillPath(capsule(capsuleRect), ctx_.colour(D::ink));
    p.setFont(font());
    p.setPen(ctx_.colour(D::ground));
    p.drawText(capsuleRect, Qt::AlignCenter, code(role_));
  }

 private:
  // Shared by the constructor and paintEvent(), so the text is drawn in the font it was measured
  // in.
  static QFont font() { return kitFont(9.5, FontWeight::semibold); }
  UiContext& ctx_;
  Role role_;
};

// Returns a widget without a parent; the caller's layout adopts it when it is added. The row for
// its contents comes back through out, which must not be null.
QWidget* hstack(int spacing, QHBoxLayout** out) {
  auto* w = new QWidget;
  w->setAttribute(Qt::WA_TranslucentBackground);
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(spacing);
  *out = row;
  return w;
}

}  // namespace

// ---- MicroMeters ----

MicroMeters::MicroMeters(UiContext& context, QWidget* parent)
    : QWidget(parent), context_(context), frames_(new TransitionFrames(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedHeight(int(kMeterFrame));
}

void MicroMeters::setLevels(std::vector<double> levels) {
  const double now = KitAnimation::now();
  // When the number of channels changes, old and new bars cannot be matched, so the bars are made
  // anew and start at their level without moving.
  if (levels.size() != shown_.size()) {
    shown_.clear();
    for (double level : levels) shown_.emplace_back(kMeterCurve, level);
  }
  // For bars just made the target is already this level, so the call has no effect on them.
  for (size_t i = 0; i < levels.size(); ++i) shown_[i].setTarget(levels[i], now);
  levels_ = std::move(levels);
  const int n = int(levels_.size());
  // Four bars take 4 * 2 + 3 * 2 = 14. Zero is handled apart, as the formula would give -2.
  setFixedWidth(n > 0 ? int(std::ceil(n * kBarWidth + (n - 1) * kBarSpacing)) : 0);
  // Frames go on while at least one bar is still moving.
  frames_->start([this] {
    const double t = KitAnimation::now();
    for (const auto& v : shown_) {
      if (v.running(t)) return true;
    }
    return false;
  });
}

std::vector<QRectF> MicroMeters::bars() const {
  std::vector<QRectF> out;
  double x = 0;
  const double now = KitAnimation::now();
  for (const auto& shown : shown_) {
    const double h = RR::meterBarHeight(shown.value(now));
    // Bars stand on the bottom edge: a height of 5 in the 12-point frame starts at y 7.
    out.emplace_back(x, kMeterFrame - h, kBarWidth, h);
    x += kBarWidth + kBarSpacing;
  }
  return out;
}

void MicroMeters::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  for (const QRectF& bar : bars()) p.fillPath(roundedRect(bar, kBarWidth / 2), context_.colour(D::live));
}

// ---- RailChip ----

RailChip::RailChip(UiContext& context, Role role, RR::ChipState state, std::function<void()> action)
    : ClickArea(std::move(action)), context_(context), role_(role), state_(state) {
  setFixedHeight(kRailHeight);
  setMinimumWidth(20);
  // Together with the equal stretch given in rail(), this lets the chips share the card's width.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setToolTip(QString::fromStdString(RR::chipHelp(role, state)));
  setAccessibleName(code(role));
}

void RailChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  QColor fill, text;
  // The text colour goes with the fill: the ground colour is readable on solid ink, while the
  // faint fills need a dark-on-light or light-on-dark contrast from the inks.
  switch (state_) {
    case RR::ChipState::all:
      fill = context_.colour(D::ink);
      text = context_.colour(D::ground);
      break;
    case RR::ChipState::some:
      fill = context_.colour(D::ink, 0.25);
      text = context_.colour(D::ink);
      break;
    case RR::ChipState::none:
      fill = context_.colour(D::raised);
      text = context_.colour(D::ink2);
      break;
  }
  p.fillPath(capsule(QRectF(rect())), fill);
  p.setFont(kitFont(10, FontWeight::semibold));
  p.setPen(text);
  p.drawText(QRectF(rect()), Qt::AlignCenter, code(role_));
}

// ---- AddRoleButton ----

AddRoleButton::AddRoleButton(UiContext& context, QWidget* parent) : QToolButton(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  setPopupMode(QToolButton::InstantPopup);
  setFixedSize(24, 24);
  setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
}

// The base class's painting is not called, so the button shows just the circle and the plus.
void AddRoleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  // Insets of 3 leave a circle of 18 in the 24-point button, the height of the role capsules
  // beside it.
  const QRectF circle = QRectF(rect()).adjusted(3, 3, -3, -3);
  p.setPen(Qt::NoPen);
  p.setBrush(context_.colour(D::raised));
  p.drawEllipse(circle);
  Symbols::draw(p, "plus", circle.center(), 8.5, FontWeight::semibold, context_.colour(D::ink3));
}

// ---- RoleRow ----

RoleRow::RoleRow(UiContext& context, const SpeakerDevice& device, QWidget* parent)
    : QWidget(parent), context_(context), device_(device) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  outer->setSpacing(0);
  // A tick refreshes the meters alone; other changes reach the card through setDevice(). The store
  // itself is required, since rebuild() uses it unchecked.
  if (context_.storeSignal) context_.storeSignal->watch(this, storeChanges({StoreProp::tick}), [this] { refreshMeters(); });
  rebuild();
}

// Has to include whatever changeable state rebuild() turns into widgets, or the card would keep
// showing old content. Levels and trims are left out because they are refreshed without a rebuild.
// A soloed, unmuted "Left" whose channel 1 has role bits 5 begins "Left", "S-", "1:5", each on its
// own line.
std::string RoleRow::signature(const SpeakerDevice& d) const {
  AppStore& store = *context_.store;
  std::string s = d.name + '\n' + (d.solo ? "S" : "-") + (d.muted ? "M" : "-");
  for (const auto& c : d.chans) s += '\n' + std::to_string(c.id) + ':' + std::to_string(c.roles.bits());
  s += '\n' + store.outsRange(d.id).value_or("") + '\n' + (store.isAudible(d) ? "audible" : "");
  s += '\n' + RR::lowEndNote(d, store.measuredFLo(d.id)).value_or("");
  return s;
}

void RoleRow::setDevice(const SpeakerDevice& device) {
  // Stored before the comparison, because the meters and the click handlers read device_ even when
  // nothing is rebuilt.
  device_ = device;
  if (signature(device_) != shown_) {
    rebuild();
  } else {
    refreshMeters();
    for (auto& [id, scrubber] : scrubbers_) scrubber->update();
  }
}

// Opens or closes the rows without a rebuild, so the chevron survives to animate. The flag flips
// first, as both following steps ask chevronUp().
void RoleRow::toggleExpanded() {
  expanded_ = !expanded_;
  if (channels_) channels_->setVisible(chevronUp());
  // The cast relies on header() storing nothing but a ChevronButton here.
  if (chevron_) static_cast<ChevronButton*>(chevron_)->sync();
}

// Asks isHidden() rather than isVisible(), so the answer does not depend on the card itself being
// on screen.
bool RoleRow::channelRowsShown() const { return channels_ && !channels_->isHidden(); }

// The id is read at the click, so the operation applies to the device the card holds then.
void RoleRow::act(void (AppStore::*operation)(const std::string&)) { (context_.store.get()->*operation)(device_.id); }

void RoleRow::rebuild() {
  auto* outer = static_cast<QVBoxLayout*>(layout());
  if (body_) {
    outer->removeWidget(body_);
    body_->hide();
    // Deletion waits for the event loop, so a click handler of a widget in the old body can still
    // return if its action led here. Hiding it first keeps the old body from showing meanwhile.
    body_->deleteLater();
  }
  rail_.clear();
  addMenus_.clear();
  scrubbers_.clear();
  roleChips_.clear();
  // The meters and the low-end line are not made for every device; without this reset their
  // pointers could still refer to the old body. The solo, mute and chevron pointers need none, as
  // header() replaces them each time.
  meters_ = nullptr;
  lowEnd_ = nullptr;
  channels_ = nullptr;

  body_ = new QWidget(this);
  body_->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(header());
  column->addWidget(rail());
  AppStore& store = *context_.store;
  if (auto note = RR::lowEndNote(device_, store.measuredFLo(device_.id))) {
    lowEnd_ = new WrappingText(context_, kitFont(9.5, FontWeight::regular, true), Shade{&D::position});
    lowEnd_->setText(QString::fromStdString(*note));
    column->addWidget(lowEnd_);
  }
  channels_ = new QWidget;
  channels_->setAttribute(Qt::WA_TranslucentBackground);
  auto* rows = new QVBoxLayout(channels_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(4);
  for (const auto& c : device_.chans) rows->addWidget(channelRow(c));
  channels_->setVisible(chevronUp());
  column->addWidget(channels_);
  outer->addWidget(body_);
  // Recorded from the same device the widgets were built from, for the next setDevice() to compare
  // with.
  shown_ = signature(device_);
  update();
}

QWidget* RoleRow::header() {
  AppStore& store = *context_.store;
  QHBoxLayout* row = nullptr;
  QWidget* w = hstack(8, &row);
  row->addWidget(new KitText(context_, QString::fromStdString(device_.name), kitFont(13, FontWeight::semibold), Shade{&D::ink}));
  if (auto outs = store.outsRange(device_.id)) {
    row->addWidget(new KitText(context_, QString::fromStdString(*outs), kitFont(10.5, FontWeight::regular, true), Shade{&D::ink2}));
  }
  // The stretching spacer pushes what follows to the trailing edge and keeps at least 6 points
  // free.
  row->addSpacerItem(new QSpacerItem(6, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  // An inaudible device gets no meters. Audibility is part of the signature, so a change of it
  // rebuilds the header.
  if (store.isAudible(device_)) {
    meters_ = new MicroMeters(context_);
    meters_->setLevels(store.meters(device_));
    row->addWidget(meters_, 0, Qt::AlignVCenter);
  }
  solo_ = new ChipButton(context_, QStringLiteral("S"), device_.solo, true, q(RR::kSoloHelp),
                         [this] { act(&AppStore::toggleSolo); });
  mute_ = new ChipButton(context_, QStringLiteral("M"), device_.muted, true, q(RR::kMuteHelp),
                         [this] { act(&AppStore::toggleMute); });
  row->addWidget(solo_);
  row->addWidget(mute_);
  chevron_ = new ChevronButton(context_, [this] { return chevronUp(); }, [this] { toggleExpanded(); });
  row->addWidget(chevron_);
  return w;
}

QWidget* RoleRow::rail() {
  QHBoxLayout* row = nullptr;
  QWidget* w = hstack(4, &row);
  for (Role r : allRoles) {
    const RR::ChipState state = RR::chipState(device_, r);
    // The click acts on the state the chip was drawn with. That state stays current because the
    // channels' role bits are in the signature.
    auto* chip = new RailChip(context_, r, state, [this, r, state] {
      context_.store->setSpeakerRole(device_.id, r, RR::chipTurnsOn(state));
    });
    rail_.push_back(chip);
    row->addWidget(chip, 1);
  }
  return w;
}

QWidget* RoleRow::channelRow(const ChannelState& channel) {
  AppStore* store = context_.store.get();
  // The handlers below copy the id and channel number instead of using channel, which refers into
  // device_ and does not outlast the next setDevice(). They hold the store as a raw pointer, so
  // the store must outlive these widgets.
  const std::string id = device_.id;
  const int ch = channel.id;
  QHBoxLayout* row = nullptr;
  QWidget* w = hstack(6, &row);
  auto* label = new KitText(context_, QString::fromStdString(RR::outLabel(ch)), kitFont(10.5, FontWeight::regular, true),
                            Shade{&D::ink2});
  label->setFixedWidth(kOutLabelWidth);
  row->addWidget(label);
  // Becomes true when at least one role is absent; a channel that carries every role gets no add
  // button.
  bool missing = false;
  for (Role r : allRoles) {
    if (!channel.roles.contains(r)) {
      missing = true;
      continue;
    }
    auto* chip = new ChannelRoleChip(context_, r, [store, id, ch, r] { store->toggleRole(id, ch, r); });
    chip->setToolTip(QString::fromStdString(RR::removeRoleHelp(r, ch)));
    chip->setAccessibleName(QString::fromStdString(RR::removeRoleHelp(r, ch)));
    roleChips_[ch].push_back(chip);
    row->addWidget(chip);
  }
  if (channel.roles.empty()) {
    row->addWidget(new KitText(context_, q(RR::kUnrouted), kitFont(9.5, FontWeight::regular, true), Shade{&D::ink3}));
  }
  if (missing) {
    auto* add = new AddRoleButton(context_);
    add->setToolTip(QString::fromStdString(RR::addRoleHelp(ch)));
    add->setAccessibleName(QString::fromStdString(RR::addRoleHelp(ch)));
    // The button is the menu's parent because setMenu() does not take ownership.
    auto* menu = new QMenu(add);
    for (Role r : allRoles) {
      if (channel.roles.contains(r)) continue;
      QAction* item = menu->addAction(menuTitle(QString::fromStdString(RR::addRoleItem(r))));
      // With the button as context, the connection ends when the button is deleted.
      QObject::connect(item, &QAction::triggered, add, [store, id, ch, r] { store->toggleRole(id, ch, r); });
    }
    add->setMenu(menu);
    addMenus_[ch] = add;
    row->addWidget(add);
  }
  row->addSpacerItem(new QSpacerItem(4, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  auto* scrubber = new TrimScrubber(context_, id, ch);
  scrubbers_[ch] = scrubber;
  row->addWidget(scrubber);
  return w;
}

// Does nothing for a device that was inaudible when the header was built.
void RoleRow::refreshMeters() {
  if (meters_) meters_->setLevels(context_.store->meters(device_));
}

RailChip* RoleRow::railChip(Role role) const {
  for (RailChip* chip : rail_) {
    if (chip->role() == role) return chip;
  }
  return nullptr;
}

// Null for an unknown channel and for one that already carries every role.
AddRoleButton* RoleRow::addMenu(int channel) const {
  auto it = addMenus_.find(channel);
  return it == addMenus_.end() ? nullptr : it->second;
}

TrimScrubber* RoleRow::scrubber(int channel) const {
  auto it = scrubbers_.find(channel);
  return it == scrubbers_.end() ? nullptr : it->second;
}

// Returns a copy of the list, empty for a channel without roles. The widgets themselves last until
// the next rebuild.
std::vector<QWidget*> RoleRow::roleChips(int channel) const {
  auto it = roleChips_.find(channel);
  return it == roleChips_.end() ? std::vector<QWidget*>{} : it->second;
}

void RoleRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(roundedRect(QRectF(rect()), kCorner), context_.colour(D::ink, 0.04));
  // The accent bar leaves 8 points free at both ends: a card 60 high gets a bar of 44. Below a
  // height of 16 the bar's length is held at 0 instead of turning negative.
  p.fillPath(roundedRect(QRectF(0, 8, 2, std::max(0, height() - 16)), 1), context_.colour(D::ink, 0.45));
}
