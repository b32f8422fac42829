#pragma once
// RolesSection: the Tune inspector's section in which the user gives each speaker's channels
// their roles. A heading with the Arrange control; the role palette, whose chips are dragged
// onto a speaker on the stage as the role's code in plain text; one row per speaker in the
// store's order, a full RoleRow for each selected speaker and a CompactRoleLine for the rest;
// and the store's coverage warning. A RoleRow is kept while its speaker stays selected, so its
// expanded state survives redraws; deselecting drops it. GUI thread.
#include <QWidget>
#include <map>
#include <memory>
#include <string>

#include "model/Role.hpp"
#include "ui/kit/UiContext.hpp"

class ArrangeControl;
class CompactRoleLine;
class QMimeData;
class QVBoxLayout;
class RoleRow;
class WrappingText;

// A palette chip: the role's code on a D.raised capsule; dragging it carries the code.
class PaletteChip final : public QWidget {
 public:
  PaletteChip(UiContext& context, Role role, QWidget* parent = nullptr);
  Role role() const { return role_; }
  // The drag's data: only text/plain, the role's code.
  std::unique_ptr<QMimeData> dragData() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  Role role_;
  QPointF pressAt_;
  bool pressed_ = false;
};

class RolesSection final : public QWidget {
 public:
  explicit RolesSection(UiContext& context, QWidget* parent = nullptr);

  // Reads the store again.
  void refresh();

  // The parts, for tests and the gallery.
  ArrangeControl* arrangeControl() const { return arrange_; }
  PaletteChip* paletteChip(Role role) const;
  // The speaker rows in their order (RoleRow or CompactRoleLine).
  std::vector<QWidget*> speakerRows() const;
  RoleRow* roleRow(const std::string& id) const;
  WrappingText* coverageWarning() const { return warning_; }

 private:
  UiContext& context_;
  ArrangeControl* arrange_;
  std::vector<PaletteChip*> palette_;
  QWidget* rowsBox_;
  QVBoxLayout* rows_;
  WrappingText* warning_;
  std::map<std::string, RoleRow*> editors_;
  std::map<std::string, CompactRoleLine*> lines_;
};
