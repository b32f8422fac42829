#pragma once
// StageNode: one speaker on the room stage (SoundstageView): the view-local state of its node,
// its animations, its paint and its hit test. GUI thread.
#include <QPointF>
#include <QRectF>
#include <QRegion>
#include <optional>
#include <string>
#include <utility>

#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/StageRules.hpp"

class QPainter;
struct HaloPicture;

// Which halo pictures a node draws and where: the glow and the peak ring are drawn from images
// kept per hundredth of level, so two equal states put the same pixels on the stage.
struct HaloState {
  QPointF centre;      // the marker's centre
  int glowStep = -1;   // the glow's level in hundredths; -1: no glow
  int ringStep = -1;   // the peak ring's level in hundredths; -1: no ring
  double ringOpacity = 0;
  double ratio = 1;    // the device-pixel ratio it is drawn at
  bool operator==(const HaloState&) const = default;

  // Where the glow colours pixels (the disc inside 0.7 of its radius), and where the ring does
  // (the thin annulus around its circle), as bands that hug both shapes.
  QRegion glowArea() const;
  QRegion ringArea() const;
  // The square around both.
  QRectF bounds() const;
};

// One speaker on the stage: the view-local state of its node and its paint and hit tests.
// Owned by the stage, one per speaker id; made when the speaker appears and dropped when it
// leaves (popping its cursor if it pushed one).
class StageNode {
 public:
  StageNode(std::string id, double initialLevel) : id(std::move(id)), level(initialLevel) {}
  ~StageNode();
  StageNode(const StageNode&) = delete;
  StageNode& operator=(const StageNode&) = delete;

  // The node's frame (170 wide) centred on its stage point, and its marker's centre.
  static QRectF frame(QPointF centre);
  static QPointF markerCentre(const QRectF& frame);

  void paint(QPainter& painter, const UiContext& context, const SpeakerDevice& device,
             const StageRules::NodeInputs& inputs, const QRectF& frame, std::optional<std::string> trim,
             double now) const;
  // paint() in its two parts: the peak ring and the glow (which move with the level), then the
  // node itself (marker, selection ring, tags and rows), each at the look's opacity.
  // With within, only the parts of the halos' pictures that meet it are drawn.
  void paintHalos(QPainter& painter, const UiContext& context, const StageRules::NodeLook& look, const QRectF& frame,
                  double now, const std::optional<QRectF>& within = std::nullopt) const;
  // The halos paintHalos draws at t, centred on the marker: the peak ring, then the glow, each
  // picture with the opacity it is drawn at (the painter's opacity times the look's, and the
  // ring's own).
  struct HaloDraw {
    const HaloPicture* picture = nullptr;
    double opacity = 1;
  };
  struct HaloDraws {
    QPointF centre;
    int count = 0;
    HaloDraw draws[2];
  };
  // factor magnifies the pictures (see HaloPicture).
  HaloDraws halos(const UiContext& context, const StageRules::NodeLook& look, const QRectF& frame, double now,
                  double ratio, double opacity, int factor = 1) const;
  // Draws them at their opacities (the painter's opacity is put back); with within, only the
  // pieces that meet it.
  static void drawHalos(QPainter& painter, const HaloDraws& halos, double ratio, const std::optional<QRectF>& within);
  void paintBody(QPainter& painter, const UiContext& context, const SpeakerDevice& device,
                 const StageRules::NodeInputs& inputs, const StageRules::NodeLook& look, const QRectF& frame,
                 const std::optional<std::string>& trim) const;
  // The look drawn now: within a look change, colours and opacity fade from the previous look.
  StageRules::NodeLook shownLook(const StageRules::NodeInputs& inputs) const;
  // What the halos cover at now (empty when neither is drawn), and what the node's body may
  // cover at most (its status line and tags reach beyond the frame).
  QRectF haloRect(const QRectF& frame, double now) const;
  HaloState haloState(const QRectF& frame, double now, double ratio) const;
  // What a repaint must cover for the halos to go from the painted state to now: the glow's
  // area when the glow changed, the ring's when the ring did, both halos' squares when the node
  // moved or the pixel ratio changed (everything when nothing was painted yet).
  static QRegion haloChange(const std::optional<HaloState>& painted, const HaloState& now);
  // haloChange from the painted state, kept while both states stay the same (a level frame asks
  // for it when it marks the frame and again when the frame clock repaints).
  QRegion changeSincePainted(const HaloState& now) const;
  static QRectF bodyArea(const QRectF& frame);
  // Follows the node's inputs: a change of flowing, or of the unassigned look (asleep or
  // unrouted), fades the colours and opacity over 0.25 s, ease-in-out.
  void follow(const StageRules::NodeInputs& inputs);
  // True while the marker's scale or the look still moves.
  bool animating() const;
  bool hit(const QRectF& frame, QPointF point) const { return frame.contains(point); }

  // Hover: the marker grows; in Tune mode the open-hand cursor is pushed once.
  void hoverEnter(bool tune);
  void hoverLeave();

  const std::string id;
  StageRules::NodeLevel level;
  bool hovering = false;
  bool cursorPushed = false;
  bool dropTargeted = false;
  AnimatedValue markerScale{Spring{0.25, 0.7}, 1.0};
  // The look faded from (previous) to the current one: 0 … 1.
  std::optional<StageRules::NodeLook> previousLook;
  std::optional<StageRules::NodeLook> lastLook;
  AnimatedValue lookFade{Curve{Curve::Easing::easeInOut, 0.25}, 1.0};
  std::optional<std::pair<bool, bool>> shownState;  // (flowing, unassigned) last followed
  // The selection ring enters and leaves with opacity and a scale from 0.6: 0 … 1.
  AnimatedValue ringIn{Curve{Curve::Easing::easeInOut, 0.25}, 0.0};
  std::optional<bool> shownSelected;
  // The trim tag fades in and out (0 … 1) over 0.25 s, ease-in-out; the last text stays drawn
  // while it fades out.
  void followTrim(const std::optional<std::string>& trim, const UiContext& context);
  AnimatedValue trimIn{Curve{Curve::Easing::easeInOut, 0.25}, 0.0};
  std::optional<std::string> shownTrim;
  // Where the node is drawn (stage fractions): it springs (0.3 s, damping 0.8) to a new
  // position, as an applied arrangement moves it, but follows the stage's own drag at once.
  void followPosition(double x, double y, bool jump, const UiContext& context);
  QPointF shownPosition() const;
  AnimatedValue shownX{Spring{0.3, 0.8}, 0.0};
  AnimatedValue shownY{Spring{0.3, 0.8}, 0.0};
  bool placed = false;
  // The halos' rectangle and state at the last paint (a shrinking glow repaints where it was).
  mutable QRectF paintedHalo;
  mutable std::optional<HaloState> paintedHalos;

 private:
  struct KeptChange {
    std::optional<HaloState> painted;
    HaloState now;
    QRegion region;
  };
  mutable std::optional<KeptChange> keptChange_;
};
