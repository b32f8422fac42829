#pragma once
// SetupFold: the Setup sheet's fold button: a chevron (turned a quarter to point down while
// open, in a 0.18 s ease-in-out), the label and a flexible space, the whole width answering
// clicks. For accessibility it is a button whose value is "expanded" or "collapsed". The owner
// shows or hides the content. GUI thread.
#include <QString>

#include "ui/kit/ClickArea.hpp"
#include "ui/kit/KitAnimation.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/kit/UiContext.hpp"

class SetupFold final : public ClickArea {
 public:
  static constexpr double kTurnSeconds = 0.18;

  SetupFold(UiContext& context, QString label, std::function<void()> onPress, QWidget* parent = nullptr);
  void setOpen(bool open);
  bool isOpen() const { return open_; }
  const QString& label() const { return label_; }
  QString accessibleValue() const;
  // The chevron's turn now, in degrees (0 closed, 90 open).
  double chevronDegrees() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  UiContext& context_;
  QString label_;
  bool open_ = false;
  AnimatedValue turn_;
  TransitionFrames frames_;
};
