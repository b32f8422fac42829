#pragma once
// MixLaw: the Engineer panel's mixing-law and layout switches. Rows of compact chips (mixing
// law, tap layout, B31 expander, layout renderer, film bass), each with its title and sub-line,
// the tap's status and what arrives on it, the scene-bus row and the renderer's engagement
// line. A chip press sets one store property and nothing else (the store saves it, tells the
// engine and posts its notice on a real change). The texts that read the engine are rebuilt in
// place on every store delivery, so they follow the meter tick while the array plays; the
// engine is asked only while it plays. GUI thread.
#include <QWidget>
#include <vector>

#include "ui/kit/UiContext.hpp"

class ChipButton;
class KitText;
class SceneRow;
class WrappingText;

class MixLaw final : public QWidget {
 public:
  static constexpr double kTitlePoints = 13;
  static constexpr double kSmallPoints = 10;

  explicit MixLaw(UiContext& context, QWidget* parent = nullptr);
  // Re-reads the store and, while the array plays, the engine; updates in place.
  void refresh();

  // The chip with this label, or null.
  ChipButton* chip(const QString& label) const;
  WrappingText* mixSubline() const { return mixSub_; }
  WrappingText* tapStatus() const { return tapStatus_; }
  WrappingText* tapArriving() const { return arriving_; }
  QWidget* tapBlock() const { return tapBlock_; }
  SceneRow* sceneRow() const { return scene_; }
  WrappingText* b31Line() const { return b31Line_; }
  WrappingText* rendererLine() const { return rendererLine_; }
  WrappingText* filmBassSubline() const { return filmSub_; }

 private:
  UiContext& context_;
  std::vector<ChipButton*> chips_;
  WrappingText* mixSub_ = nullptr;
  WrappingText* tapStatus_ = nullptr;
  WrappingText* arriving_ = nullptr;
  QWidget* tapBlock_ = nullptr;
  SceneRow* scene_ = nullptr;
  WrappingText* b31Line_ = nullptr;
  WrappingText* rendererLine_ = nullptr;
  WrappingText* filmSub_ = nullptr;
};
