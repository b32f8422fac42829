// The window's layout at every size it allows: every sample state of the SNAPSHOT mode at the
// default size, a shorter window and the smallest window, in both appearances, painted through
// the recording paint device. In every one: no text is painted outside its view's visible frame,
// cut by the box it was drawn into (a text that does not fit ends in an ellipsis instead) or over
// another text, no control is cut by a parent, and while the array plays the Listen
// card's transport row is inside the window, and in Tune the selected speaker's role row is; the
// dock's glass spans the console column with its spacers whole.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QHBoxLayout>
#include <cxxabi.h>
#include <memory>
#include <sstream>
#include <typeinfo>

#include "app/RootView.hpp"
#include "app/SnapshotRenderer.hpp"
#include "support/ui/PaintRecorder.hpp"
#include "support/ui/SnapshotMatrix.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/chrome/ArrayDock.hpp"
#include "ui/kit/ClickArea.hpp"
#include "ui/listen/ListenPanel.hpp"
#include "ui/listen/PlayerCards.hpp"
#include "ui/tune/RoleRow.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/listen/SoundstageView.hpp"
#include "ui/tune/TuneInspector.hpp"

namespace {

// Glyph boxes (ascent + descent) may overhang a label's frame by a little.
constexpr double kSlack = 1.0;

// The widget's own class (most painted views carry no meta-object of their own).
std::string describe(const QWidget* w) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(*w).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string s = status == 0 && name ? name.get() : w->metaObject()->className();
  if (!w->objectName().isEmpty()) s += "#" + w->objectName().toStdString();
  return s;
}

std::string describe(const QRectF& r) {
  std::ostringstream out;
  out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
  return out.str();
}

// A scroller, or the port a snapshot shows a scrolled column through.
bool isScrollPort(const QWidget* w) {
  return qobject_cast<const QAbstractScrollArea*>(w) || w->objectName() == QLatin1String("ColumnPort");
}

bool insideScroller(const QWidget* w, const QWidget* root) {
  for (const QWidget* p = w->parentWidget(); p && p != root; p = p->parentWidget()) {
    if (isScrollPort(p)) return true;
  }
  return false;
}

// The part of a widget its ancestors let be seen, in the root's coordinates. A scrolling mode
// panel (Tune, Engineer) stands whole in a snapshot and is cut at the foot of its place, where the
// window scrolls it, and a scrolled column is cut at its port's edges: such content is clipped
// only by the panel's own views.
QRectF visibleFrame(const QWidget* w, const QWidget* root, const QWidget* scrolling = nullptr) {
  QRectF frame(w->mapTo(root, QPoint(0, 0)), w->size());
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    if (scrolling && (p == scrolling || isScrollPort(p))) break;
    frame &= QRectF(p->mapTo(root, QPoint(0, 0)), p->size());
    if (p == root) break;
  }
  return frame;
}

bool isControl(const QWidget* w) {
  return qobject_cast<const QAbstractButton*>(w) || dynamic_cast<const ClickArea*>(w) != nullptr;
}

// A fill or image that hides what was painted before it inside `area`.
bool covers(const PaintRecord& r, const QRectF& area) {
  if (r.kind == PaintRecord::Kind::image) return r.rect.contains(area);
  if (r.kind != PaintRecord::Kind::fill) return false;
  const bool opaque = !r.stops.isEmpty() || (r.colour.isValid() && r.colour.alphaF() >= 0.9f);
  return opaque && r.rect.contains(area);
}

std::vector<std::string> layoutFaults(RootView& root, const PaintRecorder& recorder) {
  std::vector<std::string> faults;
  const QWidget* scrolling = dynamic_cast<ListenPanel*>(root.modePanel()) ? nullptr : root.modePanelFrame();
  const QRectF window(QPointF(0, 0), root.size());
  const auto& records = recorder.records();

  // Texts: inside their view's visible frame, and not over one another.
  std::vector<size_t> texts;
  for (size_t i = 0; i < records.size(); ++i) {
    const PaintRecord& r = records[i];
    if (r.kind != PaintRecord::Kind::text || r.text.trimmed().isEmpty()) continue;
    if (r.colour.isValid() && r.colour.alphaF() == 0) continue;
    texts.push_back(i);
    const QRectF frame = r.widget ? visibleFrame(r.widget, &root, scrolling) : window;
    if (!frame.adjusted(-kSlack, -kSlack, kSlack, kSlack).contains(r.rect)) {
      faults.push_back("text \"" + r.text.toStdString() + "\" at " + describe(r.rect) + " outside " +
                       (r.widget ? describe(r.widget) : std::string("the window")) + " frame " + describe(frame));
    }
  }
  for (const PaintRecord* r : recorder.cutTexts(kSlack)) {
    faults.push_back("text \"" + r->text.toStdString() + "\" at " + describe(r->rect) + " cut by its box " +
                     describe(r->clip) + (r->widget ? " in " + describe(r->widget) : std::string()));
  }
  for (size_t a = 0; a < texts.size(); ++a) {
    for (size_t b = a + 1; b < texts.size(); ++b) {
      const PaintRecord& first = records[texts[a]];
      const PaintRecord& second = records[texts[b]];
      const QRectF overlap = first.rect.adjusted(kSlack, kSlack, -kSlack, -kSlack) &
                             second.rect.adjusted(kSlack, kSlack, -kSlack, -kSlack);
      if (overlap.isEmpty()) continue;
      bool hidden = false;
      for (size_t k = texts[a] + 1; k < texts[b] && !hidden; ++k) hidden = covers(records[k], overlap);
      if (!hidden) {
        faults.push_back("text \"" + second.text.toStdString() + "\" over \"" + first.text.toStdString() + "\" at " +
                         describe(overlap));
      }
    }
  }

  // Controls: whole inside every parent.
  for (QWidget* w : root.findChildren<QWidget*>()) {
    if (!w->isVisibleTo(&root) || w->size().isEmpty() || !isControl(w) || insideScroller(w, &root)) continue;
    const QRectF whole(w->mapTo(&root, QPoint(0, 0)), w->size());
    const QRectF seen = visibleFrame(w, &root, scrolling);
    if (seen.width() < whole.width() - kSlack || seen.height() < whole.height() - kSlack) {
      faults.push_back("control " + describe(w) + " at " + describe(whole) + " cut to " + describe(seen));
    }
  }

  // The Listen card's transport row, while the card is shown.
  for (QWidget* w : root.findChildren<QWidget*>()) {
    auto* card = dynamic_cast<ListenPlayerCard*>(w);  // the cards carry no meta-object of their own
    if (!card || !card->isVisibleTo(&root)) continue;
    const QWidget* row = card->transport();
    const QRectF at(row->mapTo(&root, QPoint(0, 0)), row->size());
    if (!row->isVisibleTo(&root) || !window.contains(at) || visibleFrame(row, &root) != at) {
      faults.push_back("the Listen transport row at " + describe(at) + " is not whole in the window");
    }
  }

  // The dock: its glass spans the console column (12 points in from the window's sides; the
  // shadow takes no room), and the spacers beside its dividers keep their 18 points.
  // (The dock and its glass carry no meta-object of their own.)
  for (QWidget* w : root.findChildren<QWidget*>()) {
    auto* glass = dynamic_cast<FloatingGlass*>(w);
    if (!glass || !dynamic_cast<ArrayDock*>(glass->parentWidget()) || !glass->isVisibleTo(&root)) continue;
    ArrayDock* dock = static_cast<ArrayDock*>(glass->parentWidget());
    const QRectF capsule = glass->glassRect().translated(glass->mapTo(&root, QPoint(0, 0)));
    if (std::abs(capsule.left() - 12) > kSlack || std::abs(capsule.right() - (root.width() - 12)) > kSlack) {
      faults.push_back("the dock's glass at " + describe(capsule) + " does not span the console column");
    }
    for (QHBoxLayout* row : dock->findChildren<QHBoxLayout*>()) {
      for (int i = 0; i < row->count(); ++i) {
        QSpacerItem* spacer = row->itemAt(i)->spacerItem();
        if (spacer && spacer->sizeHint().width() == 18 && spacer->geometry().width() < 18) {
          faults.push_back("a dock spacer is " + std::to_string(spacer->geometry().width()) + " points wide");
        }
      }
    }
  }

  // Tune's main editing control: the selected speaker's role row, its S and M chips and its eight
  // role chips whole in the window and not cut by the panel.
  if (auto* tune = dynamic_cast<TuneInspector*>(root.modePanel()); tune && tune->revealedRow()) {
    auto* row = dynamic_cast<RoleRow*>(tune->revealedRow());
    std::vector<QWidget*> parts = {row->soloChip(), row->muteChip()};
    for (Role r : allRoles) parts.push_back(row->railChip(r));
    for (QWidget* part : parts) {
      const QRectF at(part->mapTo(&root, QPoint(0, 0)), part->size());
      if (!part->isVisibleTo(&root) || !window.contains(at) || visibleFrame(part, &root) != at) {
        faults.push_back("the role row's " + describe(part) + " at " + describe(at) + " is not whole in the window");
      }
    }
  }
  return faults;
}

class SnapshotLayout : public UiFixture, public ::testing::WithParamInterface<std::string> {};
class SnapshotLayoutListen : public UiFixture {};

}  // namespace

TEST_P(SnapshotLayout, NothingCutOrOverlappingAtAnySize) {
  const std::string state = GetParam();
  for (QSize size : SnapshotMatrix::kSizes) {
    for (const std::string appearance : {"dark", "light"}) {
      SnapshotRenderer::Scene scene(SnapshotMatrix::environment(state, size, appearance));
      ASSERT_NE(scene.view(), nullptr);
      auto* root = dynamic_cast<RootView*>(scene.view());
      ASSERT_NE(root, nullptr);
      auto recorder = PaintRecorder::record(*root);
      const auto faults = layoutFaults(*root, *recorder);
      std::string all;
      for (const auto& f : faults) all += "\n  " + f;
      EXPECT_TRUE(faults.empty()) << SnapshotMatrix::cellName(state, size) << " " << appearance << ":" << all;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryState, SnapshotLayout, ::testing::ValuesIn(SnapshotMatrix::kStates),
                         [](const auto& info) { return SnapshotMatrix::stateName(info.param); });

TEST_F(SnapshotLayoutListen, PanelKeepsItsWidthAndFillsTheColumnWhateverItShows) {
  for (QSize size : SnapshotMatrix::kSizes) {
    for (const std::string state : {"", "live", "multi", "wave", "bar"}) {
      SnapshotRenderer::Scene scene(SnapshotMatrix::environment(state, size, "dark"));
      auto* root = dynamic_cast<RootView*>(scene.view());
      ASSERT_NE(root, nullptr);
      QWidget* panel = root->modePanel();
      ASSERT_NE(dynamic_cast<ListenPanel*>(panel), nullptr);
      const QRect at(panel->mapTo(root, QPoint(0, 0)), panel->size());
      const QRect stage(root->stage()->mapTo(root, QPoint(0, 0)), root->stage()->size());
      const std::string cell = SnapshotMatrix::cellName(state, size);
      EXPECT_EQ(at.width(), RootView::kPanelMaxWidth) << cell;
      EXPECT_EQ(at.top(), stage.top()) << cell;
      EXPECT_EQ(at.bottom(), stage.bottom()) << cell;
    }
  }
}
