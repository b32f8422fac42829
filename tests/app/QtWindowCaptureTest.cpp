// The window capture source over a test window on Qt's loop with a manual clock, offscreen.
#include <gtest/gtest.h>

#include <QPainter>
#include <atomic>

#include "app/QtWindowCapture.hpp"
#include "platform/SerialQueue.hpp"
#include "support/ui/UiFixture.hpp"

namespace {

// Left half pure red, right half pure blue.
class PatternWindow final : public QWidget {
 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(QRect(0, 0, width() / 2, height()), QColor(255, 0, 0));
    p.fillRect(QRect(width() / 2, 0, width() - width() / 2, height()), QColor(0, 0, 255));
  }
};

class QtWindowCaptureTest : public UiFixture {};

}  // namespace

TEST_F(QtWindowCaptureTest, ListsTheWindowAndDeliversScaledBgraFramesAtMost24ASecond) {
  PatternWindow window;
  window.resize(400, 300);
  window.show();
  QtWindowCapture source(std::string("org.example.quillary"));
  EXPECT_TRUE(source.content().windows.empty());
  source.setWindow(&window);
  const auto content = source.content();
  ASSERT_EQ(content.windows.size(), 1u);
  EXPECT_EQ(content.windows[0].width, 400);
  EXPECT_EQ(content.windows[0].height, 300);
  EXPECT_EQ(content.windows[0].ownerIdentifier, std::optional<std::string>("org.example.quillary"));

  SerialQueue handler("capture-handler");
  std::atomic<int> frames{0};
  std::atomic<bool> offQueue{false}, wrongSize{false};
  std::mutex mutex;
  CaptureFrame last;
  CaptureConfig config;
  config.width = 640;
  config.height = 400;
  config.queueDepth = 1000;  // every tick delivers here
  EXPECT_TRUE(source.startCapture(content.windows[0].id + 1, config, handler, {}, {}).has_value());
  ASSERT_FALSE(source
                   .startCapture(
                       content.windows[0].id, config, handler,
                       [&](const CaptureFrame& f) {
                         if (!handler.isCurrent()) offQueue = true;
                         if (f.width != 640 || f.height != 400 || f.stride != 640 * 4) wrongSize = true;
                         std::lock_guard<std::mutex> lock(mutex);
                         last = f;
                         ++frames;
                       },
                       {})
                   .has_value());
  qtLoop.advance(1.0);
  handler.sync([] {});
  EXPECT_GT(frames.load(), 20);
  EXPECT_LE(frames.load(), 24);
  EXPECT_FALSE(offQueue.load());
  EXPECT_FALSE(wrongSize.load());

  {
    // BGRA in memory: red is (0, 0, 255, 255), blue is (255, 0, 0, 255).
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(last.pixels);
    const uint8_t* row = last.pixels->data() + size_t(200) * size_t(last.stride);
    const uint8_t* left = row + 100 * 4;
    const uint8_t* right = row + 540 * 4;
    EXPECT_EQ(std::vector<int>(left, left + 4), (std::vector<int>{0, 0, 255, 255}));
    EXPECT_EQ(std::vector<int>(right, right + 4), (std::vector<int>{255, 0, 0, 255}));
  }

  source.stopCapture();
  const int stopped = frames.load();
  qtLoop.advance(1.0);
  handler.sync([] {});
  EXPECT_EQ(frames.load(), stopped);
}
