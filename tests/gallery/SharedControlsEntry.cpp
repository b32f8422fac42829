// "SharedControls": every shared control in its states, on D.surface.
#include <QApplication>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "gallery/Gallery.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/SharedControls.hpp"

namespace {

// A number the user scrubs, shown hovered (underline in D.position).
class Scrubbed final : public QWidget {
 public:
  // The fixed 70 by 22 leaves 10 px to the right of and 6 px below the 60 by 16 box that
  // paintEvent draws the number in.
  explicit Scrubbed(UiContext& context) : context_(context), affordance_(this, true, Shade{&D::position}) {
    setFixedSize(70, 22);
  }
  // Sends the enter event straight to the widget, so the hovered look needs no real pointer.
  // sendEvent delivers before it returns, which is why the event can live on the stack.
  void hover() {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(this, &e);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setFont(kitFont(10.5, FontWeight::regular, true));
    p.setPen(context_.colour(D::ink));
    QRectF content(0, 0, 60, 16);
    p.drawText(content, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("+1.5 dB"));
    // Gets the same rectangle as the text, so the underline follows the number's box and not the
    // whole widget.
    affordance_.paint(p, content, context_);
  }

 private:
  UiContext& context_;
  ScrubAffordance affordance_;
};

// Adding the new layout to the column makes the column its owner; callers use the returned pointer
// only to fill the row.
QHBoxLayout* row(QVBoxLayout* column) {
  auto* r = new QHBoxLayout;
  r->setSpacing(12);
  r->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  column->addLayout(r);
  return r;
}

// The getter returns the captured value and the setter drops what it is given, so a control bound
// to this reads v again whatever it writes.
Binding<double> fixed(double v) {
  return {[v] { return v; }, [](double) {}};
}
Binding<bool> fixedOn(bool v) {
  return {[v] { return v; }, [](bool) {}};
}
// Rounds instead of truncating, because the product can land just under a whole number: 0.29 * 100
// is 28.999... in a double and must read 29%.
QString percent(double v) { return QString::number(std::lround(v * 100)) + "%"; }

// One state holds the whole board, so the callbacks ignore the state name. The height is fixed at
// 380, so a new row needs a larger size here if it does not fit.
const GalleryRegistration sharedControls{GalleryEntry{
    "SharedControls",
    {"all"},
    [](const std::string&) { return QSize(460, 380); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.valueContext();
      auto board = std::make_unique<Backdrop>(ctx, D::surface, QMargins(16, 14, 16, 0));
      QVBoxLayout* column = board->layout();
      column->setSpacing(10);

      auto* r1 = row(column);
      r1->addWidget(new SectionLabel(ctx, QStringLiteral("Section label"), Shade{&D::ink2}));
      // Loops over the tokens' addresses because a Shade is built from a token pointer; the dots
      // differ in colour alone.
      for (const ColourToken* t : {&D::live, &D::locked, &D::alert, &D::ink3}) r1->addWidget(new StateDot(ctx, Shade{t}, 8, nullptr));

      row(column)->addWidget(new CapsuleSlider(ctx, fixed(0), Shade{&D::ink}, 140, "at 0", percent));
      row(column)->addWidget(new CapsuleSlider(ctx, fixed(0.4), Shade{&D::live}, 140, "live 0.4", percent));
      auto* r4 = row(column);
      // This slider and the disabled one pass no percent function, so they show what the control
      // does by default; the two above read 0% and 40%.
      r4->addWidget(new CapsuleSlider(ctx, fixed(1.3), Shade{&D::ink}, 110, "bound 1.3"));
      auto* disabled = new CapsuleSlider(ctx, fixed(0.6), Shade{&D::ink}, 110, "disabled");
      disabled->setEnabled(false);
      r4->addWidget(disabled);

      auto* r5 = row(column);
      r5->addWidget(new DockSwitch(ctx, fixedOn(false), Shade{&D::ink2}, "off"));
      r5->addWidget(new DockSwitch(ctx, fixedOn(true), Shade{&D::ink2}, "on"));
      r5->addWidget(new DockSwitch(ctx, fixedOn(true), Shade{&D::live}, "live on"));
      r5->addWidget(new DockSwitch(ctx, fixedOn(true), Shade{&D::ink2}, "mini", 0.75));
      auto* scrub = new Scrubbed(ctx);
      r5->addWidget(scrub);
      scrub->hover();

      auto* r6 = row(column);
      // The label starts with U+2212, the true minus sign, which is outside ASCII, so the narrow
      // literal is decoded with fromUtf8.
      r6->addWidget(new ChipButton(ctx, QString::fromUtf8("\u22125 ms"), false, true, std::nullopt, [] {}));
      r6->addWidget(new ChipButton(ctx, QStringLiteral("+5 ms"), false, true, std::nullopt, [] {}));
      r6->addWidget(new ChipButton(ctx, QStringLiteral("Off chip"), false, false, std::nullopt, [] {}));
      r6->addWidget(new ChipButton(ctx, QStringLiteral("On chip"), true, false, std::nullopt, [] {}));

      auto* inside = new QWidget;
      auto* insideRow = new QHBoxLayout(inside);
      insideRow->setContentsMargins(22, 11, 22, 11);
      auto* label = new SectionLabel(ctx, QStringLiteral("Floating glass"), Shade{&D::ink2});
      insideRow->addWidget(label);
      insideRow->addWidget(new DockSwitch(ctx, fixedOn(true), Shade{&D::live}, "inside"));
      auto* glass = new FloatingGlass(ctx, inside);
      // With an alignment given, the layout keeps the glass at its preferred width; without one it
      // would stretch across the column.
      column->addWidget(glass, 0, Qt::AlignLeft);
      return board;
    },
}};

}  // namespace
