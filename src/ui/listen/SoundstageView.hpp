#pragma once
// SoundstageView: the room stage. One widget paints the backdrop (room outline and rings), the
// beams, the radar sweep, every speaker node and the listener glyph, and does its own hit
// testing: a node's glow and peak ring reach far beyond its 170-point frame and over its
// neighbours, and the stacking order (y × 10 + 3, lower on the stage drawn over higher) must
// hold for painting and for clicks alike, which child widgets (clipped to their own
// rectangles, stacked in creation order) would not give. What reaches beyond the stage's own
// rectangle is clipped by the widget.
//
// The chrome (heading, hint and buttons), the hidden-speakers menu, the colour key with the
// room-width scrubber and the empty prompt are child widgets over the stage. Outside Tune mode
// the key and the listener let the pointer through; the heading column never takes it.
//
// Stage coordinates are the widget's own: a normalised position (x, y) is drawn at
// (W × x, H × y). In Tune mode speakers and the listener are dragged (after 10 points). Role
// codes dropped as plain text onto a node go to the store. GUI thread.
#include <QRegion>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/listen/HaloPicture.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/paint/PaintedHelp.hpp"
#include "ui/listen/StageNode.hpp"
#include "ui/kit/UiContext.hpp"
#include "uilogic/StageRules.hpp"

class FrameClock;
class HiddenSpeakersMenu;
class KitText;
class PixelTarget;
class QPainter;
class RoomWidthScrubber;
class StageButton;
class StageKey;
class StageOpaquePart;
class StagePrompt;
class TransitionFrames;
struct PaintedLayer;

struct StagePictures;

class SoundstageView final : public QWidget, public PaintedElements {
 public:
  explicit SoundstageView(UiContext& context, QWidget* parent = nullptr);
  ~SoundstageView() override;

  // "No speakers nearby" / "n speakers nearby · k in the array".
  static std::string headline(int nearby, int inArray) { return StageRules::headline(nearby, inArray); }

  // Reads the store again (the StoreSignal calls it).
  void refresh();

  // The role drop handler: the first string, when it is a role code, goes to the store for
  // the speaker; false (refused) otherwise.
  bool dropStrings(const std::vector<std::string>& strings, const std::string& deviceId);
  // Whether this stage takes drops at all (never in the snapshot mode or off screen).
  bool acceptsRoleDrops() const;

  // Parts, for the tests and the gallery.
  const std::map<std::string, std::unique_ptr<StageNode>>& nodes() const { return nodes_; }
  StageNode* node(const std::string& id) const;
  // The id of the node drawn on top at a point, if any.
  std::optional<std::string> nodeAt(QPointF point) const;
  // The node's frame and marker centre in the stage.
  QRectF nodeFrame(const std::string& id) const;
  QPointF listenerPoint() const;
  QRectF listenerRect() const;
  bool listenerCursorPushed() const { return listenerCursorPushed_; }
  void setDropTarget(const std::optional<std::string>& id);
  StageButton* rescanButton() const { return rescan_; }
  StageButton* selectAllButton() const { return selectAll_; }
  StageButton* clearButton() const { return clear_; }
  HiddenSpeakersMenu* hiddenMenu() const { return hidden_; }
  QWidget* statusKey() const;
  RoomWidthScrubber* roomWidthScrubber() const;
  QWidget* emptyPrompt() const;
  KitText* heading() const { return heading_; }
  KitText* hint() const { return hint_; }
  QWidget* headingColumn() const { return column_; }
  FrameClock* radarClock() const { return radarClock_; }
  // True when the last paint drew the radar.
  bool radarShown() const;
  // What the level frames repaint now: where the nodes' halos changed since they were painted
  // (and the bodies of animating nodes).
  QRegion movingRegion() const { return haloRegion(); }
  // On pixels the still parts come from layers; off, every part is drawn as such. Either way
  // the layers kept so far are dropped (the tests compare kept layers with new ones).
  void setStillLayers(bool on);
  // On (the default), a layered paint writes the layers straight into an image painter's pixels
  // where it can (see PixelTarget); off, it draws them through the painter (the tests compare).
  void setPixelWrites(bool on) { pixelWrites_ = on; }

  std::vector<PaintedElement> accessibleElements() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  friend class StageOpaquePart;
  void syncNodes();
  // Reads what each node is drawn from (the frames between refreshes draw from it).
  void readNodes();
  void updateLevels();
  void updateRadar();
  // Repaints every frame while a node's level, marker or look still moves.
  void startFrames();
  void layoutOverlays();
  void hoverAt(QPointF point);
  void clearHover();
  void paintBackdrop(QPainter& painter, double W, double H, QPointF L) const;
  // The room's still parts (fill, outline, rings, beams) and the radar over them.
  void paintStill(QPainter& painter, double W, double H, QPointF L) const;
  void paintRadar(QPainter& painter, double W, double H, QPointF L) const;
  // Paints region (of the stage) with the painter of the stage or of its opaque part.
  void paintStage(QPainter& painter, const QRegion& region);
  // Repaints the whole stage, its halos as they are now; or a region of it.
  void repaintWhole();
  void repaintRegion(const QRegion& region);
  // The opaque part covers the stage but its corners while the pixel ratio is whole (on a
  // fractional one the stage's edges are not whole pixels: the stage paints itself whole).
  void placeOpaquePart();
  // Every part drawn as such (for recording devices) or the still parts from their layers.
  void paintDirect(QPainter& painter);
  void paintLayered(QPainter& painter, const QRegion& region);
  // A node as a layered paint draws it: its look, where its halos and body reach and the layer
  // its body comes from (none while its look or marker moves: then it is drawn as such).
  struct NodePlan {
    const SpeakerDevice* device = nullptr;
    StageNode* node = nullptr;
    const StageRules::NodeInputs* in = nullptr;
    QRectF frame;
    const std::optional<std::string>* trim = nullptr;
    StageRules::NodeLook look;
    QRect halos;
    QRect body;
    const PaintedLayer* layer = nullptr;
    bool animating = false;
    StageNode::HaloDraws haloDraws;
    // On pixels (see PixelTarget): each halo's pieces in the device pixels they land on, top to
    // bottom; none for a halo the painter draws.
    struct DevicePiece {
      QRect at;
      const HaloPicture::Piece* piece = nullptr;
    };
    std::vector<DevicePiece> devicePieces[2];
  };
  // Paints a part of a layered paint by writing the painter's pixels (see PixelTarget); false
  // (nothing drawn) when the part cannot be.
  bool paintPartOnPixels(PixelTarget& pixels, QPainter& painter, const QRect& part, const std::vector<NodePlan>& plans,
                         double ratio);
  // The node's body as a layer, made again when what it is painted from changed.
  const PaintedLayer& bodyLayer(const SpeakerDevice& d, StageNode& n, const StageRules::NodeInputs& in,
                                const StageRules::NodeLook& look, const QRectF& frame,
                                const std::optional<std::string>& trim, double ratio, int factor);
  // Repaints what a refresh changed: everything when a still part changed, else only where
  // halos are or were.
  void repaintChanged();
  // Each node in drawing order with its inputs and trim tag (as the last refresh read them) and
  // its frame.
  void forEachNode(const std::function<void(const SpeakerDevice&, StageNode&, const StageRules::NodeInputs&,
                                            const QRectF&, const std::optional<std::string>&)>& visit) const;
  // Where the halos changed since the last paint (see StageNode::haloChange), with the bodies
  // of nodes whose look or marker moves.
  QRegion haloRegion() const;
  void paintListener(QPainter& painter, QPointF L) const;
  bool tune() const;

  UiContext& context_;
  std::map<std::string, std::unique_ptr<StageNode>> nodes_;
  // What each node is drawn from, in drawing order, as the last refresh read it from the store.
  struct DrawnNode {
    SpeakerDevice device;
    Grade grade;  // read once a refresh: the node's badge and its help text
    StageRules::NodeInputs in;
    std::optional<std::string> trim;
  };
  std::vector<DrawnNode> drawn_;
  mutable std::optional<QSizeF> youSize_;  // the listener glyph with its label
  // The drags' anchors: a speaker's position, or the listener's, when its drag began.
  std::map<std::string, StageRules::Point> dragBase_;
  std::optional<StageRules::Point> youBase_;
  struct Press {
    QPointF at;
    std::optional<std::string> node;  // pressed on a node
    bool listener = false;            // pressed on the listener (Tune mode)
    bool dragging = false;
    Qt::KeyboardModifiers modifiers;
  };
  std::optional<Press> press_;
  bool listenerHover_ = false;
  bool listenerCursorPushed_ = false;
  FrameClock* radarClock_;
  bool radarWanted_ = false;
  TransitionFrames* frames_;
  RegionToolTips* tips_;
  std::unique_ptr<StagePictures> pictures_;
  bool stillLayers_ = true;
  bool pixelWrites_ = true;
  // The time the halos are drawn at: when the last repaint was asked for. Every paint until the
  // next ask draws them at that time, so the corners' paint and the opaque part's that follows it
  // agree, and a partial repaint covers all that changed up to it.
  mutable std::optional<double> haloTime_;
  StageOpaquePart* opaquePart_ = nullptr;

  QWidget* column_ = nullptr;
  KitText* heading_ = nullptr;
  KitText* hint_ = nullptr;
  QWidget* buttons_ = nullptr;
  HiddenSpeakersMenu* hidden_ = nullptr;
  StageButton* selectAll_ = nullptr;
  StageButton* clear_ = nullptr;
  StageButton* rescan_ = nullptr;
  StageKey* key_ = nullptr;
  StagePrompt* prompt_ = nullptr;
};
