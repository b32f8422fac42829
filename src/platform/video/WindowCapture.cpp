/*
 * Keeps one capture source for the whole process behind a mutex; callers share ownership, so a
 * replaced source lives on while someone holds it.
 */
#include "platform/video/WindowCapture.hpp"

#include <mutex>

namespace {
std::mutex sourceMutex;
std::shared_ptr<WindowCapture>& source() {
  static std::shared_ptr<WindowCapture> current = std::make_shared<NoWindowCapture>();
  return current;
}
}  // namespace

std::shared_ptr<WindowCapture> defaultWindowCapture() {
  std::lock_guard guard(sourceMutex);
  return source();
}

void setDefaultWindowCapture(std::shared_ptr<WindowCapture> replacement) {
  std::lock_guard guard(sourceMutex);
  // Null brings back the source without windows.
  source() = replacement ? std::move(replacement) : std::make_shared<NoWindowCapture>();
}
