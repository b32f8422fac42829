#pragma once
// Two read-only rows of the Engineer panel:
// - SceneRow: the scene bus's title, summary and one-character-per-band strip for the snapshot
//   its owner (the mixing-law group) hands in on every redraw;
// - SenderRow: the node senders' timing line (D.alert at 90 % while the store raises the sender
//   alert, else D.ink2 at 80 %) and the hub line, always shown, re-read on every store
//   delivery.
// GUI thread.
#include <QWidget>
#include <optional>

#include "model/SceneSnapshot.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/SceneSenderTexts.hpp"

class KitText;
class WrappingText;

class SceneRow final : public QWidget {
 public:
  explicit SceneRow(UiContext& context, QWidget* parent = nullptr);
  void show(const SceneSenderTexts::SceneFacts& facts, const std::optional<SceneSnapshot>& snapshot);

  KitText* summaryText() const { return summary_; }
  KitText* stripText() const { return strip_; }

 private:
  KitText* summary_;
  KitText* strip_;
};

class SenderRow final : public QWidget {
 public:
  explicit SenderRow(UiContext& context, QWidget* parent = nullptr);
  void refresh();

  WrappingText* timingText() const { return timing_; }
  WrappingText* hubText() const { return hub_; }

 private:
  UiContext& context_;
  WrappingText* timing_;
  WrappingText* hub_;
};
