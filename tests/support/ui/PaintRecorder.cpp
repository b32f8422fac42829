#include "support/ui/PaintRecorder.hpp"

#include <QCoreApplication>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QTextItem>
#include <QWidget>

class RecorderEngine final : public QPaintEngine {
 public:
  explicit RecorderEngine(PaintRecorder& device) : QPaintEngine(AllFeatures), device_(device) {}

  bool begin(QPaintDevice*) override {
    reset();
    return true;
  }
  bool end() override { return true; }
  Type type() const override { return QPaintEngine::User; }

  void updateState(const QPaintEngineState& state) override {
    auto flags = state.state();
    if (flags & DirtyPen) pen_ = state.pen();
    if (flags & DirtyBrush) brush_ = state.brush();
    if (flags & DirtyTransform) transform_ = state.transform();
    if (flags & DirtyOpacity) opacity_ = state.opacity();
    if (flags & DirtyHints) hints_ = state.renderHints();
    if (flags & DirtyClipEnabled) clipOn_ = state.isClipEnabled();
    if (flags & DirtyClipPath) addClip(state.clipPath().boundingRect(), state.clipOperation());
    if (flags & DirtyClipRegion) addClip(QRectF(state.clipRegion().boundingRect()), state.clipOperation());
  }

  void drawPath(const QPainterPath& path) override { shape(path, {}, true); }
  void drawPolygon(const QPointF* points, int count, PolygonDrawMode mode) override {
    QPolygonF polygon;
    for (int i = 0; i < count; ++i) polygon << points[i];
    QPainterPath path;
    path.addPolygon(polygon);
    shape(path, polygon, mode != PolylineMode);
  }
  void drawPolygon(const QPoint* points, int count, PolygonDrawMode mode) override {
    std::vector<QPointF> f(points, points + count);
    drawPolygon(f.data(), count, mode);
  }
  void drawRects(const QRectF* rects, int count) override {
    for (int i = 0; i < count; ++i) {
      QPainterPath path;
      path.addRect(rects[i]);
      shape(path, QPolygonF(rects[i]), true);
    }
  }
  void drawRects(const QRect* rects, int count) override {
    for (int i = 0; i < count; ++i) {
      QRectF r(rects[i]);
      drawRects(&r, 1);
    }
  }
  void drawLines(const QLineF* lines, int count) override {
    for (int i = 0; i < count; ++i) {
      QPainterPath path;
      path.moveTo(lines[i].p1());
      path.lineTo(lines[i].p2());
      shape(path, QPolygonF({lines[i].p1(), lines[i].p2()}), false);
    }
  }
  void drawLines(const QLine* lines, int count) override {
    for (int i = 0; i < count; ++i) {
      QLineF l(lines[i]);
      drawLines(&l, 1);
    }
  }
  void drawEllipse(const QRectF& r) override {
    QPainterPath path;
    path.addEllipse(r);
    shape(path, {}, true);
  }
  void drawPixmap(const QRectF& r, const QPixmap&, const QRectF&) override { image(r); }
  void drawImage(const QRectF& r, const QImage&, const QRectF&, Qt::ImageConversionFlags) override { image(r); }
  void drawTiledPixmap(const QRectF& r, const QPixmap&, const QPointF&) override { image(r); }

  void drawTextItem(const QPointF& p, const QTextItem& item) override {
    PaintRecord rec;
    rec.kind = PaintRecord::Kind::text;
    rec.text = item.text();
    rec.rect = transform_.mapRect(QRectF(p.x(), p.y() - item.ascent(), item.width(), item.ascent() + item.descent()));
    rec.colour = withOpacity(pen_.color());
    rec.points_ = kitPoints(item.font());
    rec.weight = kitWeight(item.font());
    rec.monospaced = kitIsMonospaced(item.font());
    if (clipOn_) rec.clip = clip_;
    push(rec);
  }

 private:
  // Records with the widget being painted: a widget's painter is redirected to this device and
  // still names the widget as its device.
  void push(PaintRecord& rec) {
    if (QPainter* p = painter(); p && p->device() && p->device()->devType() == QInternal::Widget) {
      rec.widget = static_cast<const QWidget*>(p->device());
    }
    device_.records_.push_back(rec);
  }

  void reset() {
    pen_ = QPen();
    brush_ = QBrush();
    transform_ = QTransform();
    opacity_ = 1;
    hints_ = {};
    clip_ = QRectF();
    clipOn_ = false;
  }

  QColor withOpacity(QColor c) const {
    if (opacity_ < 1) c.setAlphaF(c.alphaF() * float(opacity_));
    return c;
  }

  void paintOf(PaintRecord& rec, const QBrush& brush) const {
    if (const QGradient* g = brush.gradient()) {
      rec.stops = g->stops();
    } else {
      rec.colour = withOpacity(brush.color());
    }
  }

  void shape(const QPainterPath& path, const QPolygonF& polygon, bool fillable) {
    QRectF bounds = transform_.map(path).boundingRect();
    QPolygonF mapped = transform_.map(polygon);
    if (fillable && brush_.style() != Qt::NoBrush) {
      PaintRecord rec;
      rec.kind = PaintRecord::Kind::fill;
      rec.rect = bounds;
      rec.points = mapped;
      paintOf(rec, brush_);
      push(rec);
    }
    if (pen_.style() != Qt::NoPen) {
      PaintRecord rec;
      rec.kind = PaintRecord::Kind::stroke;
      rec.rect = bounds;
      rec.points = mapped;
      paintOf(rec, pen_.brush());
      rec.lineWidth = pen_.widthF();
      if (pen_.style() != Qt::SolidLine) rec.dashes = pen_.dashPattern();
      push(rec);
    }
  }

  void addClip(const QRectF& r, Qt::ClipOperation op) {
    PaintRecord rec;
    rec.kind = PaintRecord::Kind::clip;
    rec.rect = transform_.mapRect(r);
    push(rec);
    // The clip in force for the text runs that follow.
    if (op == Qt::NoClip) {
      clip_ = QRectF();
      clipOn_ = false;
    } else {
      clip_ = op == Qt::IntersectClip && clipOn_ && !clip_.isNull() ? clip_ & rec.rect : rec.rect;
      clipOn_ = true;
    }
  }

  void image(const QRectF& r) {
    PaintRecord rec;
    rec.kind = PaintRecord::Kind::image;
    rec.rect = transform_.mapRect(r);
    rec.smooth = hints_.testFlag(QPainter::SmoothPixmapTransform);
    push(rec);
  }

  PaintRecorder& device_;
  QPen pen_;
  QBrush brush_;
  QTransform transform_;
  double opacity_ = 1;
  QPainter::RenderHints hints_;
  QRectF clip_;
  bool clipOn_ = false;
};

PaintRecorder::PaintRecorder(QSize size, double devicePixelRatio)
    : size_(size), ratio_(devicePixelRatio), engine_(std::make_unique<RecorderEngine>(*this)) {}

PaintRecorder::~PaintRecorder() = default;

QPaintEngine* PaintRecorder::paintEngine() const { return engine_.get(); }

std::unique_ptr<PaintRecorder> PaintRecorder::record(QWidget& widget, QSize size, double devicePixelRatio) {
  if (size.isValid()) widget.resize(size);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);  // lay out before drawing
  auto recorder = std::make_unique<PaintRecorder>(widget.size(), devicePixelRatio);
  widget.render(recorder.get(), QPoint(), QRegion(), QWidget::DrawChildren);
  return recorder;
}

std::vector<const PaintRecord*> PaintRecorder::cutTexts(double slack) const {
  std::vector<const PaintRecord*> cut;
  for (const PaintRecord& r : records_) {
    if (r.kind != PaintRecord::Kind::text || r.clip.isNull() || r.text.trimmed().isEmpty()) continue;
    if (r.colour.isValid() && r.colour.alphaF() == 0) continue;
    if (!r.clip.intersects(r.rect)) continue;
    if (r.rect.left() < r.clip.left() - slack || r.rect.right() > r.clip.right() + slack) cut.push_back(&r);
  }
  return cut;
}

int PaintRecorder::metric(PaintDeviceMetric m) const {
  double dpi = kitLogicalDpi();
  switch (m) {
    case PdmWidth: return size_.width();
    case PdmHeight: return size_.height();
    case PdmWidthMM: return int(size_.width() * 25.4 / dpi);
    case PdmHeightMM: return int(size_.height() * 25.4 / dpi);
    case PdmNumColors: return 0;
    case PdmDepth: return 32;
    case PdmDpiX:
    case PdmDpiY:
    case PdmPhysicalDpiX:
    case PdmPhysicalDpiY: return int(dpi);
    case PdmDevicePixelRatio: return int(ratio_);
    case PdmDevicePixelRatioScaled: return int(ratio_ * QPaintDevice::devicePixelRatioFScale());
  }
  return 0;
}

std::vector<PaintRecord> PaintRecorder::of(PaintRecord::Kind kind) const {
  std::vector<PaintRecord> out;
  for (const auto& r : records_) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

std::vector<QString> PaintRecorder::texts() const {
  std::vector<QString> out;
  for (const auto& r : records_) {
    if (r.kind == PaintRecord::Kind::text) out.push_back(r.text);
  }
  return out;
}

const PaintRecord* PaintRecorder::findText(const QString& text) const {
  for (const auto& r : records_) {
    if (r.kind == PaintRecord::Kind::text && r.text == text) return &r;
  }
  return nullptr;
}
