// The subject cut-out steps with an injected masker that returns exact masks: the coverage
// gate and its line, edges and feather, sizes, the crop, and the generations of extract().
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "SubjectLiftNotes.hpp"
#include "platform/RunLoop.hpp"
#include "platform/image/ImageDecode.hpp"
#include "platform/image/ImageScale.hpp"
#include "remote/FlatBackdropMasker.hpp"
#include "remote/SubjectLift.hpp"

namespace {

// A mask of the analysed picture's size, 255 inside the given rectangle [x0, x1) × [y0, y1).
ForegroundMask rectMask(int w, int h, int x0, int y0, int x1, int y1) {
  // One byte per pixel, row by row, so (x, y) sits at y × w + x. An empty rectangle such as (0, 0,
  // 0, 0) leaves every byte zero. The rectangle isn't clipped, so it must lie within w × h.
  ForegroundMask m{w, h, std::vector<uint8_t>(size_t(w) * size_t(h), 0)};
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) m.bytes[size_t(y) * size_t(w) + size_t(x)] = 255;
  return m;
}

// Records every call's picture size and answers with make().
struct FakeMasker : ForegroundMasker {
  // Left empty, it stands for a picture in which no instance is found.
  std::function<std::optional<ForegroundMask>(const Image&)> make;
  std::mutex mutex;
  std::vector<ImageSize> calls;
  std::optional<ForegroundMask> instances(const Image& image) override {
    {
      // The size is recorded before make runs, so a call that is still held inside make already
      // counts. The lock ends with this block: a make that blocks doesn't keep the mutex.
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back({image.width, image.height});
    }
    return make ? make(image) : std::nullopt;
  }
};

struct SubjectLiftFixture : ::testing::Test {
  SubjectLiftNotes notes;
  FakeMasker masker;

  // The masker set here is shared by the whole process. A fake left installed would serve the next
  // tests, with a make that refers to locals of a test already over.
  void TearDown() override { SubjectLift::setMasker(std::make_shared<FlatBackdropMasker>()); }
  // Runs compute on a flat w × h cover with the mask rectangle given.
  std::optional<SubjectLift::PNG> cutOut(int w, int h, int x0, int y0, int x1, int y1) {
    // Captured by value because make stays in masker after cutOut returns. The rectangle is in the
    // analysed picture's pixels, which are the cover's own only while the cover isn't scaled down
    // for analysis (longest side up to 1200).
    masker.make = [=](const Image& image) { return rectMask(image.width, image.height, x0, y0, x1, y1); };
    return SubjectLift::compute(Image(w, h, 0xC8643CFF), masker);
  }
};

Image decoded(const SubjectLift::PNG& png) {
  // EXPECT doesn't leave the function, so a failed decode goes on with an empty Image, and a size
  // check in the caller stops the test.
  auto image = ImageDecode::decode(png);
  EXPECT_TRUE(image);
  return image ? *image : Image();
}

}  // namespace

// Samples lie 4 pixels apart here, so the 80-pixel square sets 20 × 20 of 10000 points: 0.04. The
// gate has a limit at both ends, as a mask of nearly the whole cover is rejected too.
TEST_F(SubjectLiftFixture, CoverageGateAndItsLine) {
  // A 400-pixel cover samples 100 × 100 points.
  struct Case {
    int x0, y0, x1, y1;
    bool kept;
    const char* line;
  };
  const Case cases[] = {
      {160, 160, 240, 240, false, "subjectlift: coverage 0.04 \u2192 rejected"},  // 20 × 20 samples
      {100, 0, 300, 400, true, "subjectlift: coverage 0.50 \u2192 kept"},         // 50 × 100 samples
      {0, 0, 400, 380, false, "subjectlift: coverage 0.95 \u2192 rejected"},      // 100 × 95 samples
  };
  for (const Case& c : cases) {
    // Lines gather over the cases. Cleared first, the comparison of the whole list also proves
    // that each compute writes exactly one line.
    notes.clear();
    EXPECT_EQ(cutOut(400, 400, c.x0, c.y0, c.x1, c.y1).has_value(), c.kept) << c.line;
    EXPECT_EQ(notes.lines(), std::vector<std::string>{c.line});
  }
  // No instances: nothing computed, no line.
  notes.clear();
  masker.make = nullptr;
  EXPECT_FALSE(SubjectLift::compute(Image(400, 400, 0xFFFFFFFF), masker));
  EXPECT_TRUE(notes.lines().empty());
}

TEST_F(SubjectLiftFixture, TopEdgeFadesOverTheBandAndNoEdgeIsNotFeathered) {
  // The rectangle touches only the top border of the cover, and the crop to it gives 200 × 200.
  const auto top = cutOut(400, 400, 100, 0, 300, 200);
  ASSERT_TRUE(top);
  const Image faded = decoded(*top);
  ASSERT_EQ(faded.width, 200);
  ASSERT_EQ(faded.height, 200);
  const int band = 24;  // 200 × 0.055 = 11, clamped to 24
  for (int i = 0; i < 30; ++i) {
    // Integer ramp over the band: row 0 is 0, row 12 is 127, row 23 is 244, and from row 24 on the
    // alpha is full.
    const int expected = i < band ? 255 * i / band : 255;
    EXPECT_EQ(faded.pixel(100, i)[3], expected) << "row " << i;
    EXPECT_EQ(faded.pixel(0, i)[3], expected) << "row " << i;  // left not touched: no left band
  }
  // 100 pixels clear of every border, so no edge is reported and no alpha may change.
  const auto inside = cutOut(400, 400, 100, 100, 300, 300);
  ASSERT_TRUE(inside);
  const Image whole = decoded(*inside);
  // Starts at the first alpha byte and steps a whole RGBA pixel. ASSERT ends the test at the first
  // wrong one instead of reporting thousands.
  for (size_t i = 3; i < whole.rgba.size(); i += 4) ASSERT_EQ(whole.rgba[i], 255);
  // The colour survives the premultiplied round trip.
  EXPECT_EQ(whole.pixel(50, 50)[0], 0xC8);
  EXPECT_EQ(whole.pixel(50, 50)[1], 0x64);
}

// Pins how far from the border a mask still counts as touching, on 100 × 100 pixels. At the top,
// row 2 counts and row 3 doesn't. On the right, x1 is exclusive: 99 sets column 98, which counts,
// while 98 ends at column 97, which doesn't. The bottom has no flag, even for the full mask.
TEST_F(SubjectLiftFixture, EdgesAreSampledNearTheBorder) {
  struct Case {
    int x0, y0, x1, y1;
    SubjectLift::Edges edges;
  };
  const Case cases[] = {
      {10, 2, 50, 50, {true, false, false}},   {10, 3, 50, 50, {false, false, false}},
      {2, 10, 50, 50, {false, true, false}},   {10, 10, 99, 50, {false, false, true}},
      {10, 10, 98, 50, {false, false, false}}, {0, 0, 100, 100, {true, true, true}},
  };
  for (const Case& c : cases) {
    const auto e = SubjectLift::maskEdges(rectMask(100, 100, c.x0, c.y0, c.x1, c.y1));
    EXPECT_EQ(e.top, c.edges.top) << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1;
    EXPECT_EQ(e.left, c.edges.left) << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1;
    EXPECT_EQ(e.right, c.edges.right) << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1;
  }
  // An all-zero mask touches nothing, and a mask without any pixels has coverage 0 rather than a
  // division by its size.
  EXPECT_FALSE(SubjectLift::maskEdges(rectMask(10, 10, 0, 0, 0, 0)).any());
  EXPECT_EQ(SubjectLift::maskCoverage(ForegroundMask{}), 0.0);
}

TEST_F(SubjectLiftFixture, SmallCutOutsLimitTheBandToTheirSides) {
  for (auto [w, h] : {std::pair{9, 9}, {16, 30}, {30, 16}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const Image opaque(w, h, 0xFFFFFFFF);
    const auto soft = SubjectLift::feather(opaque, true, true, true);
    ASSERT_TRUE(soft);
    ASSERT_EQ(soft->width, w);
    ASSERT_EQ(soft->height, h);
    // The band is 24 pixels but never longer than the side it runs along, so on a 9 × 9 picture
    // both bands are 9.
    const int rowBand = std::min(24, h), columnBand = std::min(24, w);
    for (int x = 0; x < w; ++x) EXPECT_EQ(soft->pixel(x, 0)[3], 0);
    for (int y = 0; y < h; ++y) {
      EXPECT_EQ(soft->pixel(0, y)[3], 0);
      EXPECT_EQ(soft->pixel(w - 1, y)[3], 0);
    }
    // Down the middle column: the top band's own ramp times both column factors.
    const int mid = w / 2;
    // Each division truncates, so the order matters. For 9 × 9, mid is 4: 255 × 4 / 9 = 113, then
    // 113 × 4 / 9 = 50 for the two columns. The last row is still inside the top band, giving 50 ×
    // 8 / 9 = 44. For 16 × 30 the last row is past the band and keeps the column factor, 55.
    const int columnFactor = 255 * mid / columnBand * (w - 1 - mid) / columnBand;
    EXPECT_EQ(soft->pixel(mid, h - 1)[3], h - 1 < rowBand ? columnFactor * (h - 1) / rowBand : columnFactor);
  }
  // A side of 8 is refused where 9 was accepted above, and either side is enough: the second
  // picture is refused for its height though only its top was to fade.
  EXPECT_FALSE(SubjectLift::feather(Image(8, 20, 0xFFFFFFFF), true, true, true));
  EXPECT_FALSE(SubjectLift::feather(Image(20, 8, 0xFFFFFFFF), true, false, false));
  // An 8-pixel-wide cut-out touching the top comes out unfeathered. (Coverage 0.02 would
  // reject it, so the cover is narrow: 40 × 400 samples 10 × 100 points, 2 columns set.)
  const auto narrow = cutOut(40, 400, 16, 0, 24, 400);
  ASSERT_TRUE(narrow);
  const Image kept = decoded(*narrow);
  ASSERT_EQ(kept.width, 8);
  // The mask touches the top, yet row 0 is opaque as well: when feather gives nothing, compute
  // keeps the plain cut-out instead of failing.
  for (size_t i = 3; i < kept.rgba.size(); i += 4) ASSERT_EQ(kept.rgba[i], 255);
}

TEST_F(SubjectLiftFixture, SizesOfTheAnalysisAndTheCutOut) {
  // Without a mask compute goes no further, so only the sizes handed to the masker matter. 3000 ×
  // 2000 is scaled by 0.4 to a longest side of 1200.
  masker.make = nullptr;
  SubjectLift::compute(Image(800, 800, 0xFFFFFFFF), masker);
  SubjectLift::compute(Image(3000, 2000, 0xFFFFFFFF), masker);
  ASSERT_EQ(masker.calls.size(), 2u);
  EXPECT_EQ(masker.calls[0], (ImageSize{800, 800}));
  EXPECT_EQ(masker.calls[1], (ImageSize{1200, 800}));

  // A 1100 × 600 subject box comes out 1000 × 545 (600 × 1000 ÷ 1100 = 545.45, truncated).
  const auto big = cutOut(1200, 1200, 50, 300, 1150, 900);
  ASSERT_TRUE(big);
  EXPECT_EQ(ImageDecode::pixelSize(*big), (ImageSize{1000, 545}));

  const struct {
    int w, h, maxDim;
    ImageSize expected;
  } cases[] = {{3000, 2000, 1200, {1200, 800}}, {2000, 3, 1000, {1000, 1}}, {1100, 600, 1000, {1000, 545}}};
  for (const auto& c : cases) {
    const auto out = SubjectLift::downscale(Image(c.w, c.h), c.maxDim);
    ASSERT_TRUE(out);
    EXPECT_EQ((ImageSize{out->width, out->height}), c.expected);
  }
  // Nothing is returned when the picture already fits, including when its longest side equals the
  // limit.
  EXPECT_FALSE(SubjectLift::downscale(Image(800, 600), 800));
  EXPECT_FALSE(SubjectLift::downscale(Image(800, 600), 1200));
}

TEST_F(SubjectLiftFixture, CutOutIsCroppedToTheMaskAndTransparentOutsideIt) {
  // A disc mask of radius 60 centred at (200, 150) in a striped cover.
  Image cover(400, 400, 0xFFFFFFFF);
  // Red holds the column number, so a pixel of the cut-out tells which cover column it came from.
  for (int y = 0; y < 400; ++y)
    for (int x = 0; x < 400; ++x) cover.pixel(x, y)[0] = static_cast<uint8_t>(x % 256);
  // The disc covers about 0.07 of the cover (π × 3600 / 160000), which the gate keeps, and stays
  // clear of the borders, so no feather alters the alphas checked below.
  masker.make = [](const Image& image) {
    ForegroundMask m{image.width, image.height, std::vector<uint8_t>(size_t(image.width) * size_t(image.height), 0)};
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x)
        if ((x - 200) * (x - 200) + (y - 150) * (y - 150) <= 60 * 60) m.bytes[size_t(y * image.width + x)] = 255;
    return m;
  };
  const auto png = SubjectLift::compute(cover, masker);
  ASSERT_TRUE(png);
  const Image cut = decoded(*png);
  // Columns 140 to 260 and rows 90 to 210, both ends included, make 121. The corner (0, 0) is the
  // cover's (140, 90), outside the disc: 60² + 60² = 7200 > 3600.
  ASSERT_EQ(cut.width, 121);
  ASSERT_EQ(cut.height, 121);
  EXPECT_EQ(cut.pixel(0, 0)[3], 0);
  EXPECT_EQ(cut.pixel(120, 120)[3], 0);
  EXPECT_EQ(cut.pixel(60, 60)[3], 255);
  EXPECT_EQ(cut.pixel(60, 60)[0], 200);  // the cover's own pixel at (200, 150)
  EXPECT_EQ(cut.pixel(0, 60)[0], 140);   // the disc's left point, x = 140
}

// The first request is held inside the masker while two more arrive. The one in progress still
// delivers, the middle one is overtaken and completes with nothing, and the last is computed.
TEST_F(SubjectLiftFixture, OnlyTheNewestWaitingRequestIsComputed) {
  RunLoop loop;
  MainLoop::setMain(&loop);
  auto fake = std::make_shared<FakeMasker>();
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> call{0};
  fake->make = [&](const Image& image) -> std::optional<ForegroundMask> {
    // Only the first call blocks; the later one runs straight through.
    if (++call == 1) {
      entered.set_value();
      released.wait();
    }
    return rectMask(image.width, image.height, 20, 20, 60, 60);
  };
  SubjectLift::setMasker(fake);

  struct Outcome {
    int calls = 0;
    bool onLoop = false;
    // Stays empty when the completion was given no picture.
    std::optional<ImageSize> size;
  };
  Outcome a, b, c;
  const auto completion = [&loop](Outcome& o) {
    return [&loop, &o](std::optional<SubjectLift::PNG> png) {
      ++o.calls;
      o.onLoop = loop.isLoopThread();
      if (png) o.size = ImageDecode::pixelSize(*png);
    };
  };
  SubjectLift::extract(std::make_shared<const Image>(100, 100, 0xFF0000FF), completion(a));
  // The first request must be inside the masker before the others are made; still waiting, it
  // could be overtaken itself.
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  SubjectLift::extract(std::make_shared<const Image>(100, 100, 0x00FF00FF), completion(b));
  SubjectLift::extract(std::make_shared<const Image>(100, 100, 0x0000FFFF), completion(c));
  release.set_value();
  // Completions are delivered on this loop, so it has to run here for any of them to arrive.
  EXPECT_TRUE(loop.runUntil([&] { return a.calls && b.calls && c.calls; }, 10));
  SubjectLift::waitUntilIdleForTesting();  // the queue is done with the loop before it goes
  loop.drain();
  MainLoop::setMain(nullptr);

  // Read without the fake's mutex, as the queue is idle by now. Two calls mean that b never
  // reached the masker.
  EXPECT_EQ(fake->calls.size(), 2u);
  for (const Outcome* o : {&a, &b, &c}) {
    EXPECT_EQ(o->calls, 1);
    EXPECT_TRUE(o->onLoop);
  }
  EXPECT_EQ(a.size, (ImageSize{40, 40}));
  EXPECT_FALSE(b.size);
  EXPECT_EQ(c.size, (ImageSize{40, 40}));
}
