/*
 * Draws one speaker as a card: a header with meters and buttons, a rail with one chip per role, an
 * optional low-end note, and a row per channel that can be faded in. setDevice() compares a text
 * signature of what the card draws; a difference rebuilds the whole body, and otherwise just the
 * meters and trim scrubbers are brought up to date. Role, solo and mute presses go to the store
 * and do not alter the card's own copy of the device, which waits for the next setDevice().
 * Opening the channel rows is the card's own state and survives a rebuild.
 */
#include "ui/tune/RoleRow.hpp"
#include "ui/bridge/QtString.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "store/AppStore.hpp"
#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/OpacityFade.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/Symbols.hpp"
#include "ui/tune/TrimScrubber.hpp"
#include "ui/kit/WrappingText.hpp"

namespace RR = RoleRowRules;

namespace {

constexpr int kRowPadding = 10;
constexpr double kRowCorner = 12;
constexpr double kMeterFrame = 12;
constexpr double kBarWidth = 2;
constexpr double kMicroBarSpacing = 2;
constexpr int kRailHeight = 22;
constexpr int kOutLabelWidth = 38;
const Curve kMeterCurve{Curve::Easing::linear, 0.13};
const Spring kChipSpring{0.28, 0.7};
const Spring kExpandSpring{0.32, 0.75};

QString code(Role role) { return q(toRaw(role)); }

// The expand button: "chevron.down", turned up while the channel rows are open.
// The turn follows a spring of 0.32 s, damping 0.75.
class ChevronButton final : public ClickArea {
 public:
  // angle_ calls up_() in its initialiser, so up_ must stay declared before it. Starting at the
  // current direction keeps a rebuilt card from turning its chevron again.
  ChevronButton(UiContext& ctx, std::function<bool()> up, std::function<void()> action)
      : ClickArea(std::move(action)),
        ctx_(ctx),
        up_(std::move(up)),
        angle_(kExpandSpring, up_() ? 180 : 0),
        frames_(this) {
    setFixedSize(24, 24);
    setToolTip(q(RR::kChevronHelp));
    setAccessibleName(q(RR::kChevronHelp));
  }
  // Turns towards where up() points now.
  void sync() {
    ctx_.animate(angle_, up_() ? 180 : 0);
    frames_.start([this] { return angle_.running(KitAnimation::now()); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.translate(QRectF(rect()).center());
    p.rotate(angle_.value(KitAnimation::now()));
    Symbols::draw(p, "chevron.down", QPointF(0, 0), 9, FontWeight::semibold, ctx_.colour(D::ink3));
  }

 private:
  UiContext& ctx_;
  std::function<bool()> up_;
  AnimatedValue angle_;
  TransitionFrames frames_;
};

// A role a channel carries: its code on a D.ink capsule; a click removes it.
class ChannelRoleChip final : public ClickArea {
 public:
  ChannelRoleChip(UiContext& ctx, Role role, std::function<void()> action) : ClickArea(std::move(action)), ctx_(ctx), role_(role) {
    QFontMetricsF m(font());
    // The capsule is the text plus 8 points at each end and 18 high; the extra 6 give 3 points
    // above and below that still take clicks. A text 20.3 wide makes the chip 37 wide.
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
  static QFont font() { return kitFont(9.5, FontWeight::semibold); }
  UiContext& ctx_;
  Role role_;
};

QWidget* translucentHStack(int spacing, QHBoxLayout** out) {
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
    : QWidget(parent), context_(context), shown_(kMeterCurve), frames_(new TransitionFrames(this)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedHeight(int(kMeterFrame));
}

void MicroMeters::setLevels(std::vector<double> levels) {
  // The animation reads levels before the move below empties it, so these two lines must keep
  // their order.
  shown_.set(levels, KitAnimation::now(), context_.reduceMotion());
  levels_ = std::move(levels);
  const int n = int(levels_.size());
  // n bars of 2 points with n - 1 gaps of 2: three bars take 10 points. No levels give width 0
  // instead of a negative one.
  setFixedWidth(n > 0 ? int(std::ceil(n * kBarWidth + (n - 1) * kMicroBarSpacing)) : 0);
  frames_->start([this] { return shown_.running(KitAnimation::now()); });
}

std::vector<QRectF> MicroMeters::bars() const {
  std::vector<QRectF> out;
  double x = 0;
  const double now = KitAnimation::now();
  for (std::size_t i = 0; i < shown_.size(); ++i) {
    const double h = RR::meterBarHeight(shown_.value(i, now));
    // Bars stand on the bottom edge: in the 12-point frame a height of 5 starts at y = 7. Each bar
    // begins 4 points after the last.
    out.emplace_back(x, kMeterFrame - h, kBarWidth, h);
    x += kBarWidth + kMicroBarSpacing;
  }
  return out;
}

void MicroMeters::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  for (const QRectF& bar : bars()) p.fillPath(roundedRect(bar, kBarWidth / 2), context_.colour(D::live));
}

// ---- RailChip ----

RailChip::RailChip(UiContext& context, Role role, RR::ChipState state, std::function<void()> action,
                   std::optional<RR::ChipState> previous)
    : ClickArea(std::move(action)),
      context_(context),
      role_(role),
      state_(state),
      previous_(previous.value_or(state)),
      change_(kChipSpring, previous_ == state ? 1.0 : 0.0),
      frames_(new TransitionFrames(this)) {
  // change_ runs from 0, the previous look, to 1, the current one. It already stands at 1 when the
  // two states agree, so an unchanged chip does not move after a rebuild.
  context_.animate(change_, 1.0);
  frames_->start([this] { return change_.running(KitAnimation::now()); });
  setFixedHeight(kRailHeight);
  setMinimumWidth(20);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setToolTip(QString::fromStdString(RR::chipHelp(role, state)));
  setAccessibleName(code(role));
}

namespace {
struct ChipLook {
  QColor fill;
  QColor text;
};

ChipLook chipLook(const UiContext& context, RR::ChipState state) {
  switch (state) {
    case RR::ChipState::all: return {context.colour(D::ink), context.colour(D::ground)};
    case RR::ChipState::some: return {context.colour(D::ink, 0.25), context.colour(D::ink)};
    case RR::ChipState::none: break;
  }
  return {context.colour(D::raised), context.colour(D::ink2)};
}
}  // namespace

QColor RailChip::shownFill() const {
  return blend(chipLook(context_, previous_).fill, chipLook(context_, state_).fill, change_.value(KitAnimation::now()));
}

void RailChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const double t = change_.value(KitAnimation::now());
  p.fillPath(capsule(QRectF(rect())), shownFill());
  p.setFont(kitFont(10, FontWeight::semibold));
  p.setPen(blend(chipLook(context_, previous_).text, chipLook(context_, state_).text, t));
  p.drawText(QRectF(rect()), Qt::AlignCenter, code(role_));
}

// ---- AddRoleButton ----

AddRoleButton::AddRoleButton(UiContext& context, QWidget* parent) : QToolButton(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The menu opens on the press itself, without the delay of a long press.
  setPopupMode(QToolButton::InstantPopup);
  setFixedSize(24, 24);
  setStyleSheet(QStringLiteral("QToolButton::menu-indicator { image: none; width: 0; }"));
}

void AddRoleButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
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
  outer->setContentsMargins(kRowPadding, kRowPadding, kRowPadding, kRowPadding);
  outer->setSpacing(0);
  // A tick refreshes the meters alone; other changes to the device reach the card through
  // setDevice().
  if (context_.storeSignal) context_.storeSignal->watch(this, storeChanges({StoreProp::tick}), [this] { refreshMeters(); });
  // rebuild() takes the column from layout() and reads the store unchecked, so outer must be in
  // place and the context must have a store.
  rebuild();
}

// Lists what rebuild() draws from the device and the store. A value that the body shows but this
// text lacks would stay stale until something else changed. Levels and trims are not part of it,
// as setDevice() refreshes them without a rebuild. A device named Left, soloed and not muted,
// starts with Left, a line break and S-.
std::string RoleRow::signature(const SpeakerDevice& d) const {
  AppStore& store = *context_.store;
  std::string s = d.name + '\n' + (d.solo ? "S" : "-") + (d.muted ? "M" : "-");
  for (const auto& c : d.chans) s += '\n' + std::to_string(c.id) + ':' + std::to_string(c.roles.bits());
  s += '\n' + store.outsRange(d.id).value_or("") + '\n' + (store.isAudible(d) ? "audible" : "");
  s += '\n' + RR::lowEndNote(d, store.measuredFLo(d.id)).value_or("");
  return s;
}

// device_ is replaced before the comparison because everything after it, rebuild() included, reads
// the member.
void RoleRow::setDevice(const SpeakerDevice& device) {
  device_ = device;
  if (signature(device_) != shown_) {
    rebuild();
  } else {
    refreshMeters();
    for (auto& [id, scrubber] : scrubbers_) scrubber->update();
  }
}

// No rebuild is needed: the channel rows exist even while closed, and the fade and the chevron
// both follow chevronUp().
void RoleRow::toggleExpanded() {
  expanded_ = !expanded_;
  if (channelsFade_) channelsFade_->setShown(chevronUp());
  if (chevron_) static_cast<ChevronButton*>(chevron_)->sync();
}

bool RoleRow::channelRowsShown() const { return channelsFade_ && channelsFade_->shown(); }

void RoleRow::act(void (AppStore::*operation)(const std::string&)) { (context_.store.get()->*operation)(device_.id); }

void RoleRow::rebuild() {
  auto* outer = static_cast<QVBoxLayout*>(layout());
  if (body_) {
    // The old body disappears at once but is deleted later: a press on one of its chips can lead
    // back here while that chip's handler is still running.
    outer->removeWidget(body_);
    body_->hide();
    body_->deleteLater();
  }
  // Each rail chip's state, so that the new chips spring from what was shown.
  std::map<Role, RR::ChipState> before;
  // Must come before rail_.clear(), while the old chips are still reachable and alive.
  for (RailChip* chip : rail_) before[chip->role()] = chip->state();
  rail_.clear();
  addMenus_.clear();
  scrubbers_.clear();
  roleChips_.clear();
  // header() sets meters_ for an audible speaker alone, and the note is optional. Without these
  // resets refreshMeters() could reach a meter of the discarded body.
  meters_ = nullptr;
  lowEnd_ = nullptr;
  channels_ = nullptr;

  body_ = new QWidget(this);
  body_->setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(header());
  column->addWidget(rail(before));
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
  // The fade starts in the state chevronUp() gives, so open rows stay open across a rebuild.
  channelsFade_ = new OpacityFade(channels_, kExpandSpring, chevronUp(), &context_);
  column->addWidget(channels_);
  outer->addWidget(body_);
  shown_ = signature(device_);
  update();
}

QWidget* RoleRow::header() {
  AppStore& store = *context_.store;
  QHBoxLayout* row = nullptr;
  QWidget* w = translucentHStack(8, &row);
  row->addWidget(new KitText(context_, QString::fromStdString(device_.name), kitFont(13, FontWeight::semibold), Shade{&D::ink}));
  if (auto outs = store.outsRange(device_.id)) {
    row->addWidget(new KitText(context_, QString::fromStdString(*outs), kitFont(10.5, FontWeight::regular, true), Shade{&D::ink2}));
  }
  row->addSpacerItem(new QSpacerItem(6, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  // An inaudible speaker gets no meters. Audibility is part of the signature, so a change of it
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

// On the first build the map is empty, so each chip gets no previous state and appears at rest.
// Later a chip whose state changed springs from the old look to the new.
QWidget* RoleRow::rail(const std::map<Role, RR::ChipState>& before) {
  QHBoxLayout* row = nullptr;
  QWidget* w = translucentHStack(4, &row);
  for (Role r : allRoles) {
    const RR::ChipState state = RR::chipState(device_, r);
    const auto was = before.find(r);
    // The press acts on the state this chip was built with: chipTurnsOn() decides from it whether
    // the role is set or cleared for the speaker.
    auto* chip = new RailChip(
        context_, r, state, [this, r, state] { context_.store->setSpeakerRole(device_.id, r, RR::chipTurnsOn(state)); },
        was == before.end() ? std::nullopt : std::optional<RR::ChipState>(was->second));
    rail_.push_back(chip);
    row->addWidget(chip, 1);
  }
  return w;
}

// The handlers copy the store pointer, the id and the channel number. They hold no reference to
// channel, which lives in device_ and is overwritten by setDevice().
QWidget* RoleRow::channelRow(const ChannelState& channel) {
  AppStore* store = context_.store.get();
  const std::string id = device_.id;
  const int ch = channel.id;
  QHBoxLayout* row = nullptr;
  QWidget* w = translucentHStack(6, &row);
  auto* label = new KitText(context_, QString::fromStdString(RR::outLabel(ch)), kitFont(10.5, FontWeight::regular, true),
                            Shade{&D::ink2});
  label->setFixedWidth(kOutLabelWidth);
  row->addWidget(label);
  // Tells whether some role is still to be added. A channel that carries all roles gets no plus
  // button, and addMenu() then returns nullptr for it.
  bool missing = false;
  for (Role r : allRoles) {
    if (!channel.roles.contains(r)) {
      missing = true;
      continue;
    }
    // toggleRole() serves both ways: here the role is carried, so the call removes it; in the menu
    // below it is absent, so the call adds it.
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
    // setMenu() does not take ownership, so the button is made the menu's parent and deletes it.
    auto* menu = new QMenu(add);
    for (Role r : allRoles) {
      if (channel.roles.contains(r)) continue;
      QAction* item = menu->addAction(menuTitle(QString::fromStdString(RR::addRoleItem(r))));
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

void RoleRow::refreshMeters() {
  if (meters_) meters_->setLevels(context_.store->meters(device_));
}

RailChip* RoleRow::railChip(Role role) const {
  for (RailChip* chip : rail_) {
    if (chip->role() == role) return chip;
  }
  return nullptr;
}

AddRoleButton* RoleRow::addMenu(int channel) const {
  auto it = addMenus_.find(channel);
  return it == addMenus_.end() ? nullptr : it->second;
}

TrimScrubber* RoleRow::scrubber(int channel) const {
  auto it = scrubbers_.find(channel);
  return it == scrubbers_.end() ? nullptr : it->second;
}

// An unknown channel and one without roles both give an empty list.
std::vector<QWidget*> RoleRow::roleChips(int channel) const {
  auto it = roleChips_.find(channel);
  return it == roleChips_.end() ? std::vector<QWidget*>{} : it->second;
}

void RoleRow::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(roundedRect(QRectF(rect()), kRowCorner), context_.colour(D::ink, 0.04));
  // The stripe leaves 8 points free at top and bottom: a 60-point card gets 44. The max keeps the
  // height at 0 for cards under 16.
  p.fillPath(roundedRect(QRectF(0, 8, 2, std::max(0, height() - 16)), 1), context_.colour(D::ink, 0.45));
}
