#pragma once
// FormatHero: the large card that explains what is playing and how it travels the chain: the
// layout code in big type, the title and artist over the blurred artwork, the source format and
// the stage line. It covers its parent (the window) while the store's showFormatHero is true:
// a black backdrop at 0.45 under a 580 × 250 card that fades and grows in from 0.96 and leaves
// the same way. A click on the backdrop closes it; a click on the card does nothing.
//
// The blurred artwork is made once per artwork image (the store's images are compared by
// identity) when the store changes, never while painting. GUI thread.
#include <QImage>
#include <QWidget>
#include <memory>

#include "store/AppStore.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"

class TransitionFrames;

class FormatHero final : public QWidget {
 public:
  static constexpr double kCardWidth = 580;
  static constexpr double kCardHeight = 250;
  static constexpr double kCardRadius = 16;

  explicit FormatHero(UiContext& context, QWidget* parent = nullptr);
  ~FormatHero() override;

  // Sets the store's showFormatHero to false (its change hook runs); nothing when it is false.
  void close();
  // The stage line as shown now.
  QString chainLine() const;
  // The card's rectangle in this widget.
  QRectF cardRect() const;
  // The blurred artwork the card draws (null without artwork), and how many were made.
  const QImage& background() const { return background_; }
  int backgroundsMade() const { return backgroundsMade_; }

  // Reads the store again.
  void refresh();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void follow(bool shown);
  void paintCard(QPainter& p, const QRectF& card);

  UiContext& context_;
  QString code_, title_, artist_, formatLine_, chainLine_;
  std::weak_ptr<const Image> artworkFor_;
  const Image* artworkKey_ = nullptr;
  QImage background_;
  int backgroundsMade_ = 0;
  AnimatedValue appear_;  // 0 gone … 1 shown
  TransitionFrames* frames_;
};
