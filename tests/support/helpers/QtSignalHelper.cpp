// A small program the ui tests start: Qt's main loop as the main queue, answering SIGINT
// through the signal hub. It prints "ready", then on SIGINT whether the handler ran on the GUI
// thread, and quits the application.
#include <QCoreApplication>
#include <QThread>
#include <csignal>
#include <cstdio>

#include "platform/SignalHub.hpp"
#include "ui/bridge/QtMainLoop.hpp"

int main(int argc, char** argv) {
  platform::SignalHub::blockTerminationSignals();
  QCoreApplication app(argc, argv);
  QtMainLoop loop;
  MainLoop::setMain(&loop);
  loop.addWillTerminateObserver([] { std::printf("will terminate\n"); });
  platform::SignalHub::shared().subscribe(SIGINT, [&](int signal) {
    bool onGui = QThread::currentThread() == app.thread() && loop.isLoopThread();
    std::printf("signal %d on GUI thread: %s\n", signal, onGui ? "yes" : "no");
    QCoreApplication::quit();
  });
  loop.post([] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  int status = app.exec();
  std::fflush(stdout);
  return status;
}
