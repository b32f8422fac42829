#pragma once
// The tap installer's tests point every location it touches at a temporary system root.
#include "model/TapInstaller.hpp"
#include "support/TempDir.hpp"

// Points every location at a temporary system root while it lives.
struct TapSystemRoot {
  TempDir dir{"quillary-tap-root"};
  TapSystemRoot() { TapInstaller::setSystemRootForTests(dir.path()); }
  ~TapSystemRoot() { TapInstaller::setSystemRootForTests({}); }
};
