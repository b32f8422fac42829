// A program the app tests start: the real window run, quit through the window's "Quit Quillary"
// action while background work is busy: a node probe polling a node that never answers (each
// poll waits out the status timeout on the probe's own thread) and the return receiver
// refreshing its allowed sources on the shared utility pool, both kicked every 20 ms. It prints
// "quitting" just before it triggers the action; the process then ends through the window
// run's own exit.
#include <QAction>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/WindowRun.hpp"
#include "app/WindowStart.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/find/Probe.hpp"
#include "nodes/send/TheaterReturn.hpp"
#include "platform/SignalHub.hpp"
#include "platform/UdpSocket.hpp"
#include "platform/WorkPool.hpp"
#include "store/AppStore.hpp"

int main(int argc, char** argv) {
  platform::SignalHub::blockTerminationSignals();
  WindowRun::run(argc, argv, false, [](WindowParts& parts, AppStore& store) {
    // A bound socket that never reads: the probe's status queries go unanswered.
    static auto silent = UdpSocket::bound(UdpAddress::loopback(0));
    const uint16_t port = silent && silent->localAddress() ? silent->localAddress()->port : 9;
    NetNode::setHostsOverride(std::vector<NetNode::Entry>{NetNode::Entry("net:quiet", "127.0.0.1", "Quiet", port)});
    const auto probe = NetNodeProbe::forNode("net:quiet");
    const std::shared_ptr<TheaterReturn> receiver = store.theaterReturn;

    auto* busy = new QTimer(&parts.window());
    QObject::connect(busy, &QTimer::timeout, [probe, receiver] {
      probe->kick();
      if (receiver) WorkPool::utility().async([receiver] { receiver->refreshSources(); });
    });
    busy->start(20);

    QAction* quit = parts.window().action(QStringLiteral("Quit Quillary"));
    if (!quit) {
      std::printf("no Quit action\n");
      std::fflush(stdout);
      std::_Exit(3);
    }
    QTimer::singleShot(400, &parts.window(), [quit] {
      std::printf("quitting\n");
      std::fflush(stdout);
      quit->trigger();
    });
  });
}
