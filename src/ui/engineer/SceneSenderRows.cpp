/*
 * Two small text groups that are updated in opposite ways. SceneRow is passive and shows what its
 * owner passes to show, while SenderRow watches the store and fetches its own texts and alert
 * state. Both stack their lines in the same tight column.
 */
#include "ui/engineer/SceneSenderRows.hpp"

#include <QVBoxLayout>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"

namespace SenderTexts = SceneSenderTexts;

namespace {

constexpr double kTitlePoints = 13;
constexpr double kSmallPoints = 10;

QFont senderSmallMono() { return kitFont(kSmallPoints, FontWeight::regular, true); }

QVBoxLayout* tightColumn(QWidget* host) {
  auto* v = new QVBoxLayout(host);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  return v;
}

}  // namespace

// The context only serves to build the labels and is not kept here. The two lower lines stay blank
// until the first call to show.
SceneRow::SceneRow(UiContext& context, QWidget* parent) : QWidget(parent) {
  auto* v = tightColumn(this);
  v->addWidget(new KitText(context, q(SenderTexts::kSceneTitle), kitFont(kTitlePoints, FontWeight::semibold), Shade{&D::ink}));
  summary_ = new KitText(context, QString(), senderSmallMono(), Shade{&D::ink2});
  strip_ = new KitText(context, QString(), senderSmallMono(), Shade{&D::ink2});
  v->addWidget(summary_);
  v->addWidget(strip_);
}

// Sets texts only and does not make the widget visible, despite the name it shares with
// QWidget::show. An empty snapshot is passed on as it is, and the text functions choose the
// wording.
void SceneRow::show(const SenderTexts::SceneFacts& facts, const std::optional<SceneSnapshot>& snapshot) {
  summary_->setText(q(SenderTexts::sceneSummary(facts, snapshot)));
  strip_->setText(q(SenderTexts::sceneStrip(facts.live, snapshot)));
}

SenderRow::SenderRow(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* v = tightColumn(this);
  timing_ = new WrappingText(context_, senderSmallMono(), Shade{&D::ink2, 0.8});
  timing_->setToolTip(q(SenderTexts::kTimingHelp));
  hub_ = new WrappingText(context_, senderSmallMono(), Shade{&D::ink2, 0.8});
  hub_->setToolTip(q(SenderTexts::kHubHelp));
  v->addWidget(timing_);
  v->addWidget(hub_);
  // Without a store signal, the refresh below is the only one the row makes by itself.
  if (context_.storeSignal) context_.storeSignal->watch(this, StoreChanges().set(), [this] { refresh(); });
  refresh();
}

void SenderRow::refresh() {
  if (!context_.store) return;
  const AppStore& store = *context_.store;
  timing_->setText(q(store.senderTimingText()));
  // The colour is set on each refresh so that an alert also clears; the normal shade repeats the
  // constructor's, so change both together. The hub line has no alert state.
  timing_->setColour(store.senderTimingAlert() ? Shade{&D::alert, 0.9} : Shade{&D::ink2, 0.8});
  hub_->setText(q(store.senderHubText()));
}
