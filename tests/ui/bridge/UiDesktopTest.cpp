/*
 * Covers the small links between the app and the desktop: the store's clipboard and announcement
 * hooks, the activation signal, and the frame clock that runs while at least one view asks for
 * frames. The hooks are plain callables handed out by UiDesktop, so the tests call them directly.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>

#include "support/ui/UiFixture.hpp"
#include "ui/paint/FrameClock.hpp"
#include "ui/bridge/UiDesktop.hpp"

class UiDesktopTest : public UiFixture {};

TEST_F(UiDesktopTest, CopyTextPutsPlainTextOnTheClipboardThroughTheStore) {
  context();
  UiDesktop desktop;
  store->desktop = desktop.hooks();
  store->desktop.copyText("speaker lost <b>x</b>");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("speaker lost <b>x</b>"));
}

TEST_F(UiDesktopTest, AnnounceNamesTheRegisteredWidgetAndDoesNothingWithoutOne) {
  UiDesktop desktop;
  StoreDesktop hooks = desktop.hooks();
  hooks.announce("nobody listens", true);  // no widget: nothing happens
  QLabel pill;
  desktop.setAnnouncer(&pill);
  hooks.announce("Array started", false);
  EXPECT_EQ(pill.accessibleName(), QStringLiteral("Array started"));
}

TEST_F(UiDesktopTest, ActivationSignalFires) {
  AppActivation activation;
  int fired = 0;
  QObject::connect(&activation, &AppActivation::becameActive, [&] { ++fired; });
  activation.becomeActive();
  EXPECT_EQ(fired, 1);
}

TEST(FrameClock, RunsOnlyWhileAViewAsksAndGivesReferenceDateTime) {
  uiApplication();
  FrameClock clock;
  EXPECT_FALSE(clock.running());
  // Unpinned: wall-clock seconds since 2001-01-01 (2026 is past 7.8e8 s).
  EXPECT_GT(clock.frameTime(), 7.8e8);
  // A pinned clock returns the given time exactly, which makes time-based painting repeatable.
  clock.pin(1234.5);
  EXPECT_DOUBLE_EQ(clock.frameTime(), 1234.5);
  {
    QObject view;
    clock.request(&view);
    // Asking twice counts as one request per view: the single destruction below is enough to stop
    // the clock.
    clock.request(&view);
    EXPECT_TRUE(clock.running());
  }  // a destroyed view stops asking
  EXPECT_FALSE(clock.running());
  QObject a, b;
  clock.request(&a);
  clock.request(&b);
  clock.release(&a);
  EXPECT_TRUE(clock.running());
  clock.release(&b);
  EXPECT_FALSE(clock.running());
  // Caps the rate at 30 frames a second: an interval of 34 ms gives 29.4 and passes, 33 ms gives
  // 30.3 and fails.
  EXPECT_LE(1000.0 / FrameClock::kFrameIntervalMs, 30.0);
}
