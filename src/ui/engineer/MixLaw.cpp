/*
 * Builds a column of titled chip rows and mirrors the store's mixing settings on them. A press
 * writes one store property; the store's change then brings refresh, which sets every chip and
 * text from the store in one pass. The tap, scene and source reports are fetched from the engine
 * only while the array plays. Chips from all rows share one list and are found by label, so a
 * label must be unique across the rows.
 */
#include "ui/engineer/MixLaw.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <functional>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/engineer/SceneSenderRows.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/MixLawTexts.hpp"

namespace MixTexts = MixLawTexts;

namespace {

QVBoxLayout* column(QWidget* host, int spacing) {
  auto* v = new QVBoxLayout(host);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(spacing);
  return v;
}

}  // namespace

MixLaw::MixLaw(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* rows = column(this, 10);
  const QFont titleFont = kitFont(kTitlePoints, FontWeight::semibold);
  const QFont small = kitFont(kSmallPoints, FontWeight::regular, true);
  const auto subline = [&](int maxLines = 0) { return new WrappingText(context_, small, Shade{&D::ink2}, 0, maxLines); };

  // One row: the title (and its sub-line), at least 6 points, the chips at the trailing end.
  // Each chip sets one store property.
  using Press = std::function<void(AppStore&)>;
  const auto row = [&](std::string_view title, WrappingText* sub, std::initializer_list<std::pair<MixTexts::Chip, Press>> chips) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(new KitText(context_, q(title), titleFont, Shade{&D::ink}));
    if (sub) texts->addWidget(sub);
    // The stretch of 1 gives the texts all the spare width, which pushes the chips to the trailing
    // edge.
    h->addLayout(texts, 1);
    auto* chipBox = new QHBoxLayout;
    chipBox->setSpacing(6);
    for (const auto& [face, press] : chips) {
      // The action is copied into the handler because the list it comes from is gone once the row
      // is built. The store is looked up at the press, so a press without one does nothing.
      auto* chip = new ChipButton(context_, q(face.label), false, true, q(face.help), [this, press = press] {
        if (context_.store) press(*context_.store);
      });
      chips_.push_back(chip);
      chipBox->addWidget(chip);
    }
    h->addLayout(chipBox);
    h->setAlignment(chipBox, Qt::AlignRight | Qt::AlignVCenter);
    return w;
  };
  // A row with a wrapping line 4 points below it, as one block with its own tooltip.
  const auto block = [&](QWidget* top, WrappingText* below, const QString& help) {
    auto* w = new QWidget;
    auto* v = column(w, 4);
    v->addWidget(top);
    v->addWidget(below);
    // An empty help text sets no tooltip here. The tap block uses that, since refresh writes its
    // tooltip anew each time.
    if (!help.isEmpty()) w->setToolTip(help);
    return w;
  };

  mixSub_ = subline();
  rows->addWidget(row(MixTexts::kMixTitle, mixSub_,
                      {{MixTexts::kAdditive, [](AppStore& s) { s.additiveMix.set(true); }},
                       {MixTexts::kShared, [](AppStore& s) { s.additiveMix.set(false); }}}));

  // Limited to two lines in the row; refresh also passes the same text to the block's tooltip.
  tapStatus_ = subline(2);
  arriving_ = new WrappingText(context_, small, Shade{&D::ink2});
  tapBlock_ = block(row(MixTexts::kTapTitle, tapStatus_,
                        {{MixTexts::k916, [](AppStore& s) { s.tapLayoutChoice.set(TapLayout::atmos916); }},
                         {MixTexts::k714, [](AppStore& s) { s.tapLayoutChoice.set(TapLayout::atmos714); }},
                         {MixTexts::kAuto, [](AppStore& s) { s.tapLayoutChoice.set(std::nullopt); }}}),
                    arriving_, QString());
  rows->addWidget(tapBlock_);

  scene_ = new SceneRow(context_);
  rows->addWidget(scene_);

  b31Line_ = new WrappingText(context_, small, Shade{&D::ink2});
  rows->addWidget(block(row(MixTexts::kB31Title, nullptr,
                            {{MixTexts::kInLoop, [](AppStore& s) { s.b31OutsideLoop.set(false); }},
                             {MixTexts::kOutsideLoop, [](AppStore& s) { s.b31OutsideLoop.set(true); }}}),
                        b31Line_, q(MixTexts::kB31Help)));

  rendererLine_ = new WrappingText(context_, small, Shade{&D::ink2});
  rows->addWidget(block(row(MixTexts::kRendererTitle, nullptr,
                            {{MixTexts::kRendererOff, [](AppStore& s) { s.layoutFree.set(false); }},
                             {MixTexts::kRendererOn, [](AppStore& s) { s.layoutFree.set(true); }}}),
                        rendererLine_, q(MixTexts::kRendererHelp)));

  filmSub_ = subline();
  rows->addWidget(row(MixTexts::kFilmBassTitle, filmSub_,
                      {{MixTexts::kCinema, [](AppStore& s) { s.lfeCinema.set(true); }},
                       {MixTexts::kFlat, [](AppStore& s) { s.lfeCinema.set(false); }}}));

  // Watches all store changes rather than a list, since the meter tick has to renew the engine
  // texts and any of the switches may be changed from elsewhere. Refresh only sets texts, tooltips
  // and chip states, so it writes nothing back to the store.
  if (context_.storeSignal) context_.storeSignal->watch(this, StoreChanges().set(), [this] { refresh(); });
  refresh();
}

// Returns the first match in build order, so a repeated label would leave the later chip out of
// reach.
ChipButton* MixLaw::chip(const QString& label) const {
  for (auto* c : chips_)
    if (c->label() == label) return c;
  return nullptr;
}

void MixLaw::refresh() {
  // Without a store the chips and texts stay as the constructor made them.
  if (!context_.store) return;
  AppStore& store = *context_.store;
  // The engine is dereferenced before the live flag is read, so a store must have one even while
  // stopped.
  AudioEngine& engine = *store.engine;
  const bool live = store.live.get();
  const bool additive = store.additiveMix.get();
  const auto choice = store.tapLayoutChoice.get();
  const bool outside = store.b31OutsideLoop.get();
  const bool layoutFree = store.layoutFree.get();
  const bool cinema = store.lfeCinema.get();
  // The lookup result is used unchecked: each label passed here must belong to a chip the
  // constructor built, so add or remove both together.
  const auto on = [this](std::string_view label, bool value) { chip(q(label))->setOn(value); };
  on(MixTexts::kAdditive.label, additive);
  on(MixTexts::kShared.label, !additive);
  // An empty choice compares unequal to any layout, so with nothing chosen k916 and k714 go dark
  // and only kAuto lights. With atmos714 chosen, only k714 is on.
  on(MixTexts::k916.label, choice == TapLayout::atmos916);
  on(MixTexts::k714.label, choice == TapLayout::atmos714);
  on(MixTexts::kAuto.label, !choice);
  on(MixTexts::kInLoop.label, !outside);
  on(MixTexts::kOutsideLoop.label, outside);
  on(MixTexts::kRendererOff.label, !layoutFree);
  on(MixTexts::kRendererOn.label, layoutFree);
  on(MixTexts::kCinema.label, cinema);
  on(MixTexts::kFlat.label, !cinema);

  mixSub_->setText(q(MixTexts::mixSubline(additive)));
  // While stopped the engine is not asked; the text functions get default reports together with
  // live = false, which tells them not to take those for measurements.
  const std::string status = MixTexts::tapLayoutStatus(live, live ? engine.tapLayoutReport() : TapLayoutReport{}, choice);
  const std::string arriving = MixTexts::tapLayoutArriving(live, live ? engine.tapActivity() : TapActivity{});
  tapStatus_->setText(q(status));
  arriving_->setText(q(arriving));
  // The device's table and node names come from outside: shown as typed, line breaks kept.
  tapBlock_->setToolTip(plainToolTip(q(MixTexts::tapLayoutHelp(status, arriving))));

  // One snapshot serves both the row and its tooltip, so they describe the same moment; asking
  // twice could catch two different states. It stays empty while stopped.
  const std::optional<SceneSnapshot> snapshot = live ? engine.sceneSnapshot() : std::nullopt;
  // Whether the engine is simulated is asked even while stopped, unlike the source mode, which is
  // then an empty string.
  scene_->show({engine.isSimulated(), live, live ? engine.sourceMode() : std::string()}, snapshot);
  scene_->setToolTip(q(SceneSenderTexts::sceneHelp(snapshot)));

  b31Line_->setText(q(MixTexts::b31Subline(outside)));
  rendererLine_->setText(q(MixTexts::layoutRenderLine(layoutFree, store.layoutRenderStatus(), store.layoutKernelState())));
  filmSub_->setText(q(MixTexts::filmBassSubline(cinema)));
}
