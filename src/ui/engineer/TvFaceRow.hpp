#pragma once
// TvFaceRow: the Engineer panel's TV face choice: the caption "TV face" and three chips
// (POSTER, MIRROR, OFF). A chip is lit while the store's TV mode is its word exactly; a press
// sets that word and nothing else (the store saves it and starts or stops what it drives). It
// keeps no state and follows the store's TV mode. GUI thread.
#include <QWidget>
#include <array>

#include "ui/kit/UiContext.hpp"

class OutlineCapsuleButton;

class TvFaceRow final : public QWidget {
 public:
  explicit TvFaceRow(UiContext& context, QWidget* parent = nullptr);
  void refresh();
  // POSTER, MIRROR, OFF.
  const std::array<OutlineCapsuleButton*, 3>& chips() const { return chips_; }

 private:
  UiContext& context_;
  std::array<OutlineCapsuleButton*, 3> chips_{};
};
