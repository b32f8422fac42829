/*
 * Builds the widgets of a node's link, forget and zone sections once in the constructors; from
 * then on refresh() refills, shows or hides them. State is read from NetNode, NetNodeProbe,
 * NetNodeSender and the store, passed through NodeLinkRules for wording and decisions, and written
 * into the widgets. A chip press goes the other way: NodeLinkRules turns the cached state into a
 * request, the store receives it, and refresh() reads the result back. The cached members, such as
 * marginMs_ and zoneLagMs_, are what the next press starts from, so refresh() must run after each
 * change.
 */
#include "ui/tune/NodeLinkSection.hpp"
#include "ui/bridge/QtString.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <optional>

#include "appservices/AlertPresenter.hpp"
#include "nodes/link/JitterMargin.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/Sender.hpp"
#include "nodes/link/TierBook.hpp"
#include "nodes/link/Zone.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/NodeLinkRules.hpp"

namespace {


QFont linkLabelFont() { return kitFont(11); }
QFont linkValueFont() { return kitFont(10.5, FontWeight::regular, true); }

WrappingText* sentenceText(UiContext& context) {
  return new WrappingText(context, linkValueFont(), Shade{&D::ink3});
}

QHBoxLayout* rowLayout(QWidget* row, int spacing) {
  auto* h = new QHBoxLayout(row);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(spacing);
  return h;
}

// A control row: the label (D.ink2 11 pt), at least 6 points, then what the caller adds at the
// trailing end.
QHBoxLayout* controlRow(UiContext& context, QWidget* row, std::string_view label) {
  auto* h = rowLayout(row, 6);
  h->addWidget(new KitText(context, q(label), linkLabelFont(), Shade{&D::ink2}));
  h->addSpacing(6);
  h->addStretch(1);
  return h;
}

// A monospaced D.ink value, centred in at least minWidth points.
KitText* centredValue(UiContext& context, double minWidth) {
  auto* text = new KitText(context, QString(), linkValueFont(), Shade{&D::ink});
  text->setMinimumTextWidth(minWidth);
  text->setAlignment(Qt::AlignCenter);
  return text;
}

// The speaker's name when the node is among the speakers.
std::optional<std::string> speakerName(AppStore& store, const std::string& uid) {
  for (const auto& s : store.speakers.get())
    if (s.id == uid) return s.name;
  return std::nullopt;
}

bool primaryNode(const std::string& uid) { return NodeLinkRules::isPrimaryUid(uid, NetNode::primaryUID()); }

void watchStore(UiContext& context, QWidget* view, std::function<void()> refresh) {
  if (!context.storeSignal) return;
  using P = StoreProp;
  // Telemetry and sender figures are not store properties, so tick is what brings them up to date
  // here; the other properties cover changes between ticks.
  context.storeSignal->watch(view, storeChanges({P::tick, P::speakers, P::live, P::excludedDevices, P::videoMode,
                                                 P::wholeHome}),
                             std::move(refresh));
}

}  // namespace

// The label is fixed at construction and doubles as the key by which NodeLinkSection::refresh()
// finds the fact for this row.
FactRowView::FactRowView(UiContext& context, const QString& label, QWidget* parent) : QWidget(parent) {
  auto* h = rowLayout(this, 6);
  label_ = new KitText(context, label, linkLabelFont(), Shade{&D::ink2});
  value_ = new KitText(context, QString(), linkValueFont(), Shade{&D::ink});
  h->addWidget(label_);
  h->addSpacing(6);
  h->addStretch(1);
  h->addWidget(value_);
}

void FactRowView::setValue(const QString& value) { value_->setText(value); }
void FactRowView::setHelp(const QString& help) { setToolTip(help); }
QString FactRowView::labelText() const { return label_->text(); }
QString FactRowView::valueText() const { return value_->text(); }

ForgetNodeRow::ForgetNodeRow(UiContext& context, std::string uid, QWidget* parent)
    : QWidget(parent), context_(context), uid_(std::move(uid)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  primaryText_ = sentenceText(context_);
  v->addWidget(primaryText_);
  auto* chipRow = new QWidget;
  auto* h = rowLayout(chipRow, 0);
  h->addStretch(1);
  chip_ = new ChipButton(context_, q(NodeLinkRules::kForgetChip), false, true, QString(), [this] { confirmForget(); });
  h->addWidget(chip_);
  v->addWidget(chipRow);
  refresh();
}

// The kind follows from two facts: whether uid_ is the primary node and whether it has an entry.
// Each widget shows for its own kind only, so a kind that is neither leaves the row blank.
void ForgetNodeRow::refresh() {
  const auto entry = NetNode::entry(uid_);
  const auto kind = NodeLinkRules::forgetRowKind(primaryNode(uid_), entry.has_value());
  primaryText_->setVisible(kind == NodeLinkRules::ForgetRowKind::primaryText);
  chip_->parentWidget()->setVisible(kind == NodeLinkRules::ForgetRowKind::forgetChip);
  chip_->setVisible(kind == NodeLinkRules::ForgetRowKind::forgetChip);
  if (kind == NodeLinkRules::ForgetRowKind::primaryText) primaryText_->setText(q(NodeLinkRules::primaryForgetText(NetNode::piRowControl())));
  if (kind == NodeLinkRules::ForgetRowKind::forgetChip && context_.store) {
    const std::string name = NodeLinkRules::displayName(speakerName(*context_.store, uid_), entry);
    // A name can hold characters that Qt would read as rich text in a tool tip, hence
    // plainToolTip().
    chip_->setToolTip(plainToolTip(q(NodeLinkRules::forgetHelp(name))));
  }
}

// present() returns the user's answer, so it holds this call open meanwhile; confirming_ turns
// away a second press that arrives before the answer. Without a store no question is asked.
void ForgetNodeRow::confirmForget() {
  if (confirming_ || !context_.store) return;
  const auto entry = NetNode::entry(uid_);
  const std::string name = NodeLinkRules::displayName(speakerName(*context_.store, uid_), entry);
  auto presenter = AlertPresenter::shared();
  confirming_ = true;
  // The presenter shows the title and message as plain text; forgetting is destructive, so
  // Return and Escape both answer Cancel.
  const int choice = presenter ? presenter->present(NodeLinkRules::forgetAlert(name)) : AlertPresenter::kNoChoice;
  confirming_ = false;
  // Choice 0 alone forgets. Without a presenter the choice is kNoChoice, which is not an answer.
  if (choice == 0) context_.store->nodeForget(uid_);
}

NodeLinkSection::NodeLinkSection(UiContext& context, std::string uid, QWidget* parent)
    : QWidget(parent), context_(context), uid_(std::move(uid)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  v->addWidget(new SectionLabel(context_, q(NodeLinkRules::kNodeLinkTitle), Shade{&D::ink2}));
  // Adds each row to rows_ and to the layout together, so the order of rows_ is the order on
  // screen, which visibleRowLabels() reports.
  auto addRow = [&](const char* label) {
    auto* row = new FactRowView(context_, QString::fromUtf8(label));
    rows_.push_back(row);
    v->addWidget(row);
  };
  // These strings must equal the labels that NodeLinkRules gives its facts. A fact whose label has
  // no row here is never shown, and a row whose label no fact uses stays hidden.
  for (const char* label : {"Playout", "Clock", "Buffer", "Transport", "Servo skips (frames)", "Delivery holes", "Healed",
                            "Tier", "Link"})
    addRow(label);

  jitterRow_ = new QWidget;
  auto* h = controlRow(context_, jitterRow_, NodeLinkRules::kJitterLabel);
  // The step starts from marginMs_, the margin last shown; the refresh that follows reads
  // marginMs_ again, so that a second press steps from the margin then in force.
  down_ = new ChipButton(context_, q(NodeLinkRules::kJitterDown), false, true, q(NodeLinkRules::kJitterDownHelp), [this] {
    if (context_.store) context_.store->setJitter(uid_, NodeLinkRules::marginDown(marginMs_));
    refresh();
  });
  margin_ = centredValue(context_, 84);
  up_ = new ChipButton(context_, q(NodeLinkRules::kJitterUp), false, true, q(NodeLinkRules::kJitterUpHelp), [this] {
    if (context_.store) context_.store->setJitter(uid_, NodeLinkRules::marginUp(marginMs_));
    refresh();
  });
  auto_ = new ChipButton(context_, q(NodeLinkRules::kJitterAuto), true, true, q(NodeLinkRules::autoHelp(NetNode::wifiJitterDefaultMs())),
                         [this] {
                           // autoSends() judges from the margin and whether it is already
                           // automatic; if it declines, the press does nothing at all.
                           if (!NodeLinkRules::autoSends({marginMs_, automatic_, {}}) || !context_.store) return;
                           // refresh() calls the margin automatic when the entry holds no
                           // jitterMs, so the request carries nullopt and not a number.
                           context_.store->setJitter(uid_, std::nullopt);
                           refresh();
                         });
  h->addWidget(down_);
  h->addWidget(margin_);
  h->addWidget(up_);
  h->addWidget(auto_);
  v->addWidget(jitterRow_);
  sentence_ = sentenceText(context_);
  v->addWidget(sentence_);
  addRow("Signing");
  addRow("Stream");
  v->addSpacing(4);
  forget_ = new ForgetNodeRow(context_, uid_);
  v->addWidget(forget_);

  watchStore(context_, this, [this] { refresh(); });
  refresh();
}

FactRowView* NodeLinkSection::row(const QString& label) const {
  for (auto* r : rows_)
    if (r->labelText() == label) return r;
  return nullptr;
}

std::vector<QString> NodeLinkSection::visibleRowLabels() const {
  std::vector<QString> out;
  // isHidden() rather than isVisible(): the latter is false for every child until the window
  // itself is shown, while the former tells whether refresh() hid the row.
  for (auto* r : rows_)
    if (!r->isHidden()) out.push_back(r->labelText());
  return out;
}

// Fills the fact rows, then settles the jitter margin, then brings the forget row up to date.
// Without a store the planned tier, the link budget and the sentence are left out, and the rest
// still updates.
void NodeLinkSection::refresh() {
  // Copies, each taken under its own lock and released at once.
  NodeLinkRules::NodeLinkFacts facts;
  if (auto probe = NetNodeProbe::forNode(uid_)) facts.telemetry = probe->telemetry();
  facts.tier = NetNode::sentTier(uid_);
  facts.withheld = NetNode::isWithheld(uid_);
  facts.isSigned = NetNodeSender::isSigned(uid_);
  facts.clockUs = NetNodeSender::clockUncertaintyUs(uid_);
  if (context_.store) {
    // A tier already sent wins; the plan is consulted just when none was, and a node missing from
    // the plan leaves the tier empty.
    if (!facts.tier) {
      const auto planned = context_.store->linkPlannedTiers(std::nullopt, {});
      if (auto it = planned.find(uid_); it != planned.end()) facts.tier = it->second;
    }
    facts.linkBudgetText = context_.store->linkBudgetText();
  }

  std::vector<NodeLinkRules::FactRow> shown = NodeLinkRules::factRows(facts);
  for (auto& r : NodeLinkRules::trailingRows(facts)) shown.push_back(std::move(r));
  for (auto* view : rows_) {
    auto it = std::find_if(shown.begin(), shown.end(),
                           [&](const NodeLinkRules::FactRow& r) { return q(r.label) == view->labelText(); });
    // A row without a fact is hidden and skipped, so it keeps its last value and help text until a
    // fact returns.
    view->setVisible(it != shown.end());
    if (it == shown.end()) continue;
    view->setValue(q(it->value));
    view->setHelp(q(it->help));
  }

  const auto entry = NetNode::entry(uid_);
  const auto sending = NetNodeSender::jitterMarginMs(uid_);
  std::optional<NetNode::ProbeFacts> probeFacts;
  if (auto probe = NetNodeProbe::forNode(uid_)) probeFacts = probe->facts();
  const NetNode::ProbeFacts pf = probeFacts.value_or(NetNode::ProbeFacts{});
  // While the sender is live its own margin counts, even if NetNode would work out another. With a
  // live 60 ms against 80 ms worked out, 60 is shown and the next step starts at 60.
  marginMs_ = sending.live ? sending.ms : NetNode::jitterMarginMs(uid_, pf);
  // No entry and an entry without jitterMs both count as automatic.
  automatic_ = !entry || !entry->jitterMs;
  margin_->setText(q(NodeLinkRules::marginText({marginMs_, automatic_, automatic_ ? NetNode::jitterReason(uid_, pf) : ""})));
  auto_->setOn(automatic_);
  if (context_.store) sentence_->setText(q(context_.store->jitterSentence(uid_)));
  // ForgetNodeRow does not watch the store itself, so its updates depend on this call.
  forget_->refresh();
}

ZoneSection::ZoneSection(UiContext& context, std::string uid, QWidget* parent)
    : QWidget(parent), context_(context), uid_(std::move(uid)) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  v->addWidget(new SectionLabel(context_, q(NodeLinkRules::kZoneTitle), Shade{&D::ink2}));
  primaryText_ = sentenceText(context_);
  primaryText_->setText(q(NodeLinkRules::kPrimaryZoneText));
  v->addWidget(primaryText_);

  // Shared by the chips below. An empty request means the press changes nothing. The chips capture
  // the lambda by value, because this local ends with the constructor while they live on.
  auto send = [this](const std::optional<NodeLinkRules::ZoneRequest>& request) {
    if (!request || !context_.store) return;
    context_.store->setZone(uid_, request->on, request->lagMs, request->full);
    refresh();
  };

  choice_ = new QWidget;
  auto* ch = rowLayout(choice_, 6);
  member_ = new ChipButton(context_, q(NodeLinkRules::kArrayMemberChip), true, true, q(NodeLinkRules::kArrayMemberHelp),
                           [this, send] { send(NodeLinkRules::pressArrayMember(isZone_)); });
  zone_ = new ChipButton(context_, q(NodeLinkRules::kZoneChip), false, true, q(NodeLinkRules::kZoneHelp),
                         [this, send] { send(NodeLinkRules::pressZone(isZone_)); });
  ch->addWidget(member_);
  ch->addWidget(zone_);
  ch->addStretch(1);
  v->addWidget(choice_);

  lagRow_ = new QWidget;
  auto* lh = controlRow(context_, lagRow_, NodeLinkRules::kLagLabel);
  lagDown_ = new ChipButton(context_, q(NodeLinkRules::kLagDown), false, true, q(NodeLinkRules::kLagDownHelp),
                            [this, send] { send(NodeLinkRules::lagDown(zoneLagMs_)); });
  lag_ = centredValue(context_, 56);
  lagUp_ = new ChipButton(context_, q(NodeLinkRules::kLagUp), false, true, q(NodeLinkRules::kLagUpHelp),
                          [this, send] { send(NodeLinkRules::lagUp(zoneLagMs_)); });
  lh->addWidget(lagDown_);
  lh->addWidget(lag_);
  lh->addWidget(lagUp_);
  v->addWidget(lagRow_);

  // Light and full act as a pair: both press functions get the current zoneFull_, and refresh()
  // lights exactly one of the chips.
  tierRow_ = new QWidget;
  auto* th = controlRow(context_, tierRow_, NodeLinkRules::kTierLabel);
  light_ = new ChipButton(context_, q(NodeLinkRules::kLightChip), true, true, q(NodeLinkRules::kLightHelp),
                          [this, send] { send(NodeLinkRules::pressLight(zoneFull_)); });
  full_ = new ChipButton(context_, q(NodeLinkRules::kFullChip), false, true, q(NodeLinkRules::kFullHelp),
                         [this, send] { send(NodeLinkRules::pressFull(zoneFull_)); });
  th->addWidget(light_);
  th->addWidget(full_);
  v->addWidget(tierRow_);

  sentence_ = sentenceText(context_);
  v->addWidget(sentence_);

  auto* whole = new QWidget;
  whole->setToolTip(q(NodeLinkRules::kWholeHomeHelp));
  auto* wh = rowLayout(whole, 10);
  // wholeHome is one setting for the whole store and carries no uid_, so switching it here is not
  // limited to this node. Without a store the switch reads off, and setting it has no effect.
  Binding<bool> binding{[this] { return context_.store && context_.store->wholeHome.get(); },
                        [this](bool on) {
                          if (context_.store) context_.store->wholeHome.set(on);
                          refresh();
                        }};
  switch_ = new DockSwitch(context_, binding, Shade{&D::locked}, q(NodeLinkRules::kWholeHomeTitle));
  wh->addWidget(switch_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  texts->addWidget(new KitText(context_, q(NodeLinkRules::kWholeHomeTitle), kitFont(12.5, FontWeight::semibold), Shade{&D::ink2}));
  status_ = sentenceText(context_);
  texts->addWidget(status_);
  wh->addLayout(texts, 1);
  v->addWidget(whole);

  watchStore(context_, this, [this] { refresh(); });
  refresh();
}

// Reads the entry afresh each time. A node without an entry falls back to lag 0 and the light
// tier, and is not treated as primary, so it still gets the member and zone chips.
void ZoneSection::refresh() {
  const auto entry = NetNode::entry(uid_);
  const bool primary = entry && primaryNode(entry->uid);
  isZone_ = NetNode::isZone(uid_);
  zoneFull_ = entry && entry->zoneFull;
  zoneLagMs_ = entry ? entry->zoneLagMs : 0;
  primaryText_->setVisible(primary);
  choice_->setVisible(!primary);
  member_->setOn(!isZone_);
  zone_->setOn(isZone_);
  // Lag and tier live in the entry, so their rows need one as well as zone membership; the primary
  // node has neither row.
  const bool zoneRows = !primary && isZone_ && entry;
  lagRow_->setVisible(zoneRows);
  tierRow_->setVisible(zoneRows);
  sentence_->setVisible(zoneRows);
  lag_->setText(q(NodeLinkRules::lagText(zoneLagMs_)));
  light_->setOn(!zoneFull_);
  full_->setOn(zoneFull_);
  if (context_.store) {
    if (zoneRows) sentence_->setText(q(context_.store->zoneSentence(uid_)));
    AppStore& s = *context_.store;
    status_->setText(q(NodeLinkRules::wholeHomeStatus(s.wholeHome.get(), s.videoMode.get(), s.wholeHomeStepMs())));
  }
  switch_->sync();
}
