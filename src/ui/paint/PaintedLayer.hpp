#pragma once
// ui/paint: pixels and frame timing: kept layers painted once and drawn again, direct writes into
// the backing store, the painted help, and the frame clock and pacer that time every animation.
//
// PaintedLayer: a picture painted once into an image on whole device pixels and drawn again
// unchanged, so a view repaints its still parts with one copy instead of shaping text and
// filling paths each frame. Drawn at its own size on the same pixel grid, it lands on the same
// pixels as the drawing it holds (up to rounding in the last bit of a blended colour).
#include <QImage>
#include <QPointF>
#include <QRectF>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ui/paint/PixelTarget.hpp"

class QPainter;

struct PaintedLayer {
  QImage image;    // device pixels, with its pixel ratio
  QPointF origin;  // where its top-left corner goes, in the painter's coordinates
  InkRows ink;     // a cropped layer's coloured pixels per row (empty: not worked out)

  // Where every pixel is opaque, an opaque copy of the image (Format_RGB32), which the raster
  // engine copies where it would blend: a pixel of full alpha drawn over anything replaces it,
  // so both give the same pixels. Per row, the run of opaque pixels [first, end).
  QImage opaque;
  std::vector<std::pair<int, int>> opaqueRuns;
  bool opaqueKept = false;  // keepOpaqueCopy() ran
  // The opaque copy as its most common colour and, per row y, the runs of pixels [first, end)
  // that differ from it: differingRuns[runStarts[y]] up to differingRuns[runStarts[y + 1]]. A
  // room's still picture is mostly its fill: copies put the fill and copy only the runs.
  QRgb fill = 0;
  std::vector<int> runStarts;
  std::vector<std::pair<int, int>> differingRuns;

  explicit operator bool() const { return !image.isNull(); }
  QRectF bounds() const;
  void draw(QPainter& painter) const;
  // Draws the layer where the painter is clipped to part (in its coordinates; the clip is left
  // so): from the opaque copy where part lies on opaque pixels and the painter draws them
  // unchanged (full opacity, source over, whole-pixel scale and offset, no smoothing). A part
  // whose top or bottom rows reach beyond the opaque pixels is drawn in up to three slabs.
  void draw(QPainter& painter, const QRect& part) const;
  // The rows of part (in the painter's coordinates) around its middle that lie on the opaque
  // copy's pixels, first to last; none when its middle row does not.
  std::optional<std::pair<int, int>> opaqueRows(const QRect& part) const;
  // Whether every pixel of a rectangle of the image's own pixels is opaque (per the runs).
  bool opaqueOver(const QRect& pixels) const;
  // Makes the opaque copy (nothing when no row has opaque pixels), with its fill and runs.
  void keepOpaqueCopy();
  void keepDifferingRuns();
  // The same layer with each pixel made factor × factor pixels (its ratio times factor): on a
  // painter that scales the layer's ratio by factor, it is copied where the layer would be
  // resampled, onto the same pixels in the same colours.
  PaintedLayer magnified(int factor) const;

  // Paints `paint` (in the caller's coordinates) into a transparent layer that covers area on
  // the device-pixel grid of ratio; with crop, the layer is cut down to the pixels painted.
  static PaintedLayer paint(const QRectF& area, double ratio, const std::function<void(QPainter&)>& paint,
                            bool crop = false);
};

// The image with each pixel made factor × factor pixels, its pixel ratio times factor.
QImage magnifiedImage(const QImage& image, int factor);

// How many device pixels a painter puts on each pixel of an image of ratio along either axis,
// when that is a whole number above 1 and the painter only scales and moves by whole device
// pixels; 1 otherwise (then images of ratio are drawn as they are).
int magnification(const QPainter& painter, double ratio);

// True when a painter draws on pixels (where layers pay off); false on a recording device,
// which must see the drawing itself.
bool paintsPixels(const QPainter& painter);
