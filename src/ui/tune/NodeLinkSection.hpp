#pragma once
// The Tune inspector's sections for one network speaker node:
// - NodeLinkSection: how the node's audio link behaves (playout, buffer, transport, servo skips,
//   delivery holes, healed audio, tier, link budget), the jitter margin with its chips and
//   sentence, signing, a withheld stream, and ForgetNodeRow;
// - ForgetNodeRow: the chip that forgets a listed node after a confirmation (or, for the
//   primary node, why it cannot be forgotten here);
// - ZoneSection: array member or zone, the zone's lag and tier, and the whole-home switch.
// Each copies what it shows once per redraw (the probe's telemetry under the probe's lock, the
// sent tier and the withheld flag under the tier book's lock), redraws on every meter tick and
// on the store changes it reads, and updates its widgets in place. Node names are shown as
// plain text. GUI thread.
#include <QWidget>
#include <string>
#include <vector>

#include "ui/kit/UiContext.hpp"

class ChipButton;
class DockSwitch;
class KitText;
class WrappingText;

// A label and a value on one line (the label D.ink2 11 pt, the value monospaced D.ink 10.5 pt).
class FactRowView final : public QWidget {
 public:
  FactRowView(UiContext& context, const QString& label, QWidget* parent = nullptr);
  void setValue(const QString& value);
  void setHelp(const QString& help);
  QString labelText() const;
  QString valueText() const;

 private:
  KitText* label_;
  KitText* value_;
};

class ForgetNodeRow final : public QWidget {
 public:
  ForgetNodeRow(UiContext& context, std::string uid, QWidget* parent = nullptr);
  void refresh();

  bool confirming() const { return confirming_; }
  ChipButton* forgetChip() const { return chip_; }
  WrappingText* primaryText() const { return primaryText_; }
  // The chip's press: presents the confirmation and forgets the node when it is confirmed.
  void confirmForget();

 private:
  UiContext& context_;
  std::string uid_;
  bool confirming_ = false;
  ChipButton* chip_;
  WrappingText* primaryText_;
};

class NodeLinkSection final : public QWidget {
 public:
  NodeLinkSection(UiContext& context, std::string uid, QWidget* parent = nullptr);
  void refresh();

  // The fact rows (visible or not) by label, and the rows now shown in order, for tests.
  FactRowView* row(const QString& label) const;
  std::vector<QString> visibleRowLabels() const;
  ChipButton* jitterDown() const { return down_; }
  ChipButton* jitterUp() const { return up_; }
  ChipButton* jitterAuto() const { return auto_; }
  KitText* marginText() const { return margin_; }
  WrappingText* jitterSentence() const { return sentence_; }
  ForgetNodeRow* forgetRow() const { return forget_; }

 private:
  UiContext& context_;
  std::string uid_;
  std::vector<FactRowView*> rows_;
  QWidget* jitterRow_;
  ChipButton* down_;
  ChipButton* up_;
  ChipButton* auto_;
  KitText* margin_;
  WrappingText* sentence_;
  ForgetNodeRow* forget_;
  int marginMs_ = 0;
  bool automatic_ = true;
};

class ZoneSection final : public QWidget {
 public:
  ZoneSection(UiContext& context, std::string uid, QWidget* parent = nullptr);
  void refresh();

  WrappingText* primaryText() const { return primaryText_; }
  QWidget* choiceRow() const { return choice_; }
  ChipButton* memberChip() const { return member_; }
  ChipButton* zoneChip() const { return zone_; }
  QWidget* lagRow() const { return lagRow_; }
  ChipButton* lagDown() const { return lagDown_; }
  ChipButton* lagUp() const { return lagUp_; }
  KitText* lagText() const { return lag_; }
  QWidget* tierRow() const { return tierRow_; }
  ChipButton* lightChip() const { return light_; }
  ChipButton* fullChip() const { return full_; }
  WrappingText* zoneSentence() const { return sentence_; }
  DockSwitch* wholeHomeSwitch() const { return switch_; }
  WrappingText* wholeHomeStatus() const { return status_; }

 private:
  UiContext& context_;
  std::string uid_;
  WrappingText* primaryText_;
  QWidget* choice_;
  ChipButton* member_;
  ChipButton* zone_;
  QWidget* lagRow_;
  ChipButton* lagDown_;
  ChipButton* lagUp_;
  KitText* lag_;
  QWidget* tierRow_;
  ChipButton* light_;
  ChipButton* full_;
  WrappingText* sentence_;
  DockSwitch* switch_;
  WrappingText* status_;
  bool isZone_ = false;
  bool zoneFull_ = false;
  int zoneLagMs_ = 0;
};
