#pragma once
// ui/kit: the views' building blocks that every panel shares: the context each view is handed, the
// kit (fonts, text, shapes, menus, scrolling, input, animation), labels and text forms, popovers,
// controls, glyphs, symbols and the response curve.
//
// UiContext: what every view is handed at construction (no global store): the store and its
// StoreSignal (both absent for views that only draw values handed to them), the appearance,
// the motion setting and the flag offscreenRender. GUI thread.
//
// offscreenRender tells a view that it is drawn into an image rather than shown in a window,
// so that it leaves out what only works live. Nothing in the system sets it: in the window it
// reads false.
#include <QColor>
#include <memory>

#include "ui/bridge/UiColours.hpp"

class AnimatedValue;
class AppStore;
class StoreSignal;
class UiAppearance;
class UiMotion;

struct UiContext {
  std::shared_ptr<AppStore> store;
  StoreSignal* storeSignal = nullptr;
  UiAppearance* appearance = nullptr;
  UiMotion* motion = nullptr;
  bool offscreenRender = false;

  // The appearance now (light without an appearance source).
  Appearance currentAppearance() const;
  bool reduceMotion() const;
  // Moves an animated value to a new target: animated from what it shows now, or at once when
  // the user asked for reduced motion.
  void animate(AnimatedValue& value, double target) const;
  // A token for the current appearance, with the view's opacity applied.
  QColor colour(const ColourToken& token, double opacity = 1.0) const {
    return tokenColour(token, currentAppearance(), opacity);
  }
};
