// "Palette": a swatch of every colour token with its name.
#include <QPainter>

#include "gallery/Gallery.hpp"
#include "ui/kit/KitFont.hpp"

namespace {

// Paints the colour tokens as a grid of labelled swatches, filled column by column. The entry asks
// the static preferredSize() for the image size without needing a view, while paintEvent places
// the cells from the same constants. Both work out the row count from the number of tokens, so the
// two formulas must stay alike or swatches fall outside the image.
constexpr int kColumns = 2;
constexpr int kRowHeight = 28;
constexpr int kColumnWidth = 170;
constexpr int kPaletteMargin = 12;
constexpr int kSwatch = 18;

class PaletteView final : public QWidget {
 public:
  explicit PaletteView(UiContext& context) : context_(context) {}

  static QSize preferredSize() {
    // Rounds up, so five tokens take three rows and the size is 364 by 108.
    int rows = int((D::all.size() + kColumns - 1) / kColumns);
    return QSize(2 * kPaletteMargin + kColumns * kColumnWidth, 2 * kPaletteMargin + rows * kRowHeight);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.fillRect(rect(), context_.colour(D::ground));
    int rows = int((D::all.size() + kColumns - 1) / kColumns);
    for (size_t i = 0; i < D::all.size(); ++i) {
      // With three rows, i = 3 starts the second column at row 0.
      int column = int(i) / rows, row = int(i) % rows;
      QRectF swatch(kPaletteMargin + column * kColumnWidth, kPaletteMargin + row * kRowHeight + (kRowHeight - kSwatch) / 2.0, kSwatch,
                    kSwatch);
      p.setPen(QPen(context_.colour(D::hair), 1));
      p.setBrush(context_.colour(*D::all[i].token));
      p.drawRoundedRect(swatch, 4, 4);
      p.setPen(context_.colour(D::ink));
      p.setFont(kitFont(12, FontWeight::medium, true));
      // The label is 142 wide and ends 2 short of the next column.
      p.drawText(QRectF(swatch.right() + 8, swatch.top() - 4, kColumnWidth - kSwatch - 10, kSwatch + 8),
                 Qt::AlignVCenter | Qt::AlignLeft, QString::fromUtf8("D." + std::string(D::all[i].name)));
    }
  }

 private:
  UiContext& context_;
};

const GalleryRegistration palette{GalleryEntry{
    "Palette",
    {"all"},
    [](const std::string&) { return PaletteView::preferredSize(); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      return std::make_unique<PaletteView>(env.valueContext());
    },
}};

}  // namespace
