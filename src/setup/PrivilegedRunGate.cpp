#include "setup/PrivilegedRunGate.hpp"

namespace PrivilegedRunGate {

namespace {
bool gTaken = false;
}  // namespace

bool take() {
  if (gTaken) return false;
  gTaken = true;
  return true;
}

void release() { gTaken = false; }

bool taken() { return gTaken; }

}  // namespace PrivilegedRunGate
