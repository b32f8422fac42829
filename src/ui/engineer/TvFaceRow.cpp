/*
 * Builds one chip per entry of kTvChips and routes presses through the store: a press writes the
 * chip's word, and the chips are relit from the store's mode when refresh() runs. The chip itself
 * is not lit by the press handler, so a mode set elsewhere shows in the same way.
 */
#include "ui/engineer/TvFaceRow.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "store/AppStore.hpp"
#include "ui/engineer/CapsuleButtons.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "uilogic/EngineerPanelRules.hpp"

namespace PanelRules = EngineerPanelRules;

TvFaceRow::TvFaceRow(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  v->addWidget(new KitText(context_, q(PanelRules::kTvCaption), kitFont(13, FontWeight::semibold), Shade{&D::ink}));
  auto* h = new QHBoxLayout;
  h->setSpacing(5);
  // chips_ has three slots and the index runs over kTvChips, so the table may not grow past three
  // without widening the array.
  for (std::size_t i = 0; i < PanelRules::kTvChips.size(); ++i) {
    const PanelRules::TvChip& chip = PanelRules::kTvChips[i];
    // The handler holds its own std::string copy of the word, so it does not depend on the loop's
    // reference.
    chips_[i] = new OutlineCapsuleButton(context_, q(chip.caption), kitFont(10, FontWeight::bold, false, 1.0),
                                         QMarginsF(8, 4, 8, 4), [this, word = std::string(chip.word)] {
                                           if (context_.store) context_.store->tvMode.set(word);
                                         });
    chips_[i]->setToolTip(q(chip.help));
    h->addWidget(chips_[i], 0, Qt::AlignVCenter);
  }
  h->addStretch(1);
  v->addLayout(h);
  if (context_.storeSignal) {
    context_.storeSignal->watch(this, storeChanges({StoreProp::tvMode}), [this] { refresh(); });
  }
  refresh();
}

void TvFaceRow::refresh() {
  const std::string mode = context_.store ? context_.store->tvMode.get() : std::string();
  // Every chip is set on each pass, so the one that was lit goes dark in the same pass.
  for (std::size_t i = 0; i < chips_.size(); ++i) chips_[i]->setLit(PanelRules::tvChipSelected(mode, PanelRules::kTvChips[i]));
}
