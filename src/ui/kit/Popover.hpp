#pragma once
// Popover: a frameless popup on D.surface with a small arrow, placed below its anchor with the
// arrow pointing up at the anchor's bottom edge. It is bound to a flag: shown while the flag
// is true, hidden when it turns false; a click outside closes it and sets the flag false. A
// press on its own anchor while it is open only closes it (the press is not replayed to the
// anchor), so a toggle button opens and closes it with two clicks. GUI thread.
#include <QPointer>
#include <QWidget>
#include <functional>

#include "store/AppStore.hpp"

struct UiContext;

class Popover final : public QWidget {
 public:
  // The flag it follows: a store flag (storeFlag) or one a view keeps itself.
  struct Flag {
    std::function<bool()> get;
    std::function<void(bool)> set;
  };
  static Flag storeFlag(AppStore& store, Prop<bool> AppStore::*member);

  static constexpr int kArrowHeight = 7;
  static constexpr int kArrowWidth = 14;
  static constexpr int kCornerRadius = 10;

  // Shows content (reparented into the popover). With the context's StoreSignal and a store
  // flag's id in reads, it follows the flag by itself; otherwise the owner calls sync().
  Popover(UiContext& context, QWidget* anchor, Flag flag, QWidget* content, StoreChanges reads = {});

  // Shows or hides the popover as the flag says.
  void sync();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void place();

  UiContext& context_;
  QPointer<QWidget> anchor_;
  Flag flag_;
};
