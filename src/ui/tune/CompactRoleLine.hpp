#pragma once
// CompactRoleLine: the one-line summary of a speaker that is not selected in the Roles section:
// its name, its routing badge (or "unrouted"), a live dot while it is heard and a chevron. A
// click anywhere makes that speaker the only selected one. GUI thread.
#include <QWidget>

#include "model/SpeakerDevice.hpp"
#include "ui/kit/ClickArea.hpp"
#include "ui/kit/UiContext.hpp"

class KitText;
class StateDot;

class CompactRoleLine final : public ClickArea {
 public:
  CompactRoleLine(UiContext& context, const SpeakerDevice& device, QWidget* parent = nullptr);

  // A newer copy of the speaker (the section hands it in on every redraw).
  void setDevice(const SpeakerDevice& device);
  const std::string& deviceId() const { return device_.id; }
  KitText* nameText() const { return name_; }
  KitText* badgeText() const { return badge_; }
  bool showsDot() const;

 private:
  UiContext& context_;
  SpeakerDevice device_;
  KitText* name_;
  KitText* badge_;
  StateDot* dot_;
  QWidget* chevron_;
};
