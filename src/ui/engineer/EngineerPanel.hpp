#pragma once
// ui/engineer: the Engineer mode's panel and its rows: the signal path, mix law, link budget,
// scene senders, sync tracker, TV face, events and the speakers' fact cards.
//
// EngineerPanel: the window's side panel in Engineer mode. A rounded D.surface panel (corner
// 16, its content clipped to it) holding one column of fourteen rows, padded 18: the signal
// path, folds, dynamics, latency budget, the speaker fact cards, the sync tracker, the TV face,
// the chain-facts line, the link budget, the mixing-law switches, the sender row, events, the
// setup extras and the "Export diagnostics" button. The column scrolls, except while the
// process renders snapshots (then it stands from the top, followed by empty space).
//
// The panel owns the expanded cards (by speaker id, kept while a speaker is not routed, so its
// card comes back expanded), the extraction card's open flag (neither saved) and the binding of
// the stored link budget ("link.budget.mbps", 0 when none). The column is built once; the speaker
// cards follow the routed speakers (a card opens and closes on a spring of 0.32 s, damping
// 0.75), and each section updates itself in place. GUI thread.
#include <QWidget>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "ui/kit/UiContext.hpp"

class EngineerDynamics;
class EngineerFolds;
class EventsSection;
class LatencyBudget;
class LinkBudgetControl;
class MixLaw;
class QScrollArea;
class QVBoxLayout;
class RaisedCapsuleButton;
class SenderRow;
class SignalPathRail;
class SpeakerFactCard;
class SyncTracker;
class TvFaceRow;
class WrappingText;

class EngineerPanel final : public QWidget {
 public:
  // makeSetupExtras makes the "Setup extras" section (the setup views sit above this folder, so
  // the window hands their maker in); without one the section stays empty.
  explicit EngineerPanel(UiContext& context, std::function<QWidget*()> makeSetupExtras = {},
                         QWidget* parent = nullptr);

  // State of the panel.
  const std::set<std::string>& expandedUIDs() const { return expanded_; }
  // A card's toggle: adds the id to the expanded ones, or removes it.
  void toggle(const std::string& id);
  bool extractOpen() const { return extractOpen_; }
  double linkBudgetStored() const;
  void setLinkBudgetStored(double mbps);

  // The column's parts.
  QScrollArea* scroller() const { return scroller_; }
  QWidget* column() const { return column_; }
  SignalPathRail* rail() const { return rail_; }
  // The speakers' cards in list order, and the card of an id (null when none).
  std::vector<SpeakerFactCard*> cards() const;
  SpeakerFactCard* card(const std::string& id) const;
  SyncTracker* syncTracker() const { return sync_; }
  TvFaceRow* tvFaceRow() const { return tv_; }
  WrappingText* chainFactsLine() const { return chainFacts_; }
  LinkBudgetControl* budgetControl() const { return budget_; }
  MixLaw* mixLaw() const { return mixLaw_; }
  SenderRow* senderRow() const { return sender_; }
  EventsSection* eventLog() const { return events_; }
  // The slot of the setup extras (row 13), holding what makeSetupExtras made.
  QWidget* setupExtras() const { return setupExtras_; }
  RaisedCapsuleButton* exportButton() const { return export_; }

  // Re-reads what the frame itself shows: the speaker cards and the chain-facts line.
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void syncCards();
  void refreshChainFacts();
  // Springs a card from its old height to its new one (at once without motion).
  void springHeight(SpeakerFactCard* card, int from);

  UiContext& context_;
  std::set<std::string> expanded_;
  bool extractOpen_ = false;
  QScrollArea* scroller_ = nullptr;
  QWidget* column_ = nullptr;
  SignalPathRail* rail_ = nullptr;
  QVBoxLayout* cardList_ = nullptr;
  std::vector<std::pair<std::string, SpeakerFactCard*>> cards_;
  SyncTracker* sync_ = nullptr;
  TvFaceRow* tv_ = nullptr;
  WrappingText* chainFacts_ = nullptr;
  LinkBudgetControl* budget_ = nullptr;
  MixLaw* mixLaw_ = nullptr;
  SenderRow* sender_ = nullptr;
  EventsSection* events_ = nullptr;
  QWidget* setupExtras_ = nullptr;
  RaisedCapsuleButton* export_ = nullptr;
};
