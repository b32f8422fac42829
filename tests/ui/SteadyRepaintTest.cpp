// A delivery or a call that changes nothing a view shows repaints none of it; one that changes
// what it shows repaints it. The meter tick comes 7.5 times a second while the array plays, so a
// view repainted on every tick costs the window a pass each time.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <functional>
#include <memory>

#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ArrayDock.hpp"
#include "ui/chrome/ChainStrip.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/ElidedText.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/listen/PlayerCards.hpp"
#include "ui/kit/SharedControls.hpp"

namespace {

// Counts the paint events a widget gets.
class PaintCount final : public QObject {
 public:
  explicit PaintCount(QWidget& w) { w.installEventFilter(this); }
  int paints = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Counts the layout requests a window gets.
class LayoutRequests final : public QObject {
 public:
  explicit LayoutRequests(QWidget& w) { w.installEventFilter(this); }
  int requests = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++requests;
    return false;
  }
};

// A view built in a shown host: the part watched, a step that changes nothing it shows and one
// that changes it.
struct Steps {
  QWidget* watched = nullptr;
  std::function<void()> same;
  std::function<void()> change;
};

}  // namespace

class SteadyRepaintTest : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    context();
  }
  void tick() {
    bumpTick();
    drainLoop();
  }
};

TEST_F(SteadyRepaintTest, UnchangedValuesRepaintNothingAndChangedOnesRepaint) {
  const std::vector<std::pair<const char*, std::function<Steps(QWidget&)>>> cases = {
      {"chain chip given the same value",
       [&](QWidget& host) {
         auto* chip = new ChainChip(context(), "Source", false, &host);
         chip->setValues("48 kHz", "Stereo", std::nullopt);
         return Steps{chip, [chip] { chip->setValues("48 kHz", "Stereo", std::nullopt); },
                      [chip] { chip->setValues("44.1 kHz", "Stereo", std::nullopt); }};
       }},
      {"format chip given the same values",
       [&](QWidget& host) {
         auto* chip = new FormatChip(context(), {}, &host);
         chip->setValues("5.1", "Discrete", true);
         return Steps{chip, [chip] { chip->setValues("5.1", "Discrete", true); },
                      [chip] { chip->setValues("7.1", "Discrete", true); }};
       }},
      {"text given the same colour",
       [&](QWidget& host) {
         auto* text = new KitText(context(), "Text", kitFont(12), Shade{&D::ink}, &host);
         return Steps{text, [text] { text->setColour(Shade{&D::ink}); }, [text] { text->setColour(Shade{&D::ink3}); }};
       }},
      {"dock's separation slider on a tick",
       [&](QWidget& host) {
         auto* dock = new ArrayDock(context(), &host);
         return Steps{dock->separationSlider(), [&] { tick(); },
                      [&] {
                        store->separation.set(store->separation.get() > 0.5 ? 0.2 : 0.8);
                        drainLoop();
                      }};
       }},
      {"dock's dialogue slider on a tick",
       [&](QWidget& host) {
         auto* dock = new ArrayDock(context(), &host);
         return Steps{dock->dialogueSlider(), [&] { tick(); },
                      [&] {
                        store->dialogEnhance.set(store->dialogEnhance.get() > 0.5 ? 0.2 : 0.8);
                        drainLoop();
                      }};
       }},
      {"dock's steady-volume switch on a tick",
       [&](QWidget& host) {
         auto* dock = new ArrayDock(context(), &host);
         return Steps{dock->levelerSwitch(), [&] { tick(); },
                      [&] {
                        store->levelerOn.set(!store->levelerOn.get());
                        drainLoop();
                      }};
       }},
      {"dock's full capsule on a tick",
       [&](QWidget& host) {
         store->levelerOn.set(true);
         drainLoop();
         auto* dock = new ArrayDock(context(), &host);
         return Steps{dock->fullCapsule(), [&] { tick(); },
                      [&] {
                        store->levelerFullLoud.set(!store->levelerFullLoud.get());
                        drainLoop();
                      }};
       }},
      {"player card's artwork on a tick",
       [&](QWidget& host) {
         auto* card = new ListenPlayerCard(context(), &host);
         return Steps{card->art(), [&] { tick(); },
                      [&] {
                        store->nowArtwork.set(std::make_shared<Image>(20, 20, 0xFF0000FF));
                        drainLoop();
                      }};
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    QWidget host;
    host.resize(900, 600);
    const Steps steps = make(host);
    for (QWidget* child : host.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->adjustSize();
    host.show();
    drainLoop();
    QCoreApplication::processEvents();
    ASSERT_TRUE(steps.watched->isVisible());
    PaintCount count(*steps.watched);

    steps.same();
    QCoreApplication::processEvents();
    EXPECT_EQ(count.paints, 0);

    steps.change();
    QCoreApplication::processEvents();
    EXPECT_GT(count.paints, 0);
  }
}

TEST_F(SteadyRepaintTest, AReadingThatKeepsItsWidthAsksTheWindowForNoNewLayout) {
  // The dock's steady-volume caption: a monospaced line whose number moves on every meter tick.
  QWidget window;
  auto* row = new QHBoxLayout(&window);
  auto* caption = new ElidedText(context(), kitFont(10.5, FontWeight::regular, true), Shade{&D::ink3});
  row->addWidget(caption);
  caption->setText("+4 dB lift \u00B7 +4.0 dB");
  window.show();
  QCoreApplication::processEvents();
  LayoutRequests layouts(window);
  PaintCount paints(*caption);

  caption->setText("+4 dB lift \u00B7 +3.9 dB");  // the same width
  QCoreApplication::processEvents();
  EXPECT_EQ(layouts.requests, 0);
  EXPECT_GT(paints.paints, 0);

  caption->setText("+4 dB lift \u00B7 +10.0 dB");  // one character more
  QCoreApplication::processEvents();
  EXPECT_GT(layouts.requests, 0);
}

TEST_F(SteadyRepaintTest, TheDockSetsItsTooltipsOnlyWhenTheyChange) {
  // A tooltip set anew sends the widget a change event even when the text is the same.
  class TipChanges final : public QObject {
   public:
    explicit TipChanges(QWidget& w) { w.installEventFilter(this); }
    int changes = 0;

   protected:
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::ToolTipChange) ++changes;
      return false;
    }
  };
  QWidget host;
  auto* dock = new ArrayDock(context(), &host);
  TipChanges minus(*dock->minusChip()), plus(*dock->plusChip());
  const QString before = dock->minusChip()->toolTip();
  tick();
  tick();
  EXPECT_EQ(minus.changes + plus.changes, 0);

  store->live.set(!store->live.get());  // the help's note follows the array's state
  drainLoop();
  EXPECT_EQ(minus.changes, 1);
  EXPECT_EQ(plus.changes, 1);
  EXPECT_NE(dock->minusChip()->toolTip(), before);
}
