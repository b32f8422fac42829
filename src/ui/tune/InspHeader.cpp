/*
 * Shows what is selected: a title and a detail line, a grade when exactly one speaker is selected,
 * and a warning when the rules call for one. The constructor builds all the blocks in advance, and
 * refresh() only changes their texts and visibility. The selection comes from the store and passes
 * through TuneInspectorRules to become text. refresh() also records in single_ whether one speaker
 * is selected, and the store callback reads that to decide if a tick matters.
 */
#include "ui/tune/InspHeader.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "store/AppStore.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/OpacityFade.hpp"
#include "ui/kit/PaddedBox.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"
#include "uilogic/TuneInspectorRules.hpp"

namespace TuneRules = TuneInspectorRules;

InspHeader::InspHeader(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(18, 16, 18, 14);
  // The gaps come from the padding and margins of the blocks themselves, so a hidden grade or
  // warning takes its gap away with it.
  column->setSpacing(0);
  column->addWidget(new SectionLabel(context_, QStringLiteral("Speaker"), Shade{&D::ink2}));

  title_ = new ElidedText(context_, kitFont(16, FontWeight::semibold), Shade{&D::ink});
  column->addWidget(padded(title_, 5));
  detail_ = new WrappingText(context_, kitFont(11, FontWeight::regular, true), Shade{&D::ink2}, 2);
  column->addWidget(padded(detail_, 3));

  grade_ = new QWidget;
  grade_->setAttribute(Qt::WA_TranslucentBackground);
  auto* gradeColumn = new QVBoxLayout(grade_);
  gradeColumn->setContentsMargins(0, 8, 0, 0);
  gradeColumn->setSpacing(0);
  auto* gradeRow = new QHBoxLayout;
  gradeRow->setSpacing(6);
  gradeRow->addWidget(new KitText(context_, QStringLiteral("Grade"), kitFont(11), Shade{&D::ink2}));
  gradeRow->addStretch(1);
  gradeLabel_ = new KitText(context_, QString(), kitFont(10.5, FontWeight::regular, true), Shade{&D::ink});
  gradeRow->addWidget(gradeLabel_);
  gradeColumn->addLayout(gradeRow);
  gradeReason_ = new WrappingText(context_, kitFont(9.5, FontWeight::regular, true), Shade{&D::ink3}, 2);
  gradeColumn->addWidget(padded(gradeReason_, 3));
  column->addWidget(grade_);

  warning_ = new QWidget;
  warning_->setAttribute(Qt::WA_TranslucentBackground);
  auto* warningRow = new QHBoxLayout(warning_);
  warningRow->setContentsMargins(0, 7, 0, 0);
  warningRow->setSpacing(6);
  warningRow->addWidget(new StateDot(context_, Shade{&D::position}, 5));
  warningText_ = new KitText(context_, QString(), kitFont(11), Shade{&D::position});
  warningRow->addWidget(warningText_);
  warningRow->addStretch(1);
  column->addWidget(warning_);
  warningFade_ = new OpacityFade(warning_, 0.15, false);

  if (context_.storeSignal) {
    using P = StoreProp;
    // Connected to the raw signal because the set of changes that matter varies with single_,
    // which is looked up at each signal. A change of selection refreshes in any case, so single_
    // is up to date before the next tick is judged.
    connect(context_.storeSignal, &StoreSignal::changed, this, [this](const StoreChanges& changes) {
      // The meter clock counts only while one speaker is selected: the grade follows it then.
      const bool reads = (changes & storeChanges({P::speakers, P::selected, P::videoMode, P::sceneWatch, P::linkHold}))
                             .any() ||
                         (single_ && changes.test(std::size_t(P::tick)));
      if (reads) refresh();
    });
  }
  refresh();
}

void InspHeader::refresh() {
  AppStore& store = *context_.store;
  const auto selection = store.selectionDevices();
  // False for an empty selection as well as for several speakers, so front() below is reached only
  // when there is a speaker to read.
  single_ = selection.size() == 1;
  title_->setText(q(TuneRules::headerTitle(selection)));
  detail_->setText(q(TuneRules::headerDetail(selection)));
  // While hidden, the grade labels keep their old texts; they are written again before the block
  // is next painted, since both happen in this call.
  grade_->setVisible(single_);
  if (single_) {
    const Grade grade = store.grade(selection.front());
    gradeLabel_->setText(q(grade.label));
    gradeReason_->setText(q(grade.reason));
  }
  const bool warn = TuneRules::showWarning(selection);
  // The text is set only when there is a warning. When the warning ends, the old words stay in
  // place while the row fades out, instead of changing on the way.
  if (warn) warningText_->setText(q(TuneRules::warningText(selection)));
  warningFade_->setShown(warn);
}

void InspHeader::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Fills the last point of the height as a dividing line: at a height of 90 it covers y from 89
  // to 90. It lies within the bottom margin of 14, so no text touches it.
  p.fillRect(QRectF(0, height() - 1, width(), 1), context_.colour(D::hair));
}
