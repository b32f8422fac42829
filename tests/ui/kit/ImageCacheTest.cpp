// The byte-bounded image cache and the shadows kept in it: least recently used images go first,
// and the shadows of many toasts of new sizes never hold more than the budget, in the cache's
// count or in the heap.
#include "ui/kit/ImageCache.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <set>
#include <string>
#include <vector>

#include "support/ui/UiFixture.hpp"
#include "ui/kit/KitShapes.hpp"

namespace {

QImage pixel() {
  QImage image(1, 1, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  return image;
}

struct Step {
  char key;
  int cost;  // 0: a find of key instead of an insert
};

struct LruCase {
  const char* name;
  int budget;
  std::vector<Step> steps;
  std::string kept;  // the keys kept at the end, in any order
  int cost;
};

// Bytes the heap holds now, small blocks and mapped ones (large images are mapped).
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

}  // namespace

TEST(ImageCache, KeepsWithinItsBudgetLettingTheLeastRecentlyUsedGo) {
  const std::vector<LruCase> cases = {
      {"within the budget everything stays", 10, {{'a', 3}, {'b', 3}, {'c', 3}}, "abc", 9},
      {"over the budget the oldest goes", 10, {{'a', 4}, {'b', 4}, {'c', 4}}, "bc", 8},
      {"a find makes an image recent", 10, {{'a', 4}, {'b', 4}, {'a', 0}, {'c', 4}}, "ac", 8},
      {"a key put in again counts its new cost once", 10, {{'a', 4}, {'b', 4}, {'a', 6}}, "ab", 10},
      {"several go to make room for a large one", 10, {{'a', 3}, {'b', 3}, {'c', 3}, {'d', 8}}, "d", 8},
      {"one image over the budget stays alone", 10, {{'a', 4}, {'b', 20}}, "b", 20},
      {"and goes when the next one comes", 10, {{'a', 4}, {'b', 20}, {'c', 1}}, "c", 1},
      {"a find of a key never kept changes nothing", 10, {{'a', 4}, {'z', 0}, {'b', 4}}, "ab", 8},
  };
  const QImage image = pixel();
  for (const auto& c : cases) {
    ImageCache cache(c.budget);
    for (const Step& step : c.steps) {
      const QString key(QChar::fromLatin1(step.key));
      if (step.cost == 0) {
        (void)cache.find(key);
      } else {
        cache.insert(key, image, step.cost);
      }
    }
    std::string kept;
    for (char key = 'a'; key <= 'z'; ++key) {
      if (cache.contains(QString(QChar::fromLatin1(key)))) kept += key;
    }
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_EQ(cache.cost(), c.cost) << c.name;
    EXPECT_EQ(cache.count(), int(c.kept.size())) << c.name;
  }
}

// Toasts of ever new sizes (one and several lines, up to the widest), each drawn after the
// floating glass's shadow as a window repaints: the cache stays within its budget, the heap holds
// no more than the budget's images (nothing else keeps an image the cache let go), and the glass's
// shadow, drawn all along, is never made again.
TEST(ShadowCache, ManyToastsOfNewSizesHoldTheBudget) {
  uiApplication();
  const Shadow toast{QColor(0, 0, 0, 102), 24, QPointF(0, 12)};
  const Shadow glass{QColor::fromRgbF(0, 0, 0, 0.35f), 32, QPointF(0, 8)};
  for (const double ratio : {1.0, 2.0}) {
    SCOPED_TRACE(ratio);
    shadowCache().clear();
    const size_t heapBefore = heapInUse();
    const qint64 glassKey = shadowImage(QSizeF(420, 56), 28, glass, ratio).cacheKey();
    std::set<qint64> toasts;
    size_t heapMost = 0;
    int made = 0;
    for (int lines = 1; lines <= 4; ++lines) {
      for (double width = 120; width <= 460; width += 10) {
        EXPECT_EQ(shadowImage(QSizeF(420, 56), 28, glass, ratio).cacheKey(), glassKey);
        toasts.insert(shadowImage(QSizeF(width, 20.0 * lines + 24), 12, toast, ratio).cacheKey());
        ++made;
        EXPECT_LE(shadowCache().cost(), kShadowCacheBudget);
        heapMost = std::max(heapMost, heapInUse());
      }
    }
    EXPECT_EQ(int(toasts.size()), made) << "each size its own image";
    // The cache counts a point as one pixel; the heap holds ratio² bytes for it. A megabyte is
    // the room for the keys, the lists and the blur's passing mask.
    const double bytes = double(kShadowCacheBudget) * ratio * ratio + 1024.0 * 1024.0;
    EXPECT_LE(double(heapMost - std::min(heapMost, heapBefore)), bytes);
    // The last toast is kept as it was made.
    const qint64 last = shadowImage(QSizeF(460, 20.0 * 4 + 24), 12, toast, ratio).cacheKey();
    EXPECT_TRUE(toasts.count(last));
  }
  shadowCache().clear();
}
