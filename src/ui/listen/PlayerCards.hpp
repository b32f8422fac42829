#pragma once
// The player cards and their parts: the art tile (ArtBlock), the moving-wave progress bar
// (ProgressBar), the transport row (TransportRow), the demo button (DemoButton), the large
// Listen card (ListenPlayerCard) and the one-row card (SlimPlayerCard). They read the store and
// change it only through playerCommand and playDemo. GUI thread.
//
// The bar keeps its 6-point row in the card's layout, but its wave is drawn 14 points beyond
// the row on every side; Qt clips a widget to its parent's rectangle, so the wave is painted by
// an overlay child of the card (covering the card, transparent for the mouse) at the bar's
// place, rather than by the bar itself.
#include <QPointer>
#include <QString>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/NowPlayingRules.hpp"

class FrameClock;
class KitText;
class TransitionFrames;
class WaveCanvas;

// The artwork, scaled to fill and cropped, or the layout text on a grey-to-black tile; clipped
// to a rounded rectangle of `corner`. A square that fits: as tall as it is wide, at most
// maxSide, drawn at the leading edge when its frame is wider than tall.
class ArtBlock final : public QWidget {
 public:
  ArtBlock(UiContext& context, double corner, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return std::min(width, maxSide_); }
  // The largest side the holder leaves it; true when that changed.
  bool setMaxSide(int side);
  int maxSide() const { return maxSide_; }
  // The square drawn, in the block's coordinates.
  QRectF tile() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // What the block shows: the artwork, or none and the placeholder's text.
  using Shown = std::pair<const void*, QString>;
  Shown shown() const;

  UiContext& context_;
  double corner_;
  int maxSide_ = QWIDGETSIZE_MAX;
  std::optional<Shown> painted_;  // at the last paint
};

class ProgressBar final : public QWidget {
 public:
  static constexpr int kRowHeight = 6;
  static constexpr double kOverhang = 14;

  // overlayHost: the card the wave is drawn over.
  ProgressBar(UiContext& context, QWidget* overlayHost, QWidget* parent = nullptr);
  ~ProgressBar() override;

  // The amplitude now: the faded value once nowPlaying changed, else 1 while playing and 0.
  double amp() const;
  const NowPlayingRules::WaveMotion& motion() const { return motion_; }
  FrameClock* frameClock() const { return clock_; }
  WaveCanvas* canvas() const;
  QString accessibleValue() const;

  // Reads the store again (nowPlaying, the motion setting).
  void refresh();
  // Advances the motion for a frame and paints the wave into the canvas rectangle.
  void paintWave(QPainter& painter, const QRectF& canvasRect);

 private:
  UiContext& context_;
  NowPlayingRules::WaveMotion motion_;
  std::optional<AnimatedValue> amp_;
  std::optional<bool> shownPlaying_;
  FrameClock* clock_;
  bool clockRequested_ = false;
  QPointer<WaveCanvas> canvas_;  // a child of the card, which may delete it first
  TransitionFrames* fadeFrames_;
};

class TransportRow final : public QWidget {
 public:
  TransportRow(UiContext& context, bool compact, QWidget* parent = nullptr);
  void refresh();
  // The buttons left to right.
  std::vector<QWidget*> buttons() const;

 private:
  UiContext& context_;
  bool compact_;
};

class DemoButton final : public QWidget {
 public:
  explicit DemoButton(UiContext& context, QWidget* parent = nullptr);
  void refresh();
  QWidget* button() const { return button_; }
  KitText* caption() const { return caption_; }

 private:
  UiContext& context_;
  QWidget* button_;
  KitText* caption_;
};

class ListenPlayerCard final : public QWidget {
 public:
  // overlayHost: the view the wave is drawn over, with room around the card for its overhang
  // (none: the card itself).
  explicit ListenPlayerCard(UiContext& context, QWidget* parent = nullptr, QWidget* overlayHost = nullptr);
  void refresh();
  ArtBlock* art() const { return art_; }
  KitText* title() const { return title_; }
  KitText* subtitle() const { return subtitle_; }
  KitText* elapsed() const { return elapsed_; }
  KitText* remaining() const { return remaining_; }
  KitText* badge() const { return badge_; }
  ProgressBar* bar() const { return bar_; }
  TransportRow* transport() const { return transport_; }
  DemoButton* demo() const { return demo_; }

 protected:
  // A click anywhere on the card is taken by the card and does nothing.
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  ArtBlock* art_;
  KitText* title_;
  KitText* subtitle_;
  KitText* elapsed_;
  KitText* badge_;
  KitText* remaining_;
  ProgressBar* bar_;
  TransportRow* transport_;
  DemoButton* demo_;
};

class SlimPlayerCard final : public QWidget {
 public:
  explicit SlimPlayerCard(UiContext& context, QWidget* parent = nullptr);
  void refresh();
  ProgressBar* bar() const { return bar_; }
  TransportRow* transport() const { return transport_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  KitText* title_;
  KitText* artist_;
  KitText* time_;
  ProgressBar* bar_;
  TransportRow* transport_;
};
