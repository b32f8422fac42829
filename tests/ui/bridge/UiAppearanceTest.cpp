/*
 * Runs the appearance and motion sources against a fake settings portal on a private session bus,
 * and once with no reachable bus. The fake answers Read from its current values and announces
 * later changes by signal, on a thread of its own. The sources take their first value while they
 * are constructed and follow the signals afterwards, so the tests must pump Qt events until a
 * change shows. A forced value overrides whatever the desktop reports.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QWidget>
#include <sdbus-c++/sdbus-c++.h>

#include "support/PrivateSessionBus.hpp"
#include "support/ui/UiFixture.hpp"
#include "ui/bridge/DesktopPortal.hpp"

#include "ui/CountingView.hpp"

namespace {

// A stand-in desktop portal on a test's own bus: the Settings interface's Read and its
// SettingChanged signal, over a colour scheme and the two motion settings the test changes.
class FakePortal {
 public:
  static constexpr auto kInterface = "org.freedesktop.portal.Settings";

  // The name is requested and the object fully registered before the event loop thread starts, so
  // no call can find the portal half built. The scheme and the animations flag come from the test;
  // reduced motion starts at 0.
  FakePortal(const std::string& address, uint32_t scheme, bool animations)
      : scheme_(scheme), animations_(animations), connection_(sdbus::createSessionBusConnectionWithAddress(address)) {
    connection_->requestName("org.freedesktop.portal.Desktop");
    object_ = sdbus::createObject(*connection_, "/org/freedesktop/portal/desktop");
    object_->registerMethod("Read").onInterface(kInterface).implementedAs(
        [this](const std::string& group, const std::string& key) -> sdbus::Variant {
          if (group == "org.freedesktop.appearance" && key == "color-scheme") return sdbus::Variant(scheme_.load());
          if (group == "org.gnome.desktop.interface" && key == "enable-animations") return sdbus::Variant(animations_.load());
          if (group == "org.freedesktop.appearance" && key == "reduced-motion") return sdbus::Variant(reducedMotion_.load());
          // A key the fake doesn't hold is answered with a D-Bus error reply, not with a default
          // value.
          throw sdbus::Error("org.freedesktop.portal.Error.NotFound", "no such setting");
        });
    object_->registerSignal("SettingChanged").onInterface(kInterface).withParameters<std::string, std::string, sdbus::Variant>();
    object_->finishRegistration();
    connection_->enterEventLoopAsync();
  }
  ~FakePortal() { connection_->leaveEventLoop(); }

  void setScheme(uint32_t scheme) {
    // The value is stored before the signal goes out, so a client that reacts by calling Read gets
    // the new one.
    scheme_ = scheme;
    object_->emitSignal("SettingChanged").onInterface(kInterface).withArguments(
        std::string("org.freedesktop.appearance"), std::string("color-scheme"), sdbus::Variant(scheme));
  }
  void setReducedMotion(uint32_t reduced) {
    reducedMotion_ = reduced;
    object_->emitSignal("SettingChanged").onInterface(kInterface).withArguments(
        std::string("org.freedesktop.appearance"), std::string("reduced-motion"), sdbus::Variant(reduced));
  }
  void setAnimations(bool on) {
    animations_ = on;
    object_->emitSignal("SettingChanged").onInterface(kInterface).withArguments(
        std::string("org.gnome.desktop.interface"), std::string("enable-animations"), sdbus::Variant(on));
  }

 private:
  // The three settings are atomic because the test thread writes them while Read handlers load
  // them on the connection's loop thread.
  std::atomic<uint32_t> scheme_;
  std::atomic<bool> animations_;
  std::atomic<uint32_t> reducedMotion_{0};
  // Declared before object_, so it is destroyed after it: the object is registered on this
  // connection and must go first.
  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IObject> object_;
};

// Processes events until done() or a generous limit (the portal answers from another thread).
bool processUntil(const std::function<bool()>& done, int limitMs = 20000) {
  // Each pass handles pending events for up to 50 ms. The closing done() decides the result, so a
  // condition met just as the time runs out still counts.
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
}

}  // namespace

TEST(UiAppearance, WithoutABusTheSourceAnswersLightAtOnceAndSilently) {
  uiApplication();
  QElapsedTimer t;
  t.start();
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  DesktopPortal portal(QStringLiteral("unix:path=/nonexistent/quillary-bus"));
  UiAppearance appearance(&portal);
  UiMotion motion(&portal);
  // An empty address is the second way to have no portal, and it must give the same light answer
  // as the unreachable path above.
  DesktopPortal unset{QString()};
  UiAppearance fallback(&unset);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  // Half a second covers all the constructions above, so a missing bus can't hold up the start for
  // long.
  EXPECT_LT(t.elapsed(), 500);
  EXPECT_EQ(err, "");
  EXPECT_EQ(out, "");
  EXPECT_EQ(appearance.current(), Appearance::light);  // the offscreen palette is light
  EXPECT_EQ(fallback.current(), Appearance::light);
  EXPECT_FALSE(motion.reduceMotion());
}

TEST(UiAppearance, FollowsTheDesktopPortalAndRepaintsViews) {
  uiApplication();
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Scheme 1 is read as dark and 2 as light, as the expectations below show.
  FakePortal fake(bus.address(), 1, true);
  DesktopPortal portal(QString::fromStdString(bus.address()));
  UiAppearance appearance(&portal);
  // No events were processed since construction, so this value comes from the initial read and not
  // from a signal.
  EXPECT_EQ(appearance.current(), Appearance::dark);

  CountingView view;
  view.resize(20, 20);
  view.show();
  processUntil([&] { return view.paints > 0; });
  int before = view.paints;
  std::vector<Appearance> told;
  QObject::connect(&appearance, &UiAppearance::changed, [&](Appearance a) { told.push_back(a); });
  fake.setScheme(2);
  // Both conditions are needed: the new appearance must be known and the view must have painted
  // again because of it.
  ASSERT_TRUE(processUntil([&] { return appearance.current() == Appearance::light && view.paints > before; }));
  // The initial dark was read before the connection to changed, so the switch to light is the one
  // entry.
  EXPECT_EQ(told, std::vector<Appearance>{Appearance::light});

  // A forced appearance wins over the desktop (tests, the snapshot mode).
  appearance.setForced(Appearance::dark);
  EXPECT_EQ(appearance.current(), Appearance::dark);
  fake.setScheme(1);
  fake.setScheme(2);
  // The condition never holds, so this pumps events for the full 300 ms; an unwanted change would
  // show up in that time.
  processUntil([] { return false; }, 300);  // let the signals arrive
  EXPECT_EQ(appearance.current(), Appearance::dark);
}

TEST(UiMotion, ReduceMotionFollowsTheAnimationsSetting) {
  uiApplication();
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  // Animations are off and the reduced-motion value is still 0, so the animations setting alone
  // makes motion reduced here.
  FakePortal fake(bus.address(), 0, false);
  DesktopPortal portal(QString::fromStdString(bus.address()));
  UiMotion motion(&portal);
  EXPECT_TRUE(motion.reduceMotion());
  fake.setAnimations(true);
  EXPECT_TRUE(processUntil([&] { return !motion.reduceMotion(); }));
  motion.setForced(true);
  EXPECT_TRUE(motion.reduceMotion());
}

TEST(UiMotion, ReduceMotionFollowsThePortalsReducedMotionKey) {
  uiApplication();
  PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  FakePortal fake(bus.address(), 0, true);
  // Set before any DesktopPortal exists, so the signal has no listener in this test and the value
  // can be learned by Read alone. Animations are on, which leaves this key as the one reason to
  // reduce.
  fake.setReducedMotion(1);
  DesktopPortal portal(QString::fromStdString(bus.address()));
  UiMotion motion(&portal);
  EXPECT_TRUE(motion.reduceMotion());  // read at start
  std::vector<bool> told;
  QObject::connect(&motion, &UiMotion::changed, [&](bool reduce) { told.push_back(reduce); });
  fake.setReducedMotion(0);
  ASSERT_TRUE(processUntil([&] { return !motion.reduceMotion(); }));
  fake.setReducedMotion(1);
  ASSERT_TRUE(processUntil([&] { return motion.reduceMotion(); }));
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
  // Either setting asking for less motion keeps it reduced.
  fake.setAnimations(false);
  fake.setReducedMotion(0);
  processUntil([] { return false; }, 300);
  EXPECT_TRUE(motion.reduceMotion());
}
