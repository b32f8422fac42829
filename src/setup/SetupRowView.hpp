#pragma once
// SetupRowView: the one row of the Setup sheet, its permission rows and the Setup extras: a
// status dot, the title with an optional status word, the detail, and either a small spinner
// (busy) or the row's buttons (the primary first). It holds no logic: the owner hands it a
// SetupRowModel and carries out the actions its buttons name. setModel() updates the widgets in
// place. GUI thread.
//
// SetupPill: the capsule buttons of these views (the row's buttons, the sheet's footer pill).
#include <QProgressBar>
#include <QWidget>
#include <functional>
#include <vector>

#include "ui/kit/ClickArea.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/SetupRowModels.hpp"

class KitText;
class QHBoxLayout;
class StateDot;
class WrappingText;

class SetupPill final : public ClickArea {
 public:
  struct Style {
    double points = 11;
    double padX = 12;
    double padY = 5;
    bool primary = false;
  };
  // The row's buttons and the sheet's pill.
  static constexpr Style kRowPrimary{11, 12, 5, true};
  static constexpr Style kRowButton{11, 12, 5, false};
  static constexpr Style kSheetPrimary{12.5, 22, 9, true};

  SetupPill(UiContext& context, QString label, Style style, std::function<void()> action, QWidget* parent = nullptr);
  void setLabel(const QString& label);
  const QString& label() const { return label_; }
  bool primary() const { return style_.primary; }
  QColor textColour() const;
  QColor fillColour() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QFont font() const;
  UiContext& context_;
  QString label_;
  Style style_;
};

class SetupRowView final : public QWidget {
 public:
  using ActionHandler = std::function<void(const SetupAction&)>;

  SetupRowView(UiContext& context, SetupRowModel model, ActionHandler onAction, QWidget* parent = nullptr);
  void setModel(const SetupRowModel& model);
  const SetupRowModel& model() const { return model_; }

  // What the row shows.
  bool spinnerShown() const;
  // The buttons shown, in order (empty while busy).
  std::vector<SetupPill*> buttons() const;
  SetupPill* button(const QString& label) const;
  QString detailText() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuildButtons();
  void act(std::size_t index);

  UiContext& context_;
  SetupRowModel model_;
  ActionHandler onAction_;
  StateDot* dot_ = nullptr;
  KitText* title_ = nullptr;
  KitText* word_ = nullptr;
  WrappingText* detail_ = nullptr;
  QWidget* spinnerBox_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QWidget* buttonBox_ = nullptr;
  QHBoxLayout* buttonRow_ = nullptr;
  std::vector<SetupPill*> pills_;
  std::vector<SetupAction> actions_;  // the pills' actions, in their order
};
