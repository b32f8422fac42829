#pragma once
// StageOverlays: the room stage's child widgets drawn in the stage's own look: the colour key
// along the bottom (with the room-width scrubber in Tune mode) and the prompt shown with no
// speakers. Only SoundstageView includes it. GUI thread.
#include <QHBoxLayout>
#include <QPainter>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <vector>

#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/bridge/QtString.hpp"
#include "ui/listen/StageControls.hpp"
#include "ui/listen/StageDrawing.hpp"

// One entry of the key: an 8 × 8 swatch (radius 2, a 1.5-point border inside; dashed 2 on 2
// off and unfilled when hollow, else filled) and its label, 6 apart.
class StageKeyItem final : public QWidget {
 public:
  StageKeyItem(UiContext& ctx, StageRules::KeyItem item) : ctx_(ctx), item_(std::move(item)) {
    setAttribute(Qt::WA_TranslucentBackground);
    QFontMetricsF m(StageDrawing::keyFont());
    setFixedSize(int(std::ceil(8 + 6 + m.horizontalAdvance(q(item_.label)))), int(std::ceil(m.height())));
  }
  const StageRules::KeyItem& item() const { return item_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF swatch(0, (height() - 8) / 2.0, 8, 8);
    const QColor colour = StageDrawing::tint(ctx_, item_.colour);
    if (!item_.hollow) p.fillPath(roundedRect(swatch, 2), colour);
    p.setPen(StageDrawing::strokePen(colour, 1.5, item_.hollow ? std::optional<double>(2) : std::nullopt));
    p.setBrush(Qt::NoBrush);
    p.drawPath(roundedRect(swatch.adjusted(0.75, 0.75, -0.75, -0.75), 1.25));
    StageDrawing::drawTextAt(p, StageDrawing::keyFont(), ctx_.colour(D::stageInk3), QRectF(14, 0, width() - 14, height()),
               Qt::AlignLeft | Qt::AlignVCenter, q(item_.label));
  }

 private:
  UiContext& ctx_;
  StageRules::KeyItem item_;
};

// The key along the bottom: its entries, then in Tune mode the room-width scrubber and the
// drag hint. It takes the pointer only in Tune mode.
class StageKey final : public QWidget {
 public:
  explicit StageKey(UiContext& ctx) : ctx_(ctx), row_(new QHBoxLayout(this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    row_->setContentsMargins(0, 0, 0, 0);
    row_->setSpacing(16);
    row_->setSizeConstraint(QLayout::SetFixedSize);
  }

  void refresh(bool anyLost, bool anyZone, bool tune) {
    setAttribute(Qt::WA_TransparentForMouseEvents, !tune);
    auto items = StageRules::keyItems(anyLost, anyZone);
    if (items == shown_ && tune == tune_) {
      if (scrubber_) scrubber_->refresh();
      return;
    }
    shown_ = items;
    tune_ = tune;
    while (QLayoutItem* item = row_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    scrubber_ = nullptr;
    for (const auto& item : items) row_->addWidget(new StageKeyItem(ctx_, item), 0, Qt::AlignVCenter);
    if (tune) {
      scrubber_ = new RoomWidthScrubber(ctx_);
      row_->addWidget(scrubber_, 0, Qt::AlignVCenter);
      row_->addWidget(new KitText(ctx_, q(StageRules::kTuneHint), kitFont(9.5, FontWeight::regular, true), Shade{&D::stageInk3}),
                      0, Qt::AlignVCenter);
    }
    adjustSize();
  }
  RoomWidthScrubber* scrubber() const { return scrubber_; }

 private:
  UiContext& ctx_;
  QHBoxLayout* row_;
  std::vector<StageRules::KeyItem> shown_;
  bool tune_ = false;
  RoomWidthScrubber* scrubber_ = nullptr;
};

// The prompt with no speakers: at most 360 wide, padded 24, read as one element.
class StagePrompt final : public QWidget {
 public:
  explicit StagePrompt(UiContext& ctx) : ctx_(ctx) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  void setScanning(bool scanning) {
    if (named_ && scanning == scanning_) return;
    named_ = true;
    scanning_ = scanning;
    QString name = q(StageRules::kNoSpeakersYet) + ", " + q(StageRules::kConnectPrompt);
    if (scanning) name += ", " + q(StageRules::kLooking);
    setAccessibleName(name);
    update();
  }
  // The height at a width, with the wrapped sentence at its full height.
  double heightFor(double width) const {
    const double inner = std::max(1.0, width - 2 * StageDrawing::kPromptPad);
    double h = StageDrawing::lineHeight(title()) + 8 + bodyRect(inner).height();
    if (scanning_) h += 8 + StageDrawing::lineHeight(looking());
    return h;
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const double inner = std::max(1.0, width() - 2 * StageDrawing::kPromptPad);
    double y = 0;
    StageDrawing::drawTextAt(p, title(), ctx_.colour(D::stageInk), QRectF(StageDrawing::kPromptPad, y, inner, StageDrawing::lineHeight(title())), Qt::AlignHCenter,
               q(StageRules::kNoSpeakersYet));
    y += StageDrawing::lineHeight(title()) + 8;
    const QRectF body = bodyRect(inner);
    p.setFont(bodyFont());
    p.setPen(ctx_.colour(D::stageInk2));
    p.drawText(QRectF(StageDrawing::kPromptPad, y, inner, body.height()), Qt::AlignHCenter | Qt::TextWordWrap, q(StageRules::kConnectPrompt));
    y += body.height() + 8;
    if (scanning_) {
      StageDrawing::drawTextAt(p, looking(), ctx_.colour(D::stageInk3), QRectF(StageDrawing::kPromptPad, y, inner, StageDrawing::lineHeight(looking())),
                 Qt::AlignHCenter, q(StageRules::kLooking));
    }
  }

 private:
  static QFont title() { return kitFont(15, FontWeight::semibold); }
  static QFont bodyFont() { return kitFont(13); }
  static QFont looking() { return kitFont(10.5, FontWeight::regular, true); }
  static QRectF bodyRect(double width) {
    return QFontMetricsF(bodyFont()).boundingRect(QRectF(0, 0, width, 10000), Qt::AlignHCenter | Qt::TextWordWrap,
                                                  q(StageRules::kConnectPrompt));
  }
  UiContext& ctx_;
  bool scanning_ = false;
  bool named_ = false;  // the accessible name was set
};
