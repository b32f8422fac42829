/*
 * Grabs a widget on a main-loop timer and passes each picture to the caller's queue as a tightly
 * packed pixel buffer. A watcher on the widget's events keeps a small record of its id and size,
 * which other threads read under the mutex in place of the widget itself. startCapture() checks
 * the asked id against that record and sets up a run; tick() then works from a copy of the run, so
 * neither the grab nor a callback happens with the mutex held.
 */
#include "app/QtWindowCapture.hpp"

#include <QEvent>
#include <QImage>
#include <QPixmap>
#include <cstring>

namespace {

constexpr char kNoWindow[] = "The window to capture is not available.";

}  // namespace

// Keeps the listed facts in step with the window (size, visibility, its end).
class QtWindowCapture::Watcher final : public QObject {
 public:
  explicit Watcher(QtWindowCapture& owner) : owner_(owner) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    switch (event->type()) {
      case QEvent::Resize:
      case QEvent::Show:
      case QEvent::Hide:
      case QEvent::WinIdChange: owner_.updateFacts(); break;
      default: break;
    }
    return QObject::eventFilter(watched, event);
  }

 private:
  QtWindowCapture& owner_;
};

QtWindowCapture::QtWindowCapture(std::optional<std::string> ownerIdentifier)
    : owner_(std::move(ownerIdentifier)), watcher_(std::make_unique<Watcher>(*this)) {}

QtWindowCapture::~QtWindowCapture() {
  stopCapture();
  if (window_) window_->removeEventFilter(watcher_.get());
}

void QtWindowCapture::setWindow(QWidget* window) {
  if (window_) window_->removeEventFilter(watcher_.get());
  window_ = window;
  if (window) {
    window->installEventFilter(watcher_.get());
    // The widget is already being destroyed here, so the record is dropped rather than read again.
    // With the watcher as context, the connection ends when the source goes.
    QObject::connect(window, &QObject::destroyed, watcher_.get(), [this] {
      std::lock_guard<std::mutex> lock(mutex_);
      facts_.reset();
    });
  }
  updateFacts();
}

void QtWindowCapture::updateFacts() {
  std::optional<CaptureWindow> facts;
  if (window_) {
    CaptureWindow w;
    w.id = uint64_t(window_->winId());
    w.ownerIdentifier = owner_;
    // Logical points: the widget's own size, whatever the screen's pixel ratio.
    w.width = window_->width();
    w.height = window_->height();
    facts = w;
  }
  // Locked only now because winId() can create the native window, which sends WinIdChange and
  // re-enters this method through the watcher; holding the non-recursive mutex there would
  // deadlock.
  std::lock_guard<std::mutex> lock(mutex_);
  facts_ = facts;
}

CaptureContent QtWindowCapture::content() {
  std::lock_guard<std::mutex> lock(mutex_);
  CaptureContent c;
  if (facts_) c.windows.push_back(*facts_);
  return c;
}

// Returns nothing on success and the error's text otherwise. Both checks come before the old timer
// is cancelled, so a refused start leaves a running capture as it was. A replaced run gets no
// onStop.
std::optional<std::string> QtWindowCapture::startCapture(uint64_t windowId, const CaptureConfig& config,
                                                         Executor& handlerQueue, OnFrame onFrame, OnStop onStop) {
  if (config.width <= 0 || config.height <= 0) return std::string("The capture size is not valid.");
  std::lock_guard<std::mutex> lock(mutex_);
  if (!facts_ || facts_->id != windowId) return std::string(kNoWindow);
  if (run_) MainLoop::main().cancel(run_->timer);
  Run run;
  run.generation = ++generation_;
  run.config = config;
  run.queue = &handlerQueue;
  run.onFrame = std::move(onFrame);
  run.onStop = std::move(onStop);
  // The longer interval wins: a request for 1/60 s becomes 1/24 s, while 1/10 s stays.
  const double interval = std::max(config.minFrameIntervalSeconds, kMinFrameInterval);
  // The destructor stops the capture, which cancels this timer before the source goes.
  run.timer = MainLoop::main().schedule(interval, interval, [this] { tick(); });
  run_ = std::move(run);
  return std::nullopt;
}

// Frames already on the handler queue are still delivered after this, and onStop is not called.
void QtWindowCapture::stopCapture() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!run_) return;
  MainLoop::main().cancel(run_->timer);
  run_.reset();
}

void QtWindowCapture::tick() {
  Run run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!run_) return;
    run = *run_;
  }
  if (!window_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Another thread may have restarted the capture since the copy was made. If the copy has
      // generation 3 and the current run 4, the new run and its timer are left alone.
      if (run_ && run_->generation == run.generation) {
        MainLoop::main().cancel(run_->timer);
        run_.reset();
      }
    }
    if (run.onStop) run.queue->async([onStop = run.onStop] { onStop(kNoWindow); });
    return;
  }
  // Checked before the grab, so a skipped tick costs the GUI thread almost nothing. A queueDepth
  // of 0 counts as 1, or no frame would ever pass.
  if (inFlight_->load() >= std::max(1, run.config.queueDepth)) return;
  // The one step on the GUI thread: the grab and its conversion.
  QImage image = window_->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  if (image.isNull()) return;
  inFlight_->fetch_add(1);
  // The job holds copies and the shared counter, never this, so it can finish after the source is
  // gone.
  run.queue->async([image = std::move(image), config = run.config, onFrame = run.onFrame, inFlight = inFlight_] {
    QImage frame = image;
    // grab() gives device pixels: an 800-point-wide window at ratio 2 arrives 1600 wide, and is
    // scaled here when the configured size differs.
    if (frame.width() != config.width || frame.height() != config.height) {
      frame = frame.scaled(config.width, config.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                  .convertToFormat(QImage::Format_ARGB32);
    }
    CaptureFrame out;
    out.kind = CaptureFrame::Kind::screen;
    out.width = frame.width();
    out.height = frame.height();
    out.stride = out.width * 4;
    // For 1280 by 720 the stride is 5120 and the buffer 3,686,400 bytes.
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(out.stride) * size_t(out.height));
    for (int y = 0; y < out.height; ++y) {
      std::memcpy(pixels->data() + size_t(y) * size_t(out.stride), frame.constScanLine(y), size_t(out.stride));
    }
    out.pixels = std::move(pixels);
    // Counted down before onFrame, so the frame being delivered no longer takes a place in the
    // queue depth.
    inFlight->fetch_sub(1);
    if (onFrame) onFrame(out);
  });
}
