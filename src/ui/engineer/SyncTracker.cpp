/*
 * Wires the tracking controls to the store in both directions: presses write store values, and
 * refresh() reads the store back into the widgets. The status line, the dot and the capsule's
 * light all come from one SyncFacts snapshot taken per refresh, so they describe the same moment.
 * The constructor creates all four member widgets before its first refresh(), which uses each of
 * them.
 */
#include "ui/engineer/SyncTracker.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "store/AppStore.hpp"
#include "ui/engineer/CapsuleButtons.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "uilogic/SyncTrackerRules.hpp"

namespace SyncRules = SyncTrackerRules;

SyncTracker::SyncTracker(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(10);
  // Without a store the getter answers false and the setter does nothing, so the row can be built
  // without one.
  Binding<bool> tracking{[this] { return context_.store && context_.store->syncTracking.get(); },
                         [this](bool on) {
                           if (!context_.store) return;
                           // Manual control: the automatic rule lets go before the new value lands.
                           context_.store->syncAutoArm.set(false);
                           context_.store->syncTracking.set(on);
                         }};
  switch_ = new DockSwitch(context_, tracking, Shade{&D::locked}, QString());
  switch_->setToolTip(q(SyncRules::kSwitchHelp));
  h->addWidget(switch_, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  texts->addWidget(new KitText(context_, q(SyncRules::kTitle), kitFont(12.5, FontWeight::semibold), Shade{&D::ink}));
  auto* line = new QHBoxLayout;
  line->setSpacing(5);
  dot_ = new StateDot(context_, Shade{&D::locked}, 5);
  // Fixed at its own hint, so the layout cannot stretch the dot. While it is hidden the layout
  // gives it no room and the status text moves left.
  dot_->setFixedSize(dot_->sizeHint());
  line->addWidget(dot_, 0, Qt::AlignVCenter);
  status_ = new KitText(context_, QString(), kitFont(10.5, FontWeight::regular, true), Shade{&D::ink2});
  line->addWidget(status_);
  line->addStretch(1);
  texts->addLayout(line);
  h->addLayout(texts, 1);

  auto_ = new OutlineCapsuleButton(context_, q(SyncRules::kAutoLabel), kitFont(8.5, FontWeight::bold, false, 1.2),
                                   QMarginsF(7, 4, 7, 4), [this] {
                                     // A press while auto-arming is already on sets true again;
                                     // turning it off goes through the switch's setter above.
                                     if (context_.store) context_.store->syncAutoArm.set(true);
                                   });
  auto_->setToolTip(q(SyncRules::kAutoHelp));
  h->addWidget(auto_, 0, Qt::AlignVCenter);

  if (context_.storeSignal) context_.storeSignal->watch(this, StoreChanges().set(), [this] { refresh(); });
  // Fills the row at once instead of waiting for a store change, and also when there is no signal
  // to watch.
  refresh();
}

void SyncTracker::refresh() {
  if (!context_.store) return;
  AppStore& store = *context_.store;
  // engineStatus keeps its default unless both flags are true: live with tracking off, for
  // example, never asks the engine.
  SyncRules::SyncFacts facts;
  facts.live = store.live.get();
  facts.armed = store.syncTracking.get();
  facts.autoArm = store.syncAutoArm.get();
  facts.bestEffort = store.bestEffortMemberRouted();
  // The engine's sentence is shown only while the array plays with tracking armed.
  if (facts.live && facts.armed) facts.engineStatus = store.engine->syncStatus();
  status_->setText(q(SyncRules::statusLine(facts)));
  dot_->setVisible(SyncRules::showsLockDot(facts));
  auto_->setLit(facts.autoArm);
  switch_->sync();
}
