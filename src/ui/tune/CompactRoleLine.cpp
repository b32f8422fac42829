/*
 * Lays out one speaker as a clickable row. The constructor creates the texts empty and calls
 * setDevice(), which fills them and also serves every later update. The click reads the id from
 * the stored copy when it fires, so it selects the speaker last handed in. Nothing here follows
 * the store, so the badge and the dot are as recent as the last setDevice() call.
 */
#include "ui/tune/CompactRoleLine.hpp"

#include <QHBoxLayout>
#include <QPainter>

#include "store/AppStore.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/PlainText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/Symbols.hpp"
#include "uilogic/RoleRowRules.hpp"

namespace RR = RoleRowRules;

namespace {

// A symbol drawn centred in its own small box.
class SymbolView final : public QWidget {
 public:
  // Keeps the name as a bare pointer, so the string has to outlive the widget; a literal does.
  SymbolView(UiContext& ctx, const char* name, double size, Shade colour, QSize box)
      : ctx_(ctx), name_(name), size_(size), colour_(colour) {
    setAttribute(Qt::WA_TranslucentBackground);
    // Lets a click on the symbol fall through to the line beneath, so it selects the speaker like
    // a click elsewhere on the row.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(box);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    Symbols::draw(p, name_, QRectF(rect()).center(), size_, FontWeight::semibold, colour_.resolve(ctx_.currentAppearance()));
  }

 private:
  UiContext& ctx_;
  const char* name_;
  double size_;
  Shade colour_;
};

}  // namespace

CompactRoleLine::CompactRoleLine(UiContext& context, const SpeakerDevice& device, QWidget* parent)
    : ClickArea({}, parent), context_(context) {
  setAction([this] { context_.store->selected.set({device_.id}); });
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(10, 8, 10, 8);
  row->setSpacing(8);
  name_ = new KitText(context_, QString(), kitFont(12), Shade{&D::ink2});
  badge_ = new KitText(context_, QString(), kitFont(10, FontWeight::regular, true), Shade{&D::ink2});
  dot_ = new StateDot(context_, Shade{&D::live}, 4);
  chevron_ = new SymbolView(context_, "chevron.right", 8, Shade{&D::ink3}, QSize(8, 10));
  row->addWidget(name_);
  row->addWidget(badge_);
  // Takes up the spare width, which keeps the chevron at the right edge whether or not the dot is
  // visible.
  row->addSpacerItem(new QSpacerItem(6, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  row->addWidget(dot_, 0, Qt::AlignVCenter);
  row->addWidget(chevron_, 0, Qt::AlignVCenter);
  setDevice(device);
}

void CompactRoleLine::setDevice(const SpeakerDevice& device) {
  device_ = device;
  name_->setText(QString::fromStdString(device.name));
  const auto badge = device.routingBadge();
  // A speaker without a badge gets the unrouted word in the fainter ink3.
  badge_->setText(QString::fromStdString(badge.value_or(std::string(RR::kUnrouted))));
  badge_->setColour(Shade{badge ? &D::ink2 : &D::ink3});
  dot_->setVisible(showsDot());
  setToolTip(plainToolTip(QString::fromStdString(RR::selectToEditHelp(device.name))));
  update();
}

// Asks the store on each call, so between two redraws the answer can differ from the dot on
// screen.
bool CompactRoleLine::showsDot() const { return context_.store->isAudible(device_); }
