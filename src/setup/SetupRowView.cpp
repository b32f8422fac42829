#include "setup/SetupRowView.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/WrappingText.hpp"

namespace {

constexpr double kDotSize = 7;
constexpr int kDotTop = 4;
constexpr int kRowSpacing = 10;
constexpr int kColumnSpacing = 4;
constexpr int kWordGap = 8;
constexpr double kDetailLineSpacing = 3;
constexpr int kControlsTop = 3;
constexpr int kButtonSpacing = 8;
constexpr int kRowInset = 10;
constexpr int kSpinnerWidth = 48;
constexpr int kSpinnerHeight = 6;

// A pill is a button for assistive technology, named by its label.
QAccessibleInterface* pillFactory(const QString&, QObject* object) {
  if (auto* pill = dynamic_cast<SetupPill*>(object)) return new PressableAccessible(pill);
  return nullptr;
}

}  // namespace

// ---- SetupPill ----------------------------------------------------------------------------------

SetupPill::SetupPill(UiContext& context, QString label, Style style, std::function<void()> action, QWidget* parent)
    : ClickArea(std::move(action), parent), context_(context), label_(std::move(label)), style_(style) {
  static const bool accessible = (QAccessible::installFactory(pillFactory), true);
  (void)accessible;
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(label_);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void SetupPill::setLabel(const QString& label) {
  if (label == label_) return;
  label_ = label;
  setAccessibleName(label_);
  setFixedSize(sizeHint());
  update();
}

QFont SetupPill::font() const { return kitFont(style_.points, FontWeight::semibold); }

QColor SetupPill::textColour() const { return context_.colour(style_.primary ? D::ground : D::ink); }

QColor SetupPill::fillColour() const { return context_.colour(style_.primary ? D::ink : D::hair); }

QSize SetupPill::sizeHint() const {
  QFontMetricsF m(font());
  return QSize(int(std::ceil(m.horizontalAdvance(label_) + 2 * style_.padX)),
               int(std::ceil(m.height() + 2 * style_.padY)));
}

void SetupPill::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF r(rect());
  p.fillPath(capsule(r), fillColour());
  if (!style_.primary) {
    p.setPen(QPen(context_.colour(D::hair), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
  }
  p.setFont(font());
  p.setPen(textColour());
  p.drawText(r, Qt::AlignCenter, label_);
}

// ---- SetupRowView -------------------------------------------------------------------------------

SetupRowView::SetupRowView(UiContext& context, SetupRowModel model, ActionHandler onAction, QWidget* parent)
    : QWidget(parent), context_(context), model_(std::move(model)), onAction_(std::move(onAction)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

  // The dot stands in the leading column; the texts and controls are one column beside it.
  dot_ = new StateDot(context_, Shade{&D::ink3}, kDotSize, this);
  dot_->setGeometry(0, kRowInset + kDotTop, int(kDotSize), int(kDotSize));
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(int(kDotSize) + kRowSpacing, kRowInset, 0, kRowInset);
  column->setSpacing(kColumnSpacing);
  auto* titleLine = new QHBoxLayout;
  titleLine->setSpacing(kWordGap);
  title_ = new KitText(context_, {}, kitFont(12.5, FontWeight::semibold), Shade{&D::ink}, this);
  word_ = new KitText(context_, {}, kitFont(11, FontWeight::semibold), Shade{&D::ink2}, this);
  titleLine->addWidget(title_, 0, Qt::AlignBaseline);
  titleLine->addStretch(1);
  titleLine->addWidget(word_, 0, Qt::AlignBaseline);
  column->addLayout(titleLine);

  detail_ = new WrappingText(context_, kitFont(11, FontWeight::medium), Shade{&D::ink2}, kDetailLineSpacing);
  column->addWidget(detail_);

  spinnerBox_ = new QWidget(this);
  auto* spinnerLayout = new QHBoxLayout(spinnerBox_);
  spinnerLayout->setContentsMargins(0, kControlsTop, 0, 0);
  spinner_ = new QProgressBar(spinnerBox_);
  spinner_->setRange(0, 0);  // busy: no known progress
  spinner_->setTextVisible(false);
  spinner_->setFixedSize(kSpinnerWidth, kSpinnerHeight);
  spinner_->setAccessibleName(QStringLiteral("In progress"));
  spinnerLayout->addWidget(spinner_);
  spinnerLayout->addStretch(1);
  column->addWidget(spinnerBox_);

  buttonBox_ = new QWidget(this);
  buttonRow_ = new QHBoxLayout(buttonBox_);
  buttonRow_->setContentsMargins(0, kControlsTop, 0, 0);
  buttonRow_->setSpacing(kButtonSpacing);
  buttonRow_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  buttonRow_->addStretch(1);
  column->addWidget(buttonBox_);

  column->addStretch(1);
  setModel(model_);
}

void SetupRowView::setModel(const SetupRowModel& model) {
  const bool buttonsChanged = model.primary != model_.primary || model.buttons != model_.buttons || pills_.empty();
  model_ = model;
  dot_->setColour(Shade{model_.ok ? &D::ink : &D::ink3});
  title_->setText(q(model_.title));
  setAccessibleName(q(model_.title));
  word_->setVisible(model_.word.has_value());
  word_->setText(model_.word ? q(*model_.word) : QString());
  word_->setColour(Shade{model_.ok ? &D::ink : &D::ink2});
  detail_->setText(q(model_.detail));
  if (buttonsChanged) rebuildButtons();
  const bool hasButtons = model_.primary.has_value() || !model_.buttons.empty();
  spinnerBox_->setVisible(model_.busy);
  buttonBox_->setVisible(!model_.busy && hasButtons);
  updateGeometry();
  update();
}

void SetupRowView::rebuildButtons() {
  std::vector<SetupButton> wanted;
  if (model_.primary) wanted.push_back(*model_.primary);
  wanted.insert(wanted.end(), model_.buttons.begin(), model_.buttons.end());
  // The same buttons in the same styles: only their labels and actions are renewed.
  const bool sameShape = pills_.size() == wanted.size() &&
                         (pills_.empty() || pills_.front()->primary() == model_.primary.has_value());
  if (!sameShape) {
    for (SetupPill* pill : pills_) {
      buttonRow_->removeWidget(pill);
      pill->hide();
      pill->deleteLater();  // it may be the one whose press is running
    }
    pills_.clear();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const bool primary = i == 0 && model_.primary.has_value();
      auto* pill = new SetupPill(context_, {}, primary ? SetupPill::kRowPrimary : SetupPill::kRowButton,
                                 [this, i] { act(i); }, buttonBox_);
      buttonRow_->insertWidget(int(i), pill);
      pills_.push_back(pill);
    }
  }
  actions_.clear();
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    pills_[i]->setLabel(q(wanted[i].label));
    actions_.push_back(wanted[i].action);
  }
}

void SetupRowView::act(std::size_t index) {
  if (index >= actions_.size() || !onAction_) return;
  const SetupAction action = actions_[index];  // the handler may change the row
  onAction_(action);
}

bool SetupRowView::spinnerShown() const { return !spinnerBox_->isHidden(); }

std::vector<SetupPill*> SetupRowView::buttons() const {
  if (buttonBox_->isHidden()) return {};
  return pills_;
}

SetupPill* SetupRowView::button(const QString& label) const {
  for (SetupPill* pill : buttons()) {
    if (pill->label() == label) return pill;
  }
  return nullptr;
}

QString SetupRowView::detailText() const { return detail_->text(); }

void SetupRowView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(QRectF(0, height() - 1, width(), 1), context_.colour(D::hair));
}
