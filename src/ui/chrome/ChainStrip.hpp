#pragma once
// ChainStrip: the one-line picture of the signal path under the chrome bar: the Source item,
// the format button, the Engine chip and the Room chip, joined by links that move while audio
// flows and that show how the network-node links fare. A missing tap or a refused microphone
// turns the Source item into a button that opens Setup; the format button opens the format
// card.
//
// The strip holds a full and a compact form and shows the full one when its ideal width fits
// the width it is given, else the compact one (details shrink and end in "…", the format
// detail loses its transport suffix, the Room chip uses the compact sync text); it decides
// again on every resize and every store change it reads. It keeps no state of its own; each
// time the application becomes active it adds 1 to the store's setupTick, so the microphone
// answer is read again. GUI thread.
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "appservices/Permissions.hpp"
#include "store/AppStore.hpp"
#include "ui/kit/CountUp.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/UiContext.hpp"

class AppActivation;
class FrameClock;
class TransitionFrames;

// One labelled chip: label, value and detail on a D.surface capsule. With compress only the
// detail shrinks, cut at its end with "…". Its help is fullDetail when present, else detail.
class ChainChip final : public QWidget {
 public:
  ChainChip(UiContext& context, QString label, bool compress, QWidget* parent = nullptr);
  void setValues(const QString& value, const QString& detail, const std::optional<QString>& fullDetail = {});

  const QString& label() const { return label_; }
  const QString& value() const { return value_; }
  const QString& detail() const { return detail_; }
  // The detail as drawn at the chip's width.
  QString shownDetail() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double fixedWidth() const;
  UiContext& context_;
  QString label_;
  bool compress_;
  QString value_;
  QString detail_;
};

// The problem button that stands in for the Source chip: "Source", a dot, the problem and an
// underlined "Set up…" on a D.surface capsule, all of which takes the click.
class SourceProblemButton final : public QWidget {
 public:
  SourceProblemButton(UiContext& context, QWidget* parent = nullptr);
  void setProblem(const QString& title, const QString& help, const QString& accessibleName,
                  std::function<void()> action);
  const QString& title() const { return title_; }
  void press();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  QString title_;
  std::function<void()> action_;
};

// The channel-format chip as a button: the layout code, "Discrete" or "Stereo" over the
// detail, on a D.raised capsule. A new code counts to its numbers (CountUp).
class FormatChip final : public QWidget {
 public:
  FormatChip(UiContext& context, std::function<void()> action, QWidget* parent = nullptr);
  void setValues(const QString& code, const QString& detail, bool discrete);
  const QString& code() const { return code_; }
  // The code drawn now (counting to code()).
  QString shownCode() const { return shownCode_.text(); }
  const QString& detail() const { return detail_; }
  bool discrete() const { return discrete_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  UiContext& context_;
  std::function<void()> action_;
  QString code_;
  QString detail_;
  bool discrete_ = false;
  bool valuesSet_ = false;
  CountUp shownCode_;
  TransitionFrames* frames_;
};

// A connector between two chips: at least 20 wide, filling the free width, at most 42 high.
// Wounded: a dashed D.alert line with a dot at its centre; otherwise a 1-point bar. A flowing,
// unwounded link draws a moving highlight while motion is allowed, taking frames from the
// frame clock only then.
class ChainLink final : public QWidget {
 public:
  ChainLink(UiContext& context, FrameClock& clock, QWidget* parent = nullptr);
  void setState(bool flowing, AppStore::LinkHealth health);
  // The strip's hidden form asks for no frames.
  void setShown(bool shown);
  bool flowing() const { return flowing_; }
  AppStore::LinkHealth health() const { return health_; }
  bool highlighted() const;
  bool askingFrames() const { return asking_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void followClock();
  UiContext& context_;
  FrameClock& clock_;
  bool flowing_ = false;
  AppStore::LinkHealth health_ = AppStore::LinkHealth::clean;
  bool shown_ = true;
  bool asking_ = false;
};

class ChainStrip final : public QWidget {
 public:
  // What the strip is handed beyond the context. Absent ones are made by the strip: its own
  // frame clock (at the ambient rate: the links' highlight is a soft band drifting a few points
  // a frame) and activation signal, and the desktop's permission probe.
  struct Services {
    FrameClock* frameClock = nullptr;
    AppActivation* activation = nullptr;
    std::shared_ptr<PermissionProbe> permissions;
  };

  // The items of one form of the strip, left to right.
  struct Form {
    QWidget* row = nullptr;
    SourceProblemButton* problem = nullptr;
    ChainChip* source = nullptr;
    ChainLink* sourceLink = nullptr;
    FormatChip* format = nullptr;
    ChainLink* formatLink = nullptr;
    ChainChip* engine = nullptr;
    ChainLink* nodeLink = nullptr;
    ChainChip* room = nullptr;
    // The seven items in order (the Source item is the one shown).
    std::vector<QWidget*> items() const;
  };

  explicit ChainStrip(UiContext& context, QWidget* parent = nullptr);
  ChainStrip(UiContext& context, Services services, QWidget* parent = nullptr);
  ~ChainStrip() override;

  const Form& full() const { return full_; }
  const Form& compact() const { return compact_; }
  // The form shown now.
  const Form& shown() const { return compactShown_ ? compact_ : full_; }
  bool compactShown() const { return compactShown_; }
  FrameClock& frameClock() const { return *clock_; }

  // Reads the store again and decides the form.
  void refresh();
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  Form build(bool compact);
  void fill(Form& form, bool compact);
  void choose();

  UiContext& context_;
  FrameClock* clock_;
  std::shared_ptr<PermissionProbe> permissions_;
  Form full_;
  Form compact_;
  bool compactShown_ = false;
  // What the tap and the microphone answered, at the discovery epoch and setup tick they were
  // asked at.
  std::optional<std::pair<int, bool>> tap_;
  std::optional<std::pair<int, PermissionProbe::MicAuthorization>> microphone_;
};
