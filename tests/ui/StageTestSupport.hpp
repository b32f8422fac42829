#pragma once
// What the stage view's tests share: the stage's size and a routed speaker at a stage place.
#include <QSize>
#include <string>

#include "support/ui/UiFixture.hpp"

namespace {

constexpr QSize kStage(1000, 700);

// A routed speaker at a stage position.
SpeakerDevice placed(const std::string& id, double x, double y, RoleSet roles = {Role::L}) {
  SpeakerDevice d = makeSpeaker(id, {roles});
  d.x = x;
  d.y = y;
  return d;
}

}  // namespace
