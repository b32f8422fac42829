#pragma once
// The golden room of the given id, for the tests that plan, draw or render it.
#include <stdexcept>
#include <string>

#include "evaluation/layout/LayoutGoldenProgrammes.hpp"

inline const LayoutGolden::Fixture& goldenFixture(const std::string& id) {
  for (const LayoutGolden::Fixture& f : LayoutGolden::fixtures())
    if (f.id == id) return f;
  throw std::runtime_error("no fixture " + id);
}
