/*
 * Keeps a column that holds either one sentence or a row for each recent log entry. The
 * constructor makes the sentence once, subscribes to the activity log and calls refresh, which
 * discards all the rows and builds new ones from a copy of the log.
 */
#include "ui/engineer/EventsSection.hpp"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/EngineerPanelRules.hpp"

namespace PanelRules = EngineerPanelRules;

EventsSection::EventsSection(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  list_ = new QVBoxLayout(this);
  list_->setContentsMargins(0, 0, 0, 0);
  list_->setSpacing(0);
  empty_ = new WrappingText(context_, kitFont(kTextPoints), Shade{&D::ink3});
  empty_->setText(q(PanelRules::kNoEvents));
  list_->addWidget(empty_);
  if (context_.storeSignal) {
    context_.storeSignal->watch(this, storeChanges({StoreProp::activityLog}), [this] { refresh(); });
  }
  refresh();
}

void EventsSection::refresh() {
  // Deleting a row also takes it out of the layout and destroys its two labels. Both vectors must
  // be emptied with it, or rows() would hand out dead pointers; a Row kept by a caller is invalid
  // after any refresh.
  for (QWidget* w : rowWidgets_) delete w;
  rowWidgets_.clear();
  rows_.clear();
  const std::vector<AppStore::Activity> log = context_.store ? context_.store->activityLog.get()
                                                             : std::vector<AppStore::Activity>{};
  empty_->setVisible(log.empty());
  // The loop indexes the log unchecked, so this count must not exceed the size passed in.
  const std::size_t shown = PanelRules::shownEvents(log.size());
  for (std::size_t i = 0; i < shown; ++i) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 3, 0, 3);
    h->setSpacing(10);
    auto* time = new KitText(context_, q(PanelRules::eventTime(log[i].date)), kitFont(kTimePoints, FontWeight::regular, true),
                             Shade{&D::ink3});
    auto* text = new WrappingText(context_, kitFont(kTextPoints), Shade{&D::ink2});
    // As tall as the text's first line, so the time stands level with it.
    time->setFixedHeight(int(std::ceil(QFontMetricsF(kitFont(kTextPoints)).height())));
    text->setText(q(log[i].text));
    h->addWidget(time, 0, Qt::AlignTop);
    h->addWidget(text, 1, Qt::AlignTop);
    // The row has no parent until this call, which makes the section its owner.
    list_->addWidget(row);
    rowWidgets_.push_back(row);
    rows_.push_back({time, text});
  }
}
