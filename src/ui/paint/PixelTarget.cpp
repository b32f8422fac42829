#include "ui/paint/PixelTarget.hpp"

#include <QPaintEngine>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

bool whole(double v) { return std::abs(v - std::round(v)) < 1e-9; }

// d × a / 255 per channel, rounded as the raster engine rounds (two channels a multiply).
inline quint32 byteMul(quint32 x, quint32 a) {
  quint32 t = (x & 0xff00ff) * a;
  t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
  t &= 0xff00ff;
  x = ((x >> 8) & 0xff00ff) * a;
  x = x + ((x >> 8) & 0xff00ff) + 0x800080;
  x &= 0xff00ff00;
  return x | t;
}

// The scalar rows (and the vector rows' last pixels): each source pixel first taken at the
// constant alpha (255: as it is), then over the destination.
void blendTail(quint32* d, const quint32* s, int i, int n, quint32 constAlpha) {
  for (; i < n; ++i) {
    quint32 src = s[i];
    if (src == 0) continue;
    if (constAlpha != 255) src = byteMul(src, constAlpha);
    d[i] = src + byteMul(d[i], 255 - (src >> 24));
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Eight pixels at a time where the processor has AVX2 (chosen at run time: the program itself
// is built for the baseline), each channel in a 16-bit lane: the same products and rounding.
__attribute__((target("avx2"))) inline __m256i byteMulWide(__m256i x, __m256i a) {
  const __m256i lowChannels = _mm256_set1_epi32(0x00ff00ff);
  const __m256i half = _mm256_set1_epi16(0x80);
  __m256i low = _mm256_mullo_epi16(_mm256_and_si256(x, lowChannels), a);
  __m256i high = _mm256_mullo_epi16(_mm256_srli_epi16(x, 8), a);
  low = _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(low, _mm256_srli_epi16(low, 8)), half), 8);
  high = _mm256_andnot_si256(lowChannels, _mm256_add_epi16(_mm256_add_epi16(high, _mm256_srli_epi16(high, 8)), half));
  return _mm256_or_si256(low, high);
}

__attribute__((target("avx2"))) void blendWide(quint32* d, const quint32* s, int n, quint32 constAlpha) {
  const __m256i full = _mm256_set1_epi16(255);
  const __m256i alphas = _mm256_set1_epi32(int(0xff000000));
  const __m256i constant = _mm256_set1_epi16(short(constAlpha));
  const bool whole = constAlpha == 255;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i src = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    if (_mm256_testz_si256(src, src)) continue;  // clear: nothing to do
    if (whole) {
      if (_mm256_testc_si256(src, alphas)) {  // opaque: replaces
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), src);
        continue;
      }
    } else {
      src = byteMulWide(src, constant);
    }
    const __m256i dst = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    __m256i alpha = _mm256_srli_epi32(src, 24);
    alpha = _mm256_or_si256(alpha, _mm256_slli_epi32(alpha, 16));
    const __m256i kept = byteMulWide(dst, _mm256_sub_epi16(full, alpha));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_add_epi8(src, kept));
  }
  blendTail(d, s, i, n, constAlpha);
}
#endif

// Four pixels as sixteen bytes, as eight 16-bit lanes and as four 32-bit lanes: written once
// with the compiler's vector extensions, so it compiles to SSE2 on x86-64 and NEON on aarch64.
// Integer lanes: every target computes the same pixels as the scalar rows.
typedef quint16 Lanes16 __attribute__((vector_size(16)));
typedef quint32 Pixels4 __attribute__((vector_size(16)));
typedef quint8 Bytes16 __attribute__((vector_size(16)));

inline Pixels4 loadPixels(const quint32* p) {
  Pixels4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storePixels(quint32* p, Pixels4 v) { std::memcpy(p, &v, sizeof v); }
inline bool allLanes(Pixels4 mask) { return (mask[0] & mask[1] & mask[2] & mask[3]) != 0; }

// The same as byteMulWide, four pixels at a time: a holds each pixel's factor in both of its
// 16-bit halves.
inline Pixels4 byteMulNarrow(Pixels4 x, Lanes16 a) {
  const Pixels4 lowChannels = Pixels4{0x00ff00ff, 0x00ff00ff, 0x00ff00ff, 0x00ff00ff};
  const Lanes16 half = Lanes16{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  Lanes16 low = Lanes16(x & lowChannels) * a;
  Lanes16 high = (Lanes16(x) >> 8) * a;
  low = ((low + (low >> 8)) + half) >> 8;
  high = (high + (high >> 8)) + half;
  return Pixels4(low) | (Pixels4(high) & ~lowChannels);
}

void blendNarrow(quint32* d, const quint32* s, int n, quint32 constAlpha) {
  int i = 0;
  // Four pixels at a time, each channel in a 16-bit lane: the same products and rounding.
  if (constAlpha == 255) {
    const Lanes16 full = Lanes16{255, 255, 255, 255, 255, 255, 255, 255};
    const Pixels4 alphas = Pixels4{0xff000000, 0xff000000, 0xff000000, 0xff000000};
    for (; i + 4 <= n; i += 4) {
      const Pixels4 src = loadPixels(s + i);
      if (allLanes(Pixels4(src == 0))) continue;  // clear: nothing to do
      if (allLanes(Pixels4((src & alphas) == alphas))) {
        storePixels(d + i, src);  // opaque: replaces
        continue;
      }
      const Pixels4 dst = loadPixels(d + i);
      Pixels4 alpha = src >> 24;
      alpha |= alpha << 16;
      const Pixels4 kept = byteMulNarrow(dst, full - Lanes16(alpha));
      // Bytewise sum: no channel carries into the next (s + d × (255 − alpha) / 255 <= 255).
      storePixels(d + i, Pixels4(Bytes16(src) + Bytes16(kept)));
    }
  }
  blendTail(d, s, i, n, constAlpha);
}

using BlendRow = void (*)(quint32*, const quint32*, int, quint32);

void fillPixels(quint32* d, quint32 value, int n) {
  int i = 0;
  const Pixels4 v = Pixels4{value, value, value, value};
  for (; i + 4 <= n; i += 4) storePixels(d + i, v);
  for (; i < n; ++i) d[i] = value;
}

void copyPixels(quint32* d, const quint32* s, int n) {
  if (n > 16) {
    std::memcpy(d, s, std::size_t(n) * 4);
    return;
  }
  for (int i = 0; i < n; ++i) d[i] = s[i];  // a line's few pixels: no call
}

BlendRow chooseBlend() {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return blendWide;
#endif
  return blendNarrow;
}

}  // namespace

namespace {

// The raster engine's constant alpha: a painter opacity in 256ths, on the 0 … 255 scale.
void blendAtOpacity(BlendRow blend, quint32* d, const quint32* s, int n, int opacity) {
  if (opacity <= 0) return;
  blend(d, s, n, opacity >= 256 ? 255u : quint32(opacity * 255) >> 8);
}

}  // namespace

void blendPixelsOver(quint32* d, const quint32* s, int n, int opacity) {
  static const BlendRow blend = chooseBlend();
  blendAtOpacity(blend, d, s, n, opacity);
}

void blendPixelsOverWithoutAvx2(quint32* d, const quint32* s, int n, int opacity) {
  blendAtOpacity(blendNarrow, d, s, n, opacity);
}

PixelTarget::PixelTarget(QImage& image, const QTransform& toDevice, QRegion systemClip, double scale)
    : bits_(image.bits()),  // an image being painted on is never shared (a copy of it is deep)
      bytesPerLine_(image.bytesPerLine()),
      bounds_(image.rect()),
      toDevice_(toDevice),
      systemClip_(std::move(systemClip)),
      scale_(scale) {}

namespace {

// Row y of an image read as pixels, found from its first row and row length once per image.
struct SourceRows {
  explicit SourceRows(const QImage& image) : bits(image.constBits()), bytesPerLine(image.bytesPerLine()) {}
  const quint32* operator[](int y) const { return reinterpret_cast<const quint32*>(bits + y * bytesPerLine); }
  const uchar* bits;
  qsizetype bytesPerLine;
};

}  // namespace

std::optional<PixelTarget> PixelTarget::of(QPainter& painter) {
  QPaintEngine* engine = painter.paintEngine();
  if (!painter.isActive() || !engine || engine->type() != QPaintEngine::Raster) return std::nullopt;
  QPaintDevice* device = engine->paintDevice();
  if (!device || device->devType() != QInternal::Image) return std::nullopt;
  auto* image = static_cast<QImage*>(device);
  if (image->format() != QImage::Format_ARGB32_Premultiplied && image->format() != QImage::Format_RGB32) return std::nullopt;
  if (painter.opacity() != 1.0 || painter.compositionMode() != QPainter::CompositionMode_SourceOver) return std::nullopt;
  const QTransform m = painter.deviceTransform();
  // Whole pixels only: on a fractional scale the painter's rectangles fall between pixels.
  if (m.type() > QTransform::TxScale || m.m11() != m.m22() || m.m11() < 1 || !whole(m.m11()) || !whole(m.dx()) ||
      !whole(m.dy())) {
    return std::nullopt;
  }
  // Where the painter may draw: the system clip (Qt's repaint region) within the painter's own.
  QRegion clip = engine->systemClip().isEmpty() ? QRegion(image->rect()) : engine->systemClip() & image->rect();
  if (painter.hasClipping()) clip &= m.map(painter.clipRegion());
  return PixelTarget(*image, m, std::move(clip), m.m11());
}

QRect PixelTarget::toDevice(const QRect& rect) const {
  const QPoint topLeft = toDevice(QPointF(rect.topLeft()));
  const QPoint end = toDevice(QPointF(rect.left() + rect.width(), rect.top() + rect.height()));
  return QRect(topLeft, end - QPoint(1, 1));
}

QPoint PixelTarget::toDevice(QPointF point) const {
  // The transform only scales and moves (see of()): mapped as it maps such a point.
  const double x = toDevice_.m11() * point.x() + toDevice_.dx(), y = toDevice_.m22() * point.y() + toDevice_.dy();
  return QPoint(int(std::lround(x)), int(std::lround(y)));
}

bool PixelTarget::writable(const QRect& device) const {
  if (device.isEmpty()) return true;
  // The parts of a paint come in the order of its region's rectangles: the search starts where
  // the last one was found.
  const QRect* rects = systemClip_.begin();
  const int n = systemClip_.rectCount();
  for (int k = 0; k < n; ++k) {
    const int i = (lastClipRect_ + k) % n;
    if (rects[i].contains(device)) {
      lastClipRect_ = i;
      return true;
    }
  }
  return (QRegion(device) - systemClip_).isEmpty();
}

bool PixelTarget::native(const QImage& image) const {
  return (image.format() == QImage::Format_ARGB32_Premultiplied || image.format() == QImage::Format_RGB32) &&
         image.devicePixelRatio() == scale_;
}

void PixelTarget::copy(const QImage& image, QPoint at, const QRect& clip) {
  const QRect r = clip & QRect(at, image.size()) & bounds_;
  if (r.isEmpty()) return;
  const qsizetype bytes = qsizetype(r.width()) * 4;
  const SourceRows source(image);
  for (int y = r.top(); y <= r.bottom(); ++y) std::memcpy(row(y) + r.left(), source[y - at.y()] + (r.left() - at.x()), size_t(bytes));
}

void PixelTarget::copy(const QImage& image, QRgb fill, const std::vector<int>& runStarts,
                       const std::vector<std::pair<int, int>>& runs, QPoint at, const QRect& clip) {
  const QRect r = clip & QRect(at, image.size()) & bounds_;
  if (r.isEmpty()) return;
  // In the image's columns.
  const int left = r.left() - at.x(), end = left + r.width();
  const SourceRows source(image);
  for (int y = r.top(); y <= r.bottom(); ++y) {
    const int row = y - at.y();
    const quint32* from = source[row];
    quint32* to = this->row(y) + at.x();
    if (y < r.bottom()) {
      // Rows lie a page or more apart: the start of the next one is fetched while this one fills.
      const char* ahead = reinterpret_cast<const char*>(this->row(y + 1) + r.left());
      for (int b = 0; b < std::min(r.width() * 4, 512); b += 64) __builtin_prefetch(ahead + b, 1);
    }
    // The row's runs from the first that ends within the rectangle; the fill between them.
    const auto* run = runs.data() + runStarts[std::size_t(row)];
    const auto* last = runs.data() + runStarts[std::size_t(row) + 1];
    run = std::partition_point(run, last, [left](const std::pair<int, int>& r) { return r.second <= left; });
    int x = left;
    for (; run != last && run->first < end; ++run) {
      const int first = std::max(run->first, left), stop = std::min(run->second, end);
      if (first > x) fillPixels(to + x, quint32(fill), first - x);
      copyPixels(to + first, from + first, stop - first);
      x = stop;
    }
    if (x < end) fillPixels(to + x, quint32(fill), end - x);
  }
}

void PixelTarget::blend(const QImage& image, QPoint at, const QRect& clip, const InkRows* ink, double opacity) {
  const QRect r = clip & QRect(at, image.size()) & bounds_;
  const int alpha = opacityOnPixels(opacity);
  if (r.isEmpty() || alpha == 0) return;
  const int left = r.left() - at.x(), end = left + r.width();
  const SourceRows source(image);
  for (int y = r.top(); y <= r.bottom(); ++y) {
    const int row = y - at.y();
    int first = left, stop = end;
    if (ink) {
      first = std::max(first, (*ink)[std::size_t(row)].first);
      stop = std::min(stop, (*ink)[std::size_t(row)].second);
      if (first >= stop) continue;
    }
    blendPixelsOver(this->row(y) + at.x() + first, source[row] + first, stop - first, alpha);
  }
}

int opacityOnPixels(double opacity) { return int(std::clamp(opacity, 0.0, 1.0) * 256); }

InkRows inkRows(const QImage& image) {
  InkRows ink(std::size_t(std::max(0, image.height())), {0, 0});
  if (image.format() != QImage::Format_ARGB32_Premultiplied) {
    for (auto& row : ink) row = {0, image.width()};
    return ink;
  }
  for (int y = 0; y < image.height(); ++y) {
    const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
    int first = 0, end = image.width();
    while (first < end && row[first] == 0) ++first;
    while (end > first && row[end - 1] == 0) --end;
    ink[std::size_t(y)] = {first, end};
  }
  return ink;
}

InkRows magnifiedInk(const InkRows& ink, int factor) {
  InkRows out;
  out.reserve(ink.size() * std::size_t(factor));
  for (const auto& [first, end] : ink) {
    for (int k = 0; k < factor; ++k) out.emplace_back(first * factor, end * factor);
  }
  return out;
}
