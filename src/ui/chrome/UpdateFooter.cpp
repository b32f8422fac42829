/*
 * Shows the update state as a sentence, a pill and a switch, and turns clicks into calls on an
 * UpdateSource. State reaches the widgets through refresh(), run once at construction and again
 * from the source's observer callback. In the other direction the pill posts a check or download
 * to the main loop, and the switch writes through its binding; both hold the source weakly.
 */
#include "ui/chrome/UpdateFooter.hpp"

#include <QApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMainWindow>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <cmath>

#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/WrappingText.hpp"

namespace {

constexpr int kTopInset = 14;
constexpr int kColumnSpacing = 6;
constexpr int kFooterRowSpacing = 8;
constexpr double kLineSpacing = 3;

// Shares ownership of the controller, which therefore lives at least as long as this source.
// runningName() is not overridden, so the base class answers it.
class ControllerSource final : public UpdateSource {
 public:
  explicit ControllerSource(std::shared_ptr<UpdateController> c) : c_(std::move(c)) {}
  UpdateController::State state() const override { return c_->state(); }
  bool autoCheck() const override { return c_->autoCheck(); }
  void setAutoCheck(bool on) override { c_->setAutoCheck(on); }
  void check() override { c_->check(); }
  void download() override { c_->download(); }
  uint64_t observe(std::function<void()> callback) override { return c_->observe(std::move(callback)); }
  void unobserve(uint64_t id) override { c_->unobserve(id); }

 private:
  std::shared_ptr<UpdateController> c_;
};

}  // namespace

std::shared_ptr<UpdateSource> UpdateSource::of(std::shared_ptr<UpdateController> controller) {
  return std::make_shared<ControllerSource>(std::move(controller));
}

// The pill: its title on a D.hair capsule with a D.hair border inside; no bezel.
class UpdatePill final : public QWidget {
 public:
  UpdatePill(UiContext& ctx, std::function<void()> action) : ctx_(ctx), action_(std::move(action)) {
    setAttribute(Qt::WA_TranslucentBackground);
  }
  void setTitle(const QString& title) {
    title_ = title;
    // title_ has to be set first, because sizeHint() measures it.
    setFixedSize(sizeHint());
    update();
  }
  const QString& title() const { return title_; }
  QSize sizeHint() const override {
    QFontMetricsF m(font());
    // Leaves 12 points at either side and 5 above and below: text 80.3 wide and 13 high gives 105
    // by 23.
    return QSize(int(std::ceil(m.horizontalAdvance(title_) + 24)), int(std::ceil(m.height() + 10)));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF r(rect());
    p.fillPath(capsule(r), ctx_.colour(D::hair));
    p.setPen(QPen(ctx_.colour(D::hair), 1));
    // A pen 1 wide is centred on its path, so the half-point inset keeps the whole border inside
    // the widget.
    p.drawPath(capsule(r.adjusted(0.5, 0.5, -0.5, -0.5)));
    p.setFont(font());
    p.setPen(ctx_.colour(D::ink));
    p.drawText(r, Qt::AlignCenter, title_);
  }
  void mousePressEvent(QMouseEvent* e) override { pressed_ = e->button() == Qt::LeftButton; }
  void mouseReleaseEvent(QMouseEvent* e) override {
    // Dragging off the pill before letting go cancels the click. A disabled widget gets no mouse
    // events from Qt, so setEnabled(false) in refresh() is enough to block the action.
    const bool click = pressed_ && rect().contains(e->position().toPoint());
    pressed_ = false;
    if (click && action_) action_();
  }

 private:
  // Shared by sizeHint() and paintEvent(), so the text is measured in the font it is drawn with.
  static QFont font() { return kitFont(11, FontWeight::semibold); }
  UiContext& ctx_;
  std::function<void()> action_;
  QString title_;
  bool pressed_ = false;
};

// The source must not be null: it is observed and read here without a check.
UpdateFooter::UpdateFooter(UiContext& context, std::shared_ptr<UpdateSource> source, QWidget* parent)
    : QWidget(parent), context_(context), source_(std::move(source)) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, kTopInset, 0, 0);
  column->setSpacing(kColumnSpacing);
  column->addWidget(new KitText(context_, QCoreApplication::translate("UpdateFooter", "UPDATES"),
                                kitFont(9.5, FontWeight::bold, false, 1.14), Shade{&D::ink3}),
                    0, Qt::AlignLeft);
  // The full width, so the sentence wraps at it.
  line_ = new WrappingText(context_, kitFont(11, FontWeight::medium), Shade{&D::ink2}, kLineSpacing);
  column->addWidget(line_);

  auto* row = new QHBoxLayout;
  row->setSpacing(kFooterRowSpacing);
  row->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The posted task can run after the footer has gone. A weak pointer keeps a queued click from
  // extending the source's life, and the task then does nothing.
  std::weak_ptr<UpdateSource> weak = source_;
  pill_ = new UpdatePill(context_, [weak] {
    // Started on the main loop, as a task of its own.
    MainLoop::main().post([weak] {
      auto s = weak.lock();
      if (!s) return;
      // The state is read when the task runs, not at the click, so a change in between decides
      // which call is made.
      if (s->state().kind == UpdateController::State::Kind::available) {
        s->download();
      } else {
        s->check();
      }
    });
  });
  row->addWidget(pill_);
  // Once the source has gone, the switch reads as off and writes are dropped.
  switch_ = new DockSwitch(context_, Binding<bool>{[weak] { auto s = weak.lock(); return s && s->autoCheck(); },
                                                   [weak](bool on) {
                                                     if (auto s = weak.lock()) s->setAutoCheck(on);
                                                   }},
                           Shade{&D::live}, QCoreApplication::translate("UpdateFooter", "Check at launch"), kMiniSwitchScale);
  row->addWidget(switch_);
  row->addWidget(new KitText(context_, QCoreApplication::translate("UpdateFooter", "Check at launch"), kitFont(11, FontWeight::medium), Shade{&D::ink2}));
  column->addLayout(row);

  // Registered last, because the callback uses line_, pill_ and switch_. The direct refresh()
  // draws the first state without relying on a notification.
  observation_ = source_->observe([this] { refresh(); });
  refresh();
}

// The callback holds a bare this, so it must be removed before the footer goes; the strong source_
// keeps the call valid.
UpdateFooter::~UpdateFooter() { source_->unobserve(observation_); }

QWidget* UpdateFooter::pill() const { return pill_; }

QString UpdateFooter::stateLine() const { return line_->text(); }

void UpdateFooter::refresh() {
  // One snapshot feeds the sentence, title and enabled flag, so they agree with each other. The
  // switch reads autoCheck() through its binding instead, hence the separate sync().
  const UpdateController::State state = source_->state();
  line_->setText(QString::fromStdString(UpdateController::footerLine(state, source_->runningName())));
  pill_->setTitle(QString::fromStdString(UpdateController::pillTitle(state)));
  pill_->setEnabled(UpdateController::pillEnabled(state));
  switch_->sync();
}

