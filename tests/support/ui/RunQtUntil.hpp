#pragma once
// Runs Qt's event loop on the host clock until a condition holds, for the window's live runs over
// the real engine (which deliver on real threads, so no manual clock can stand in).
#include <QCoreApplication>
#include <QTest>
#include <chrono>

// Runs Qt's loop until pred holds or `seconds` pass; answers pred's last value.
template <class Pred>
bool runQtUntil(Pred pred, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!pred() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qWait(5);
  }
  return pred();
}
