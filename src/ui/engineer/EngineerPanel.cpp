/*
 * Builds the Engineer column once in the constructor and afterwards keeps two parts of it current:
 * the speaker cards and the chain-facts line. Store deliveries drive both, through syncCards and
 * refreshChainFacts, and refresh runs the two together. A click on a card comes back through
 * toggle, which flips the id in expanded_ and springs the card's height. cards_ mirrors the order
 * of the widgets in cardList_, and syncCards is the one place that changes either. The store and
 * its signal may be null; the column is then built without cards or facts.
 */
#include "ui/engineer/EngineerPanel.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QPointer>
#include <algorithm>
#include <cmath>
#include <memory>

#include "model/SnapshotMode.hpp"
#include "nodes/link/TierBook.hpp"
#include "store/AppStore.hpp"
#include "ui/engineer/CapsuleButtons.hpp"
#include "ui/engineer/EngineerSections.hpp"
#include "ui/engineer/EventsSection.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitScroll.hpp"
#include "ui/engineer/LinkBudgetControl.hpp"
#include "ui/engineer/MixLaw.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/engineer/SceneSenderRows.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/engineer/SignalPathRail.hpp"
#include "ui/engineer/SpeakerFactCard.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/engineer/SyncTracker.hpp"
#include "ui/engineer/TvFaceRow.hpp"
#include "ui/kit/WrappingText.hpp"
#include "ui/kit/ScrollCue.hpp"
#include "uilogic/EngineerPanelRules.hpp"
#include "uilogic/SignalPathRules.hpp"

namespace PanelRules = EngineerPanelRules;

namespace {

// Cards open and close on this spring.
const Spring kCardSpring{0.32, 0.75};
const QString kSpringName = QStringLiteral("cardSpring");

// Used for both the painted background and the clipping mask, so the two keep the same corners.
QPainterPath panelShape(const QRectF& rect) {
  QPainterPath path;
  path.addRoundedRect(rect, PanelRules::kCorner, PanelRules::kCorner);
  return path;
}

}  // namespace

EngineerPanel::EngineerPanel(UiContext& context, std::function<QWidget*()> makeSetupExtras, QWidget* parent)
    : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);

  column_ = new QWidget;
  column_->setAttribute(Qt::WA_TranslucentBackground);
  auto* sections = new QVBoxLayout(column_);
  sections->setContentsMargins(int(PanelRules::kPadding), int(PanelRules::kPadding), int(PanelRules::kPadding), int(PanelRules::kPadding));
  sections->setSpacing(0);

  // The flag lives in this panel; the rail reads and writes it through the two lambdas, which
  // capture this and so need the panel to outlive them. The rail sits in the panel's column, which
  // gives that order.
  rail_ = new SignalPathRail(context_, Binding<bool>{[this] { return extractOpen_; }, [this](bool on) { extractOpen_ = on; }});

  auto* cardsHost = new QWidget;
  cardList_ = new QVBoxLayout(cardsHost);
  cardList_->setContentsMargins(0, 0, 0, 0);
  cardList_->setSpacing(8);

  sync_ = new SyncTracker(context_);
  tv_ = new TvFaceRow(context_);
  chainFacts_ = new WrappingText(context_, kitFont(9.5, FontWeight::regular, true), Shade{&D::ink2, 0.8});
  budget_ = new LinkBudgetControl(context_, Binding<double>{[this] { return linkBudgetStored(); },
                                                            [this](double v) { setLinkBudgetStored(v); }});
  mixLaw_ = new MixLaw(context_);
  sender_ = new SenderRow(context_);
  events_ = new EventsSection(context_);
  setupExtras_ = new QWidget;
  setupExtras_->setObjectName(QStringLiteral("setupExtrasSlot"));
  auto* extrasLayout = new QVBoxLayout(setupExtras_);
  extrasLayout->setContentsMargins(0, 0, 0, 0);
  // An empty maker leaves the slot widget in place, because the rows below are matched to their
  // sections by position.
  if (makeSetupExtras) extrasLayout->addWidget(makeSetupExtras());
  export_ = new RaisedCapsuleButton(context_, q(PanelRules::kExportLabel), kitFont(11.5, FontWeight::semibold), 12, 26, [this] {
    if (context_.store) context_.store->exportDiagnostics();
  });
  export_->setToolTip(q(PanelRules::kExportHelp));

  // The order here must match PanelRules::kSections: entry i takes its heading and spacing from
  // section i. Adding, removing or moving a row means the same change in that table.
  const std::array<QWidget*, 14> contents{rail_,    new EngineerFolds(context_), new EngineerDynamics(context_),
                                          new LatencyBudget(context_), cardsHost, sync_, tv_, chainFacts_, budget_,
                                          mixLaw_,  sender_, events_, setupExtras_, export_};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const PanelRules::Section& s = PanelRules::kSections[i];
    if (s.above > 0) sections->addSpacing(int(s.above));
    if (s.heading) {
      sections->addWidget(new SectionLabel(context_, q(*s.heading), Shade{&D::ink2}));
      if (s.below > 0) sections->addSpacing(int(s.below));
    }
    sections->addWidget(contents[i], 0, Qt::AlignLeft | Qt::AlignTop);
  }
  // Every row but the export button takes the column's width.
  for (QWidget* w : contents) {
    // Clearing the alignment lets the layout stretch the row; the export button keeps left and top
    // and so stays at its fixed size.
    if (w != export_) sections->setAlignment(w, Qt::Alignment());
  }

  // In this branch scroller_ stays null, and resizeEvent takes that as the sign that it must set
  // the column's height itself.
  if (SnapshotMode::enabled) {
    // The column keeps the height its width needs (resizeEvent); what does not fit is cut at
    // the bottom, never squeezed.
    outer->setSizeConstraint(QLayout::SetNoConstraint);
    outer->addWidget(column_);
    outer->addStretch(1);
    new ScrollCue(context_, this, column_, Shade{&D::surface});
  } else {
    scroller_ = transparentScroller(column_);
    outer->addWidget(scroller_);
    new ScrollCue(context_, scroller_->viewport(), column_, Shade{&D::surface});
  }

  if (context_.storeSignal) {
    // The cards follow the speaker list; the chain facts every delivery (the meter tick, rescans).
    context_.storeSignal->watch(this, storeChanges({StoreProp::speakers}), [this] { syncCards(); });
    context_.storeSignal->watch(this, StoreChanges().set(), [this] { refreshChainFacts(); });
  }
  // Fills the cards and the facts now, so the panel does not wait for the first store change.
  refresh();
}

double EngineerPanel::linkBudgetStored() const { return LinkBudgetControl::storedSetting().get(); }

void EngineerPanel::setLinkBudgetStored(double mbps) {
  LinkBudgetControl::storedSetting().set(mbps);
  // The control reads its value through the binding, so it has to be told when the stored setting
  // changes from here.
  if (budget_) budget_->refresh();
}

void EngineerPanel::toggle(const std::string& id) {
  // erase returns how many ids it removed: 0 means the card was closed, so the id goes in; 1 means
  // it was open and is now out. This happens even when the speaker has no card at present.
  if (!expanded_.erase(id)) expanded_.insert(id);
  SpeakerFactCard* c = card(id);
  if (!c) return;
  // The old height must be read before setExpanded changes the content, since it is where the
  // spring starts.
  const int from = c->height();
  c->setExpanded(expanded_.contains(id));
  springHeight(c, from);
}

void EngineerPanel::springHeight(SpeakerFactCard* c, int from) {
  if (KitAnimation::instant() || context_.reduceMotion() || !c->isVisible() || from <= 0) return;
  const int to = c->sizeHint().height();
  // The spring runs from 0 to 1 and is scaled to the height later. From 60 to 200, a value of 0.5
  // gives 130, and an overshoot to 1.02 gives 203 before it settles.
  auto spring = std::make_shared<AnimatedValue>(kCardSpring, 0.0);
  spring->setTarget(1, KitAnimation::now());
  // Shared by both lambdas below: the step sets it once the spring rests, and the first lambda
  // reads it to say whether more frames are wanted.
  auto done = std::make_shared<bool>(false);
  // One frame driver per card, found again by its name.
  auto* frames = static_cast<TransitionFrames*>(c->findChild<QObject*>(kSpringName, Qt::FindDirectChildrenOnly));
  if (!frames) {
    frames = new TransitionFrames(c);
    frames->setObjectName(kSpringName);
  }
  // syncCards may delete the card in mid-spring; the guard then turns null and the step does
  // nothing.
  QPointer<SpeakerFactCard> guard(c);
  frames->start([done] { return !*done; },
                [guard, spring, done, from, to] {
                  if (!guard) return;
                  const double now = KitAnimation::now();
                  *done = !spring->running(now);
                  if (*done) {
                    // Settled: the card takes its own height again.
                    guard->setMinimumHeight(0);
                    guard->setMaximumHeight(QWIDGETSIZE_MAX);
                    return;
                  }
                  // setFixedHeight pins both the minimum and the maximum, which is why the settled
                  // branch above has to release both.
                  guard->setFixedHeight(int(std::lround(from + (to - from) * spring->value(now))));
                });
}

std::vector<SpeakerFactCard*> EngineerPanel::cards() const {
  std::vector<SpeakerFactCard*> out;
  for (const auto& [id, c] : cards_) out.push_back(c);
  return out;
}

SpeakerFactCard* EngineerPanel::card(const std::string& id) const {
  for (const auto& [cardId, c] : cards_)
    if (cardId == id) return c;
  return nullptr;
}

void EngineerPanel::syncCards() {
  std::vector<SpeakerDevice> routed;
  // Without a store the list stays empty, and every card is dropped below.
  if (context_.store) {
    for (const auto& d : context_.store->speakers.get())
      if (d.isRouted()) routed.push_back(d);
  }
  // Drop the cards of speakers no longer routed (their expanded state stays in expanded_).
  std::erase_if(cards_, [&](const auto& entry) {
    // The predicate runs once per entry, so each dropped card is deleted once, and its pointer
    // leaves cards_ in the same call.
    const bool keep = std::any_of(routed.begin(), routed.end(), [&](const auto& d) { return d.id == entry.first; });
    if (!keep) delete entry.second;
    return !keep;
  });
  std::vector<std::pair<std::string, SpeakerFactCard*>> ordered;
  for (const auto& d : routed) {
    SpeakerFactCard* c = card(d.id);
    if (c) {
      // An existing card is updated in place, which keeps its widget and any running spring.
      c->setDevice(d);
    } else {
      // The callback needs its own copy of the id, as d belongs to the local list and is gone when
      // the click comes.
      const std::string id = d.id;
      c = new SpeakerFactCard(context_, d, expanded_.contains(id), [this, id] { toggle(id); });
    }
    ordered.emplace_back(d.id, c);
  }
  // Compares ids and pointers against the list after removal. Dropping B from A, B, C leaves A, C
  // on both sides and the layout is not touched; a new card or a changed order makes them differ.
  const bool sameOrder = ordered == cards_;
  cards_ = std::move(ordered);
  if (!sameOrder) {
    // insertWidget takes a widget already in this layout out of its old place first, so walking up
    // from 0 puts the cards in order without duplicates. It also gives a new card its parent.
    for (std::size_t i = 0; i < cards_.size(); ++i) cardList_->insertWidget(int(i), cards_[i].second);
  }
}

void EngineerPanel::refresh() {
  syncCards();
  refreshChainFacts();
}

void EngineerPanel::refreshChainFacts() {
  if (!context_.store) return;
  AppStore& store = *context_.store;
  std::vector<SignalPathRules::ChainLink> links;
  for (const auto& d : store.speakers.get()) {
    if (!d.isRouted()) continue;
    links.push_back({d.id, d.name, d.conn, std::nullopt});
  }
  // A node's tier: what its sender sends, else what the planner would give it.
  bool planned = false;
  std::map<std::string, NetNode::Tier> plannedTiers;
  for (auto& link : links) {
    if (!link.id.starts_with("net:")) continue;
    link.tier = NetNode::sentTier(link.id);
    if (link.tier) continue;
    // The plan is asked for at most once per refresh, and only if some net: speaker has no sent
    // tier. This runs on every store delivery, so the call is kept out of the usual path.
    if (!planned) {
      plannedTiers = store.linkPlannedTiers();
      planned = true;
    }
    // A speaker missing from the plan too keeps an empty tier.
    if (auto it = plannedTiers.find(link.id); it != plannedTiers.end()) link.tier = it->second;
  }
  const auto facts = SignalPathRules::chainFacts(store.engine->sampleRateKHz(), links);
  chainFacts_->setText(q(facts.line));
  // The help names speakers: shown as typed, its line feeds kept.
  chainFacts_->setToolTip(plainToolTip(q(facts.help)));
}

void EngineerPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.fillPath(panelShape(QRectF(rect())), context_.colour(D::surface));
}

void EngineerPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Without a scroll area nothing else sizes the column to its content, so its height is worked
  // out again for each new width.
  if (!scroller_) column_->setFixedHeight(column_->layout()->totalHeightForWidth(width()));
  // The content is clipped to the rounded panel.
  setMask(QRegion(panelShape(QRectF(rect())).toFillPolygon().toPolygon()));
}
