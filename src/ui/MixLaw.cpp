/*
 * Builds a settings panel in which each row pairs texts with chips, and each chip writes one fixed
 * value to the store. A press does not touch the panel's widgets itself: the store changes, the
 * watch set up in the constructor calls refresh(), and refresh() reads the settings back and
 * updates chips and texts together. The chips therefore show what the store holds, not what was
 * last clicked. The lines about the running engine come from its reports while the store is live,
 * and from empty defaults otherwise.
 */
#include "ui/MixLaw.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <functional>

#include "store/AppStore.hpp"
#include "ui/KitFont.hpp"
#include "ui/KitText.hpp"
#include "ui/PlainText.hpp"
#include "ui/QtString.hpp"
#include "ui/SceneSenderRows.hpp"
#include "ui/SharedControls.hpp"
#include "ui/StoreSignal.hpp"
#include "ui/WrappingText.hpp"
#include "uilogic/MixLawTexts.hpp"

namespace T = MixLawTexts;

namespace {

// Constructing the layout with a host installs it there, so a host must not have a layout yet.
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
  const auto row = [&](std::string_view title, WrappingText* sub, std::initializer_list<std::pair<T::Chip, Press>> chips) {
    auto* w = new QWidget;
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(6);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(new KitText(context_, q(title), titleFont, Shade{&D::ink}));
    if (sub) texts->addWidget(sub);
    // Stretch 1 gives the texts the spare width, which pushes the chips to the trailing edge.
    h->addLayout(texts, 1);
    auto* chipBox = new QHBoxLayout;
    chipBox->setSpacing(6);
    for (const auto& [face, press] : chips) {
      // The handler copies press, because the list of chips passed to row() is gone once that
      // call's statement ends, while the chip can be pressed much later.
      auto* chip = new ChipButton(context_, q(face.label), false, true, q(face.help), [this, press = press] {
        // The store is looked up at the press, so a chip without a store does nothing.
        if (context_.store) press(*context_.store);
      });
      // The chips of all rows go into this one list, where chip() later finds them by label.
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
    // An empty help leaves the tooltip unset, as for the tap block, whose tooltip refresh() fills
    // in.
    if (!help.isEmpty()) w->setToolTip(help);
    return w;
  };

  mixSub_ = subline();
  rows->addWidget(row(T::kMixTitle, mixSub_,
                      {{T::kAdditive, [](AppStore& s) { s.additiveMix.set(true); }},
                       {T::kShared, [](AppStore& s) { s.additiveMix.set(false); }}}));

  tapStatus_ = subline(2);
  arriving_ = new WrappingText(context_, small, Shade{&D::ink2});
  // This choice has three states: two fixed layouts, and no value for the automatic one. The block
  // is kept in a member because refresh() renews its tooltip.
  tapBlock_ = block(row(T::kTapTitle, tapStatus_,
                        {{T::k916, [](AppStore& s) { s.tapLayoutChoice.set(TapLayout::atmos916); }},
                         {T::k714, [](AppStore& s) { s.tapLayoutChoice.set(TapLayout::atmos714); }},
                         {T::kAuto, [](AppStore& s) { s.tapLayoutChoice.set(std::nullopt); }}}),
                    arriving_, QString());
  rows->addWidget(tapBlock_);

  scene_ = new SceneRow(context_);
  rows->addWidget(scene_);

  b31Line_ = new WrappingText(context_, small, Shade{&D::ink2});
  rows->addWidget(block(row(T::kB31Title, nullptr,
                            {{T::kInLoop, [](AppStore& s) { s.b31OutsideLoop.set(false); }},
                             {T::kOutsideLoop, [](AppStore& s) { s.b31OutsideLoop.set(true); }}}),
                        b31Line_, q(T::kB31Help)));

  rendererLine_ = new WrappingText(context_, small, Shade{&D::ink2});
  rows->addWidget(block(row(T::kRendererTitle, nullptr,
                            {{T::kRendererOff, [](AppStore& s) { s.layoutFree.set(false); }},
                             {T::kRendererOn, [](AppStore& s) { s.layoutFree.set(true); }}}),
                        rendererLine_, q(T::kRendererHelp)));

  filmSub_ = subline();
  rows->addWidget(row(T::kFilmBassTitle, filmSub_,
                      {{T::kCinema, [](AppStore& s) { s.lfeCinema.set(true); }},
                       {T::kFlat, [](AppStore& s) { s.lfeCinema.set(false); }}}));

  // The watch takes the full set of store changes rather than a selection, since the texts draw on
  // many properties as well as the engine.
  if (context_.storeSignal) context_.storeSignal->watch(this, StoreChanges().set(), [this] { refresh(); });
  // Runs last because refresh() uses the chips and text widgets created above without checking
  // them.
  refresh();
}

// The first match wins, so labels have to be distinct across all rows, not just within one. Gives
// null when no chip has the label.
ChipButton* MixLaw::chip(const QString& label) const {
  for (auto* c : chips_)
    if (c->label() == label) return c;
  return nullptr;
}

// Without a store the chips and texts stay as they were built. With one, its engine must be set
// too, as it is dereferenced even when the store is not live.
void MixLaw::refresh() {
  if (!context_.store) return;
  AppStore& store = *context_.store;
  AudioEngine& engine = *store.engine;
  const bool live = store.live.get();
  const bool additive = store.additiveMix.get();
  const auto choice = store.tapLayoutChoice.get();
  const bool outside = store.b31OutsideLoop.get();
  const bool layoutFree = store.layoutFree.get();
  const bool cinema = store.lfeCinema.get();
  // The result of chip() is used unchecked: a label listed below must belong to a chip the
  // constructor made, with exactly the same text.
  const auto on = [this](std::string_view label, bool value) { chip(q(label))->setOn(value); };
  on(T::kAdditive.label, additive);
  on(T::kShared.label, !additive);
  // An empty choice equals neither layout. With atmos714 chosen, k714 alone lights up of these
  // three; with no choice, kAuto does.
  on(T::k916.label, choice == TapLayout::atmos916);
  on(T::k714.label, choice == TapLayout::atmos714);
  on(T::kAuto.label, !choice);
  on(T::kInLoop.label, !outside);
  on(T::kOutsideLoop.label, outside);
  on(T::kRendererOff.label, !layoutFree);
  on(T::kRendererOn.label, layoutFree);
  on(T::kCinema.label, cinema);
  on(T::kFlat.label, !cinema);

  mixSub_->setText(q(T::mixSubline(additive)));
  // Both texts are kept as strings because they are used twice: in their own lines and in the
  // block's tooltip. When the store is not live the engine is not asked, and default reports stand
  // in.
  const std::string status = T::tapLayoutStatus(live, live ? engine.tapLayoutReport() : TapLayoutReport{}, choice);
  const std::string arriving = T::tapLayoutArriving(live, live ? engine.tapActivity() : TapActivity{});
  tapStatus_->setText(q(status));
  arriving_->setText(q(arriving));
  // The device's table and node names come from outside: shown as typed, line breaks kept.
  tapBlock_->setToolTip(plainToolTip(q(T::tapLayoutHelp(status, arriving))));

  // One snapshot serves both the row and its tooltip, so the two describe the same moment.
  const std::optional<SceneSnapshot> snapshot = live ? engine.sceneSnapshot() : std::nullopt;
  scene_->show({engine.isSimulated(), live, live ? engine.sourceMode() : std::string()}, snapshot);
  scene_->setToolTip(q(SceneSenderTexts::sceneHelp(snapshot)));

  b31Line_->setText(q(T::b31Subline(outside)));
  rendererLine_->setText(q(T::layoutRenderLine(layoutFree, store.layoutRenderStatus(), store.layoutKernelState())));
  filmSub_->setText(q(T::filmBassSubline(cinema)));
}
