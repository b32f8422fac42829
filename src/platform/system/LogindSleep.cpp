/*
 * Turns logind's PrepareForSleep signal into two handler calls, using a delay inhibitor to run the
 * first before the machine sleeps. The signal arrives on the bus thread and is posted to the main
 * loop, where the handlers run and the inhibitor changes, so the shared state needs no lock.
 * start() succeeds only once the signal is registered and a first inhibitor is held.
 */
#include "platform/system/LogindSleep.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <optional>

#include "platform/MainLoop.hpp"
#include "platform/system/BusAddress.hpp"

namespace {

constexpr char kLogindService[] = "org.freedesktop.login1";
constexpr char kObject[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
// inhibit() blocks the main thread, at start and after a wake, for at most about this long.
constexpr auto kLogindCallTimeout = std::chrono::seconds(5);

}  // namespace

struct LogindSleep::State {
  std::unique_ptr<sdbus::IProxy> proxy;
  std::optional<sdbus::UnixFd> inhibitor;  // main thread
  std::function<void()> willSleep, didWake;

  // Asks logind for a delay inhibitor; false when logind does not answer.
  bool inhibit() {
    try {
      sdbus::UnixFd fd;
      proxy->callMethod("Inhibit")
          .onInterface(kManager)
          .withTimeout(kLogindCallTimeout)
          .withArguments(std::string("sleep"), std::string("Quillary"),
                         std::string("Stopping the speaker array before sleep"), std::string("delay"))
          .storeResultsTo(fd);
      // The delay lasts while this descriptor stays open, so resetting the optional is what
      // releases it.
      inhibitor = std::move(fd);
      return true;
    } catch (const sdbus::Error&) {
      return false;
    }
  }
};

std::shared_ptr<LogindSleep> LogindSleep::start(std::function<void()> willSleep, std::function<void()> didWake) {
  auto state = std::make_shared<State>();
  state->willSleep = std::move(willSleep);
  state->didWake = std::move(didWake);
  if (BusAddress::plainlyAbsent(BusAddress::system())) return nullptr;
  try {
    auto connection = sdbus::createSystemBusConnection();
    state->proxy = sdbus::createProxy(std::move(connection), kLogindService, kObject);
    // Weak, because the state owns the proxy and the proxy owns this handler: a shared pointer
    // would close a cycle and keep them alive.
    std::weak_ptr<State> weak = state;
    state->proxy->uponSignal("PrepareForSleep").onInterface(kManager).call([weak](bool sleeping) {
      // On the bus thread: everything else happens on the main loop.
      MainLoop::main().post([weak, sleeping] {
        auto self = weak.lock();
        if (!self) return;
        if (sleeping) {
          if (self->willSleep) self->willSleep();
          self->inhibitor.reset();  // the array is stopped: the machine may sleep now
        } else {
          if (self->didWake) self->didWake();
          // A wake signalled without a sleep before it finds the inhibitor still held and takes no
          // second one.
          if (!self->inhibitor) self->inhibit();
        }
      });
    });
    state->proxy->finishRegistration();
  } catch (const sdbus::Error&) {
    return nullptr;
  }
  if (!state->inhibit()) return nullptr;
  return std::shared_ptr<LogindSleep>(new LogindSleep(std::move(state)));
}

LogindSleep::~LogindSleep() {
  // Stops the bus thread before the handlers' state goes.
  state_->proxy.reset();
}

bool LogindSleep::holdsInhibitor() const {
  return state_->inhibitor.has_value() && state_->inhibitor->get() >= 0;
}
