#pragma once
// ui/tune: the Tune mode's inspector and its sections (roles, alignment, calibration, node link,
// bass, adjustments), with the scrubbers, the canonical room and the voicing pad they draw.
//
// TuneInspector: the right-hand panel of Tune mode. A fixed header (InspHeader) over a column of
// tuning sections that scrolls (a plain column at full height in the snapshot mode): "Behaves
// as" for a single speaker, roles, alignment, calibration, a network node's link and zone
// sections, bass, target, adjust, the voicing pad and the suggestion footnote. The column is
// built once; rows are shown, hidden or swapped as the selection changes. While nothing is
// selected a veil (InspEmptyVeil) covers the column, fading with the selection. GUI thread.
#include <QWidget>
#include <set>
#include <string>

#include "ui/kit/UiContext.hpp"

class AdjustSection;
class AlignmentSection;
class BassSection;
class CalibrationSection;
class CanonicalRoom;
class InspHeader;
class NodeLinkSection;
class OpacityFade;
class QScrollArea;
class QVBoxLayout;
class RolesSection;
class TargetSection;
class VoicingPad;
class WrappingText;
class ZoneSection;

// The veil over the column while nothing is selected: a ring and two lines on D.surface at 88 %,
// drawn inside the frame's rounded corners.
class InspEmptyVeil final : public QWidget {
 public:
  InspEmptyVeil(UiContext& context, const QWidget* frame, QWidget* parent = nullptr);

  static constexpr double kSurfaceOpacity = 0.88;
  static constexpr double kRingSize = 54;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  const QWidget* frame_;
};

class TuneInspector final : public QWidget {
 public:
  explicit TuneInspector(UiContext& context, QWidget* parent = nullptr);

  static constexpr double kCorner = 16;
  // Room kept below (or above) the role row the column brings into view.
  static constexpr int kRevealMargin = 10;

  // Reads the selection and the footnote texts again.
  void refresh();

  // The parts, for tests and the gallery.
  InspHeader* header() const { return header_; }
  InspEmptyVeil* veil() const { return veil_; }
  OpacityFade* veilFade() const { return veilFade_; }
  QScrollArea* scroller() const { return scroller_; }  // null in the snapshot mode
  QWidget* sections() const { return sections_; }
  QWidget* behavesAsBlock() const { return behavesAs_; }
  CanonicalRoom* canonicalRoom() const { return room_; }
  RolesSection* rolesSection() const { return roles_; }
  AlignmentSection* alignmentSection() const { return alignment_; }
  CalibrationSection* calibrationSection() const { return calibration_; }
  QWidget* nodeBlock() const { return nodeBlock_; }
  NodeLinkSection* nodeLinkSection() const { return nodeLink_; }
  ZoneSection* zoneSection() const { return zone_; }
  BassSection* bassSection() const { return bass_; }
  TargetSection* targetSection() const { return target_; }
  AdjustSection* adjustSection() const { return adjust_; }
  VoicingPad* voicingPad() const { return pad_; }
  QWidget* footnote() const { return footnote_; }
  WrappingText* suggestionLine() const { return suggestion_; }
  WrappingText* polarityLine() const { return polarity_; }
  // The column's rows now shown, top to bottom (the wrappers of the rows above).
  std::vector<QWidget*> visibleRows() const;
  // The role editor of the first selected speaker (null when nothing is selected), which the
  // column brings into view when a speaker is selected.
  QWidget* revealedRow() const;
  // Scrolls the column by the least that shows revealedRow() whole (the scroller only).
  void revealSelection();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void setNodeUid(const std::string& uid);

  UiContext& context_;
  InspHeader* header_;
  InspEmptyVeil* veil_;
  OpacityFade* veilFade_;
  QScrollArea* scroller_ = nullptr;
  QWidget* sections_;
  QVBoxLayout* column_;
  QWidget* behavesAs_;
  QVBoxLayout* behavesLayout_;
  CanonicalRoom* room_ = nullptr;
  RolesSection* roles_;
  AlignmentSection* alignment_;
  CalibrationSection* calibration_;
  QWidget* nodeBlock_;
  QVBoxLayout* nodeLayout_;
  std::string nodeUid_;
  std::set<std::string> revealedFor_;
  NodeLinkSection* nodeLink_ = nullptr;
  ZoneSection* zone_ = nullptr;
  BassSection* bass_;
  TargetSection* target_;
  AdjustSection* adjust_;
  VoicingPad* pad_;
  QWidget* footnote_;
  WrappingText* suggestion_;
  WrappingText* polarity_;
};
