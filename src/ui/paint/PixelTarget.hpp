#pragma once
// PixelTarget: the pixels a raster painter draws on, for putting whole-pixel images straight into
// them. A view that repaints many small rectangles a frame from images kept at the device's
// resolution (copies of opaque rows, premultiplied pictures blended source-over) writes them
// here row by row with the raster engine's own arithmetic, so the pixels are the ones
// QPainter::drawImage gives, without the painter's clip set-up per rectangle and with what the
// painter cannot know: an opaque picture that is mostly one colour is written as that colour
// plus the runs that differ (no read of the rest), and a picture's clear ends of rows are
// skipped.
//
// Only for a painter on an image (a window's backing store, an image rendered into), moving
// and scaling by whole device pixels, fully opaque and source-over; of() gives none otherwise,
// and the caller draws through the painter. Writes stay within the painter's clip and its
// system clip (the region Qt repaints). GUI thread.
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRegion>
#include <QTransform>
#include <optional>
#include <utility>
#include <vector>

class QPainter;

// Where an image holds colour, per row: the pixels [first, end) between its first and last
// coloured one (first == end: none), so blending it can pass over the clear rest.
using InkRows = std::vector<std::pair<int, int>>;
InkRows inkRows(const QImage& image);
// The ink of an image magnified factor times (each pixel factor × factor pixels).
InkRows magnifiedInk(const InkRows& ink, int factor);

class PixelTarget {
 public:
  static std::optional<PixelTarget> of(QPainter& painter);

  // The device pixels a whole-point rectangle covers, and where a point lands (rounded as the
  // raster engine rounds an image's position).
  QRect toDevice(const QRect& rect) const;
  QPoint toDevice(QPointF point) const;
  // Whether every pixel of a device rectangle may be written (it lies within the system clip).
  bool writable(const QRect& device) const;
  // Whether an image is kept at the target's resolution (one of its pixels per device pixel).
  bool native(const QImage& image) const;

  // Puts image, its top-left pixel at `at`, into the pixels of clip (device pixels, writable):
  // copied (its pixels replace the target's: for opaque images) or blended (premultiplied, over).
  void copy(const QImage& image, QPoint at, const QRect& clip);
  // Copies an opaque image given as the colour of most of its pixels and, per row, the runs of
  // pixels that differ from it (see PaintedLayer): the fill is written, the runs copied.
  void copy(const QImage& image, QRgb fill, const std::vector<int>& runStarts,
            const std::vector<std::pair<int, int>>& runs, QPoint at, const QRect& clip);
  // With ink, only each row's coloured pixels are blended; at an opacity, as a painter of that
  // opacity blends.
  void blend(const QImage& image, QPoint at, const QRect& clip, const InkRows* ink = nullptr, double opacity = 1.0);

 private:
  PixelTarget(QImage& image, const QTransform& toDevice, QRegion systemClip, double scale);

  quint32* row(int y) const { return reinterpret_cast<quint32*>(bits_ + y * bytesPerLine_); }

  uchar* bits_;
  qsizetype bytesPerLine_;
  QRect bounds_;
  QTransform toDevice_;
  QRegion systemClip_;
  double scale_;
  mutable int lastClipRect_ = 0;  // the system clip's rectangle that held the last part asked about
};

// Blends n premultiplied source pixels over n destination pixels, as the raster engine does for
// source-over: each source channel taken at the opacity (in 256ths: 256 is opaque), then each
// destination channel d becomes s + d × (255 − alpha(s)) / 255, rounded.
void blendPixelsOver(quint32* destination, const quint32* source, int n, int opacity = 256);
// The same for processors without AVX2 (four pixels at a time, or one): the tests hold it to the
// raster engine's pixels too, on any processor.
void blendPixelsOverWithoutAvx2(quint32* destination, const quint32* source, int n, int opacity = 256);
// A painter's opacity as the raster engine blends with it, in 256ths.
int opacityOnPixels(double opacity);
