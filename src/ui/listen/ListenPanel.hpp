#pragma once
// ui/listen: the Listen mode: the room stage with its nodes, overlays and controls, the player
// cards and the right-hand panel.
//
// ListenPanel: the right-hand column in Listen mode. For one selected speaker: its kind, name and
// state line, the lanes it plays, its measured room response when the engine has one, and chips
// to solo, mute or hide it. For several: the linked list with per-speaker chips and the group
// chips. With none: a prompt to click a speaker. While the array plays, the now-playing card
// stands below. It keeps no state: it rebuilds from the store when the selection, the speakers or
// `live` change, and on every meter tick refreshes the state line (rebuilding when the lanes or
// the room response changed). It fills its column's height; the card's art square shrinks to
// leave room for the rest of the content. GUI thread.
#include <QWidget>
#include <functional>
#include <string>

#include "model/SpeakerDevice.hpp"
#include "ui/kit/UiContext.hpp"

class QVBoxLayout;
class ResponseCurveView;
class WrappingText;

class ListenPanel final : public QWidget {
 public:
  // Makes the now-playing card shown while the array plays (none: no card), given the panel as
  // the view the card may draw beyond its own edges on.
  using CardFactory = std::function<QWidget*(QWidget* overlayHost)>;

  explicit ListenPanel(UiContext& context, CardFactory playerCard = {}, QWidget* parent = nullptr);

  // Reads the store again and rebuilds the content.
  void rebuild();

  // The parts, for tests and the gallery (null when not shown).
  QWidget* playerCard() const { return card_; }
  WrappingText* stateLineText() const { return stateLine_; }
  ResponseCurveView* roomResponse() const { return curve_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void content(const SpeakerDevice& device);
  void multi(const std::vector<SpeakerDevice>& selection);
  void empty();
  std::string stateLine(const SpeakerDevice& device) const;
  // What the one-speaker view fetched from the store and the engine (hasCurve: whether the
  // engine has a tune curve for it), to see whether a tick changed more than the state line.
  std::string fetchedSignature(const SpeakerDevice& device, bool hasCurve) const;
  void onTick();
  // Sizes the card's art to the height the rest of the content leaves.
  void fitArt();

  UiContext& context_;
  CardFactory cardFactory_;
  QVBoxLayout* column_;
  QWidget* body_ = nullptr;
  QWidget* card_ = nullptr;
  WrappingText* stateLine_ = nullptr;
  ResponseCurveView* curve_ = nullptr;
  std::string shownId_;
  std::string shownSignature_;
};
