#pragma once
// The halos around a sounding speaker's marker: the glow (a circle of diameter level × 80 + 120
// filled with a radial gradient: live at level × 0.3 in the centre, level × 0.1 at 0.38, clear
// from 0.7 of its radius) and the peak ring (a 1-point circle of the same diameter stroked
// inside). Shapes of that size cost more to fill or stroke than the rest of the stage together,
// so each is drawn once into an image per hundredth of level, colour and pixel ratio and kept
// (a few hundred small images at most).
//
// Both hold colour only in a disc (the glow) or a thin annulus (the ring). The pictures are cut
// into horizontal bands, one span per band over the disc and two over the annulus' left and
// right arcs (one over its caps), so the clear parts cost no blending; the region a halo may
// colour on the stage follows the same shapes, so a repaint of a changed halo covers little
// more than its coloured pixels. GUI thread.
#include <QColor>
#include <QImage>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRegion>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "ui/paint/PixelTarget.hpp"

class QPainter;

enum class Halo { glow, ring };

// A disc (inner <= 0) or an annulus between inner and outer radius, in pixels of some grid
// (a pixel x covers [x, x + 1)).
struct HaloDisc {
  double cx = 0, cy = 0;
  double outer = 0;
  double inner = 0;
};

// Appends the spans of pixels in rows [top, bottom) that may meet the shape: one over the disc,
// or two beside the annulus' hole (where a whole pixel lies inside the inner circle in every
// row) when that hole is at least minHole pixels wide. Every span has the band's rows.
void appendHaloSpans(const HaloDisc& shape, int top, int bottom, int minHole, std::vector<QRect>& out);

// The picture's side in device pixels: the halo's diameter at ratio, rounded up.
int haloSide(int step, double ratio);

// The shape that holds every pixel with colour in a halo's picture (its top-left corner at 0, 0).
HaloDisc haloShape(Halo kind, int step, double ratio);

// The halo drawn whole into a transparent image of haloSide pixels square.
QImage haloImage(Halo kind, int step, const QColor& colour, double ratio);

// A halo as drawn: its whole side in device pixels and the pieces of its image that hold any
// colour, each at its offset from the top-left corner. What is drawn lands on the same pixels
// as the whole image would. Magnified (factor above 1), each piece's pixels are factor × factor
// pixels (offsets and side stay in pixels of ratio), for a painter that scales by factor.
struct HaloPicture {
  int side = 0;
  int factor = 1;
  struct Piece {
    QPoint offset;
    QImage image;  // at the picture's pixel ratio times factor
    InkRows ink;
  };
  std::vector<Piece> pieces;
};
// The picture for a level step (hundredths), kept.
const HaloPicture& haloPicture(Halo kind, int step, const QColor& colour, double ratio, int factor = 1);

// Draws a halo centred on c, on whole device pixels at its own size (copied, not resampled);
// with within, only the pieces that meet it. ratio is the painter's device's pixel ratio.
void drawHalo(QPainter& painter, const HaloPicture& halo, QPointF c, double ratio, const std::optional<QRectF>& within);
// The pieces drawHalo draws, each with where it goes in the painter's coordinates.
void forEachHaloPiece(const QPainter& painter, const HaloPicture& halo, QPointF c, double ratio,
                      const std::optional<QRectF>& within,
                      const std::function<void(const QRectF&, const HaloPicture::Piece&)>& visit);

// The points a halo centred on c (stage points) may colour when drawn by drawHalo on a painter of
// pixel ratio ratio whose transform moves by whole device pixels: horizontal bands of the stage
// (aligned to multiples of their height, so the bands of halos of other sizes line up), with one
// or two spans each.
QRegion haloArea(Halo kind, int step, QPointF c, double ratio);
