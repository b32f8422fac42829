#pragma once
// Two plain capsule buttons of the Engineer panel (no bezel; the whole capsule takes clicks):
// - RaisedCapsuleButton: a label on a D.raised capsule, a fixed height and side inset (the link
//   budget's "Default", "Export diagnostics");
// - OutlineCapsuleButton: a letter-spaced label on a faint D.ink capsule with a 1-point D.ink
//   outline inside its edge, lit or dim (the sync tracker's AUTO, the TV face chips). Lit: the
//   label D.ink, fill 16 %, outline 35 %; dim: the label D.ink2, fill 5 %, outline 10 %.
// Neither touches the store: the owner hands in the action and sets the lit state. GUI thread.
#include <QFont>
#include <QWidget>
#include <functional>

#include "ui/kit/ClickArea.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/UiContext.hpp"

class RaisedCapsuleButton final : public ClickArea {
 public:
  RaisedCapsuleButton(UiContext& context, QString label, QFont font, double sideInset, double height,
                      std::function<void()> action, QWidget* parent = nullptr);
  const QString& label() const { return label_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  QString label_;
  QFont font_;
  double sideInset_;
  double height_;
};

class OutlineCapsuleButton final : public ClickArea, public SelectableButton {
 public:
  OutlineCapsuleButton(UiContext& context, QString label, QFont font, QMarginsF inset, std::function<void()> action,
                       QWidget* parent = nullptr);
  void setLit(bool lit);
  bool lit() const { return lit_; }
  bool selected() const override { return lit_; }
  const QString& label() const { return label_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  QString label_;
  QFont font_;
  QMarginsF inset_;
  bool lit_ = false;
};
