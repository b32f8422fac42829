#pragma once
// The Tune inspector's bass and target sections.
// - BassSection: one row per speaker that plays in the array (a routed channel), selected or
//   not: its name (D.ink when selected), its bass share while it carries SUB and the playing
//   report has a SUB lane, its room-correction pill ("EQ", a click toggles it) and its crossover
//   (XoverScrubber). Rows are kept by speaker, so a drag survives the redraws it causes.
// - TargetSection: three chips for the room-correction target of the next Tune run.
// Speaker names are drawn as typed. GUI thread.
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "ui/kit/KeyedRows.hpp"
#include "ui/paint/PaintedHelp.hpp"
#include "ui/tune/ReadoutScrubber.hpp"
#include "ui/kit/UiContext.hpp"

class ChipButton;
class ElidedText;
class KitText;
struct SpeakerDevice;

// One speaker's crossover: "%.0f Hz", 1.2 Hz per point (0.2 with Alt), 120 on a double click.
class XoverScrubber final : public ReadoutScrubber {
 public:
  XoverScrubber(UiContext& context, std::string device, QWidget* parent = nullptr);
};

// The "EQ" pill: filled D.ink with D.ground text while the speaker's correction is on, D.raised
// with D.ink3 text while bypassed; the pill with 3 points above and below takes the click.
class EqPill final : public QWidget, public PaintedElements {
 public:
  EqPill(UiContext& context, std::string device, QWidget* parent = nullptr);
  void setOn(bool on);
  bool isOn() const { return on_; }
  QColor fillColour() const;
  QColor textColour() const;
  std::vector<PaintedElement> accessibleElements() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  std::string device_;
  bool on_ = true;
  bool pressed_ = false;
};

class BassRow final : public QWidget {
 public:
  BassRow(UiContext& context, const std::string& id, QWidget* parent = nullptr);
  void setDevice(const SpeakerDevice& device, bool selected);

  ElidedText* name() const { return name_; }
  KitText* share() const { return share_; }
  EqPill* pill() const { return pill_; }
  XoverScrubber* scrubber() const { return scrubber_; }

 private:
  UiContext& context_;
  ElidedText* name_;
  KitText* share_;
  EqPill* pill_;
  XoverScrubber* scrubber_;
};

class BassSection final : public QWidget {
 public:
  explicit BassSection(UiContext& context, QWidget* parent = nullptr);
  void refresh();

  std::vector<BassRow*> rows() const { return rows_->inOrder(); }
  BassRow* row(const std::string& id) const { return rows_->find(id); }

 private:
  UiContext& context_;
  QWidget* rowsBox_;
  std::unique_ptr<KeyedRows<BassRow>> rows_;
};

class TargetSection final : public QWidget {
 public:
  explicit TargetSection(UiContext& context, QWidget* parent = nullptr);
  void refresh();

  const std::vector<ChipButton*>& chips() const { return chips_; }

 private:
  UiContext& context_;
  std::vector<ChipButton*> chips_;
};
