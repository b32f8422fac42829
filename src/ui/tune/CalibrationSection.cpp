/*
 * Shows the calibration state as a column of texts that is laid out once and then refilled. The
 * constructor creates the fixed widgets, follows the store's speakers, task and done changes, and
 * calls refresh() itself so that the section has content before the first change arrives.
 * refresh() chooses between the never-calibrated text and the dated view, then passes the arrival
 * data to showArrivals(). That method keeps a copy of the data it last showed and replaces the row
 * widgets only when the new data differs.
 */
#include "ui/tune/CalibrationSection.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "platform/text/LocaleTime.hpp"
#include "platform/MainLoop.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/TuneInspectorRules.hpp"

namespace TuneRules = TuneInspectorRules;

namespace {

QFont smallMono() { return kitFont(9.5, FontWeight::regular, true); }

}  // namespace

CalibrationSection::CalibrationSection(UiContext& context, std::string locale, QWidget* parent)
    : QWidget(parent), context_(context), locale_(std::move(locale)) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  column->addWidget(new SectionLabel(context_, QStringLiteral("Calibration"), Shade{&D::ink2}));

  never_ = new WrappingText(context_, kitFont(11.5), Shade{&D::ink3});
  never_->setText(q(TuneRules::kNeverCalibrated));
  column->addWidget(never_);

  // Made without a parent: addWidget() below gives it to the section, which then owns it. The same
  // holds for the other widgets added to the column.
  dateRow_ = new QWidget;
  dateRow_->setAttribute(Qt::WA_TranslucentBackground);
  auto* dateLine = new QHBoxLayout(dateRow_);
  dateLine->setContentsMargins(0, 0, 0, 0);
  date_ = new KitText(context_, QString(), kitFont(10.5, FontWeight::regular, true), Shade{&D::ink2});
  dateLine->addWidget(date_);
  dateLine->addSpacing(6);
  dateLine->addStretch(1);
  freshness_ = new KitText(context_, QString(), smallMono(), Shade{&D::ink3});
  dateLine->addWidget(freshness_);
  column->addWidget(dateRow_);

  source_ = new ElidedText(context_, smallMono(), Shade{&D::ink3}, Qt::ElideMiddle);
  column->addWidget(source_);

  arrivalBox_ = new QWidget;
  arrivalBox_->setAttribute(Qt::WA_TranslucentBackground);
  arrivalLayout_ = new QVBoxLayout(arrivalBox_);
  arrivalLayout_->setContentsMargins(0, 0, 0, 0);
  arrivalLayout_->setSpacing(8);
  column->addWidget(arrivalBox_);

  note_ = new WrappingText(context_, smallMono(), Shade{&D::ink3});
  note_->setText(q(TuneRules::kSoundModeNote));
  column->addWidget(note_);

  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this, storeChanges({P::speakers, P::task, P::done}), [this] { refresh(); });
  }
  refresh();
}

void CalibrationSection::refresh() {
  AppStore& store = *context_.store;
  const auto date = store.calDate();
  // The date alone decides the view: without one only this text shows, with one the date row and
  // the source line do. The sound mode note is left out of the choice and stays in both.
  never_->setVisible(!date);
  dateRow_->setVisible(date.has_value());
  source_->setVisible(date.has_value());

  if (!date) {
    // The empty list clears rows left from an earlier calibration and hides their box. The return
    // keeps the code below from reading a date that is not there.
    showArrivals({});
    return;
  }

  date_->setText(q(LocaleTime::dayMonthTime(*date, locale_)));
  // Without a main loop the system clock stands in, so refresh() does not depend on one. The same
  // instant feeds the stale test and the word, so the colour and the text are judged at one time.
  const auto now = MainLoop::hasMain() ? MainLoop::main().wallNow() : std::chrono::system_clock::now();
  const bool stale = TuneRules::calibrationStale(now, *date);
  freshness_->setText(q(TuneRules::freshnessWord(now, *date)));
  freshness_->setColour(stale ? Shade{&D::position} : Shade{&D::ink3});
  source_->setText(q(store.calSourceText()));
  showArrivals(store.calArrivalRows());
}

void CalibrationSection::showArrivals(const std::vector<AppStore::CalArrivalRow>& rows) {
  // The rows are made again only when they change (the section redraws on every speaker edit).
  if (rows == shownRows_) return;
  shownRows_ = rows;
  for (const auto& row : arrivals_) {
    // The layout made the line widget the parent of the name, so this takes away the whole row,
    // arrival text included. Hiding works at once, while deleteLater() waits for the event loop.
    row.name->parentWidget()->hide();
    row.name->parentWidget()->deleteLater();
  }
  // Dropped here so that arrivalRows() does not hand out widgets about to be deleted. The loop
  // below frees only the layout items, which do not own their widgets; that is why the rows are
  // deleted separately above.
  arrivals_.clear();
  while (QLayoutItem* item = arrivalLayout_->takeAt(0)) delete item;
  for (const auto& row : rows) {
    auto* line = new QWidget;
    line->setAttribute(Qt::WA_TranslucentBackground);
    auto* h = new QHBoxLayout(line);
    h->setContentsMargins(0, 0, 0, 0);
    auto* name = new ElidedText(context_, kitFont(11), Shade{&D::ink2});
    name->setText(q(row.name));
    h->addWidget(name, 1);
    h->addSpacing(6);
    auto* arrival = new KitText(context_, q(TuneRules::arrivalText(row.ms, row.marginMs)),
                                kitFont(10.5, FontWeight::regular, true), Shade{&D::ink});
    arrival->setToolTip(q(TuneRules::arrivalHelp(row.marginMs)));
    h->addWidget(arrival);
    arrivalLayout_->addWidget(line);
    arrivals_.push_back({name, arrival});
  }
  // A hidden box takes no room in the column, so an empty list leaves no gap above the note.
  arrivalBox_->setVisible(!arrivals_.empty());
}
