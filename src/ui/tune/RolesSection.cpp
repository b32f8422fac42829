/*
 * Builds the section's fixed parts once, then matches its speaker rows to the store whenever a
 * watched property changes. The constructor lays out heading, palette, row box and warning,
 * subscribes and runs the first refresh(). Each refresh() empties the row layout, moves reusable
 * rows from the old maps into new ones and drops the rest, so the layout holds the display order
 * while the maps find a row by speaker id. The palette chips share none of this state: they hand a
 * role's code to a Qt drag and leave the change to the drop target.
 */
#include "ui/tune/RolesSection.hpp"

#include <QApplication>
#include <QDrag>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <cmath>

#include "ui/kit/KeyboardControls.hpp"
#include "store/AppStore.hpp"
#include "ui/tune/ArrangeControl.hpp"
#include "ui/tune/CompactRoleLine.hpp"
#include "ui/kit/KitFont.hpp"
#include "ui/kit/KitShapes.hpp"
#include "ui/kit/KitText.hpp"
#include "ui/tune/RoleRow.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/bridge/StoreSignal.hpp"
#include "ui/kit/WrappingText.hpp"

namespace {

// The length goes along with the pointer, so the raw text needs no terminating null.
QString roleCodeText(Role role) {
  const auto raw = toRaw(role);
  return QString::fromUtf8(raw.data(), qsizetype(raw.size()));
}

// Used both to measure in sizeHint() and to draw in paintEvent(); two different fonts could make
// the code overrun its capsule.
QFont roleChipFont() { return kitFont(10, FontWeight::bold); }

}  // namespace

// ---- PaletteChip ----

PaletteChip::PaletteChip(UiContext& context, Role role, QWidget* parent)
    : QWidget(parent), context_(context), role_(role) {
  makePressable(this);
  setAttribute(Qt::WA_TranslucentBackground);
  setFixedSize(sizeHint());
  setToolTip(QString::fromStdString(plainTitle(role)) + QStringLiteral(" (") + roleCodeText(role) +
             QString::fromUtf8(") \u2014 drag onto a speaker on the stage"));
  setAccessibleName(roleCodeText(role));
}

QSize PaletteChip::sizeHint() const {
  QFontMetricsF m(roleChipFont());
  // The text is centred, so 16 leaves 8 on each side and 8 leaves 4 above and below. Rounding up
  // keeps fractions from being cut: an advance of 13.2 gives 29.2, so 30.
  return QSize(int(std::ceil(m.horizontalAdvance(roleCodeText(role_)) + 16)), int(std::ceil(m.height() + 8)));
}

std::unique_ptr<QMimeData> PaletteChip::dragData() const {
  auto data = std::make_unique<QMimeData>();
  data->setText(roleCodeText(role_));
  return data;
}

void PaletteChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.fillPath(capsule(QRectF(rect())), context_.colour(D::raised));
  p.setFont(roleChipFont());
  p.setPen(context_.colour(D::ink2));
  p.drawText(QRectF(rect()), Qt::AlignCenter, roleCodeText(role_));
}

void PaletteChip::mousePressEvent(QMouseEvent* event) {
  // A press of another button stores false, which also cancels a left press still waiting to
  // become a drag.
  pressed_ = event->button() == Qt::LeftButton;
  pressAt_ = event->position();
}

void PaletteChip::mouseMoveEvent(QMouseEvent* event) {
  // The distance is across plus down: with a start distance of 10, a move of 6 and 4 begins the
  // drag, and 5 and 4 does not.
  if (!pressed_ || (event->position() - pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
  // Cleared before exec(), which runs until the drop, so the moves that follow cannot start a
  // second drag from the same press.
  pressed_ = false;
  auto* drag = new QDrag(this);
  // QDrag takes ownership of the data, hence release(); keeping the unique_ptr's hold would free
  // it twice.
  drag->setMimeData(dragData().release());
  drag->setPixmap(grab());
  drag->exec(Qt::CopyAction);
}

// ---- RolesSection ----

RolesSection::RolesSection(UiContext& context, QWidget* parent) : QWidget(parent), context_(context) {
  setAttribute(Qt::WA_TranslucentBackground);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  auto* heading = new QHBoxLayout;
  heading->setSpacing(6);
  heading->addWidget(new SectionLabel(context_, QStringLiteral("Roles"), Shade{&D::ink2}));
  // Takes the spare width, which puts the Arrange control at the right edge. The 8 is a preferred
  // width, and the policy lets it shrink.
  heading->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
  arrange_ = new ArrangeControl(context_);
  heading->addWidget(arrange_);
  column->addLayout(heading);

  auto* palette = new QHBoxLayout;
  palette->setSpacing(5);
  for (Role r : allRoles) {
    auto* chip = new PaletteChip(context_, r);
    palette_.push_back(chip);
    palette->addWidget(chip);
  }
  palette->addStretch(1);
  palette->addWidget(new KitText(context_, QString::fromUtf8("drag \u2192 stage"), kitFont(9, FontWeight::regular, true),
                                 Shade{&D::ink3}));
  column->addLayout(palette);

  // The rows have a box of their own so that hiding it, when there are no speakers, also removes
  // its gap from the column.
  rowsBox_ = new QWidget;
  rowsBox_->setAttribute(Qt::WA_TranslucentBackground);
  rows_ = new QVBoxLayout(rowsBox_);
  rows_->setContentsMargins(0, 0, 0, 0);
  rows_->setSpacing(10);
  column->addWidget(rowsBox_);

  warning_ = new WrappingText(context_, kitFont(11.5), Shade{&D::ink2});
  column->addWidget(warning_);

  if (context_.storeSignal) {
    using P = StoreProp;
    context_.storeSignal->watch(this, storeChanges({P::speakers, P::selected, P::live}), [this] { refresh(); });
  }
  refresh();
}

void RolesSection::refresh() {
  AppStore& store = *context_.store;
  const auto& selected = store.selected.get();
  while (QLayoutItem* item = rows_->takeAt(0)) delete item;  // the rows themselves are kept or dropped below

  std::map<std::string, RoleRow*> editors;
  std::map<std::string, CompactRoleLine*> lines;
  for (const auto& d : store.speakers.get()) {
    if (selected.count(d.id)) {
      RoleRow* row = nullptr;
      if (auto it = editors_.find(d.id); it != editors_.end()) {
        row = it->second;
        // Taking a reused row out of the old map marks it as placed; left in, it would be deleted
        // by the loop below while still on show.
        editors_.erase(it);
        row->setDevice(d);
      } else {
        row = new RoleRow(context_, d);
      }
      editors[d.id] = row;
      rows_->addWidget(row);
    } else {
      CompactRoleLine* line = nullptr;
      if (auto it = lines_.find(d.id); it != lines_.end()) {
        line = it->second;
        lines_.erase(it);
        line->setDevice(d);
      } else {
        line = new CompactRoleLine(context_, d);
      }
      lines[d.id] = line;
      rows_->addWidget(line);
    }
  }
  // What is left belongs to speakers that were deselected or are gone.
  for (auto& [id, row] : editors_) {
    // The row has left the layout but is still a child of the box, so it would stay painted at its
    // old place until the event loop deletes it. The late deletion also keeps a row alive when its
    // own click led to this refresh.
    row->hide();
    row->deleteLater();
  }
  for (auto& [id, line] : lines_) {
    line->hide();
    line->deleteLater();
  }
  // Replaces the old maps, whose leftover pointers now await deletion, so roleRow() cannot hand
  // one out.
  editors_ = std::move(editors);
  lines_ = std::move(lines);
  rowsBox_->setVisible(rows_->count() > 0);

  const auto warning = store.coverageWarning();
  warning_->setText(QString::fromStdString(warning.value_or("")));
  warning_->setVisible(warning.has_value());
}

PaletteChip* RolesSection::paletteChip(Role role) const {
  for (PaletteChip* chip : palette_) {
    if (chip->role() == role) return chip;
  }
  return nullptr;
}

std::vector<QWidget*> RolesSection::speakerRows() const {
  std::vector<QWidget*> out;
  for (int i = 0; i < rows_->count(); ++i) out.push_back(rows_->itemAt(i)->widget());
  return out;
}

// Null for an unselected speaker, which has just a compact line, and for an unknown id;
// TuneInspector::revealedRow() relies on that to pass over it.
RoleRow* RolesSection::roleRow(const std::string& id) const {
  auto it = editors_.find(id);
  return it == editors_.end() ? nullptr : it->second;
}
