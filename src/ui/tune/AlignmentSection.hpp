#pragma once
// The Tune inspector's alignment section: every routed speaker with its drawn distance, the
// delay the drawn layout suggests and the delay in force (dragged with DelayScrubber, drawn on a
// mini bar), the provenance of its latency figure (ProvenanceTag), and "Align to layout" while
// the drawn layout and the delays in force disagree by more than a millisecond. Rows are kept
// by speaker while the speaker stays routed, so a drag survives the redraws it causes. Speaker
// names are drawn as typed. GUI thread.
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "store/rules/AppStoreRules.hpp"
#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KeyedRows.hpp"
#include "ui/paint/PaintedHelp.hpp"
#include "ui/tune/ReadoutScrubber.hpp"
#include "ui/kit/UiContext.hpp"

class ElidedText;
class KitText;
class WrappingText;

// A text button on a filled capsule (D.ink, label D.ground 11-point semibold, 24 high, 10 at the
// sides); the capsule takes the click.
class CapsuleTextButton final : public ClickArea, public PaintedElements {
 public:
  CapsuleTextButton(UiContext& context, QString label, QString help, std::function<void()> action,
                    QWidget* parent = nullptr);
  const QString& label() const { return label_; }
  std::vector<PaintedElement> accessibleElements() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool hits(QPointF point) const override;

 private:
  UiContext& context_;
  QString label_;
};

// One speaker's delay: "%+.1f ms", 0.12 ms per point (0.02 with Alt), zeroed by a double click.
class DelayScrubber final : public ReadoutScrubber {
 public:
  DelayScrubber(UiContext& context, std::string device, QWidget* parent = nullptr);
};

// Where a device's latency figure comes from: "mic", "self" or "est" on a faint tag.
class ProvenanceTag final : public QWidget {
 public:
  ProvenanceTag(UiContext& context, std::string uid, QWidget* parent = nullptr);
  // Asks the engine again.
  void refresh();
  const QString& word() const { return word_; }
  QColor textColour() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  std::string uid_;
  QString word_;
};

// A row's bar: the track, the delay in force and the suggestion's tick, on a 30 ms scale.
class AlignMiniBar final : public QWidget {
 public:
  explicit AlignMiniBar(UiContext& context, QWidget* parent = nullptr);
  void setValues(double suggestedMs, double appliedMs);
  QSize sizeHint() const override { return QSize(100, 10); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  double suggested_ = 0;
  double applied_ = 0;
};

class AlignRow final : public QWidget {
 public:
  AlignRow(UiContext& context, const std::string& uid, QWidget* parent = nullptr);
  void setSuggestion(const AppStoreRules::PlacementSuggestion& row, bool selected);

  ElidedText* name() const { return name_; }
  ProvenanceTag* tag() const { return tag_; }
  KitText* distance() const { return distance_; }
  DelayScrubber* scrubber() const { return scrubber_; }
  AlignMiniBar* bar() const { return bar_; }

 private:
  ElidedText* name_;
  ProvenanceTag* tag_;
  KitText* distance_;
  DelayScrubber* scrubber_;
  AlignMiniBar* bar_;
};

class AlignmentSection final : public QWidget {
 public:
  explicit AlignmentSection(UiContext& context, QWidget* parent = nullptr);

  // Reads the store (and the engine's provenance words) again.
  void refresh();

  CapsuleTextButton* alignButton() const { return button_; }
  WrappingText* emptyText() const { return empty_; }
  WrappingText* footnote() const { return footnote_; }
  // The rows now shown, in order.
  std::vector<AlignRow*> rows() const { return rows_->inOrder(); }
  AlignRow* row(const std::string& uid) const { return rows_->find(uid); }

 private:
  UiContext& context_;
  CapsuleTextButton* button_;
  WrappingText* empty_;
  QWidget* rowsBox_;
  WrappingText* footnote_;
  std::unique_ptr<KeyedRows<AlignRow>> rows_;
};
