#include "app/WindowRun.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <QApplication>
#include <QTimer>

#include "app/QtWindowCapture.hpp"
#include "app/QuillaryApp.hpp"
#include "app/WindowStart.hpp"
#include "appservices/AlertPresenter.hpp"
#include "appservices/HouseholdMonitor.hpp"
#include "model/BundleInfo.hpp"
#include "nodes/list/NodeList.hpp"
#include "platform/Settings.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/image/QrCode.hpp"
#include "store/AppStore.hpp"
#include "store/Persistence.hpp"
#include "ui/bridge/AccessibilityBusGuard.hpp"
#include "ui/kit/KeyboardControls.hpp"
#include "ui/kit/QtAlertPresenter.hpp"
#include "ui/kit/SharedControls.hpp"
#include "ui/paint/PaintedHelp.hpp"
#include "ui/bridge/QtMainLoop.hpp"

namespace {

// The QR code as text for a terminal: two rows of modules per line in half blocks, with a
// quiet zone, drawn black on white with explicit colours so that it reads on a dark and on a
// light terminal alike.
std::string qrText(const QrCode& code) {
  constexpr int kQuiet = 2;
  const int side = code.size + 2 * kQuiet;
  auto dark = [&](int x, int y) {
    x -= kQuiet;
    y -= kQuiet;
    return x >= 0 && y >= 0 && x < code.size && y < code.size && code.dark(x, y);
  };
  std::string text;
  for (int y = 0; y < side; y += 2) {
    text += "\x1b[30;107m";  // black ink on a bright white ground
    for (int x = 0; x < side; ++x) {
      const bool top = dark(x, y), bottom = y + 1 < side && dark(x, y + 1);
      text += top ? (bottom ? "\u2588" : "\u2580") : (bottom ? "\u2584" : " ");
    }
    text += "\x1b[0m\n";
  }
  return text;
}

// The remote's address with its QR code. Standard output only (the terminal of the user who
// started the process, never a log file).
void printRemote(const std::string& url) {
  if (auto code = QrCode::encode(url)) std::printf("%s", qrText(*code).c_str());
  std::fflush(stdout);
}

bool offscreen() { return QGuiApplication::platformName() == QStringLiteral("offscreen"); }

// How often the terminal looks for a network address while the phone remote waits for one.
constexpr int kAddressPollMs = 2000;

// The phone remote's link, once the server listens.
std::optional<std::string> remoteLink(AppStore& store) {
  if (!store.remote || !store.remote->listening()) return std::nullopt;
  return store.remote->pairingURL();
}

// Tells the user at the terminal where the phone remote is (the window shows the rest): the
// link only once the server listens, else why it does not and how to move its port.
void tellRemote(AppStore& store) {
  if (!store.remote) return;
  if (!store.remote->listening()) {
    std::printf("Phone remote: not available: cannot listen on port %u (%s). Set QUILLARY_REMOTE_PORT to "
                "another port (0 picks a free one).\n",
                unsigned(store.remote->port()), store.remote->listenFailure().c_str());
    std::fflush(stdout);
    return;
  }
  const auto url = remoteLink(store);
  if (!url) {
    // Listening, but this computer has no address a phone could reach (no network yet, only
    // loopback): the link is printed once it has one.
    std::printf("Phone remote: waiting for a network address (this computer has none a phone could reach yet); "
                "its link follows once it has one.\n");
    std::fflush(stdout);
    auto* poll = new QTimer(QCoreApplication::instance());
    QObject::connect(poll, &QTimer::timeout, [poll, &store] {
      const auto link = remoteLink(store);
      if (!link) return;
      poll->stop();
      poll->deleteLater();
      std::printf("Phone remote: %s\n", link->c_str());
      if (store.pairingUnsaved.get()) std::printf("%s\n", AppStore::kPairingUnsavedNotice);
      printRemote(*link);
    });
    poll->start(kAddressPollMs);
    return;
  }
  std::printf("Phone remote: %s\n", url->c_str());
  if (store.pairingUnsaved.get()) std::printf("%s\n", AppStore::kPairingUnsavedNotice);
  printRemote(*url);
}

// The listed nodes that have roles saved from an earlier run but none routed now: they are
// routed, they have only not answered yet in this run.
std::vector<std::string> routedNodesNotAnswered(const AppStore& store) {
  std::vector<std::string> names;
  for (const auto& node : NetNode::configuredNodes()) {
    bool routedNow = false;
    for (const auto& d : store.speakers.get()) routedNow = routedNow || (d.id == node.uid && d.isRouted());
    if (routedNow) continue;
    const auto data = Settings::standard().dataValue(Persistence::key(node.uid));
    if (!data) continue;
    const auto record = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    bool saved = false;
    if (const auto blob = Persistence::Blob::decode(record)) {
      for (const auto& [channel, roles] : blob->rolesV2) saved = saved || !roles.empty();
    } else if (const auto legacy = Persistence::LegacyBlob::decode(record)) {
      for (const auto& [channel, role] : legacy->roles) saved = saved || !role.empty();
    }
    if (saved) names.push_back(node.name.empty() ? node.uid : node.name);
  }
  return names;
}

// On Qt's offscreen platform (no display) nobody sees the window: one line says so and what the
// phone can do without it. Without the phone remote too nothing could control this copy: the
// line says so and false is returned (the copy ends).
bool tellOffscreen(AppStore& store) {
  if (!offscreen()) return true;
  if (!store.remote || !store.remote->listening()) {
    std::printf("No display: the window runs offscreen and the phone remote is not available, so nothing "
                "could control this copy. It ends.\n");
    std::fflush(stdout);
    return false;
  }
  std::string why;
  if (store.audioSystemGone.get()) {
    why = " (the audio system has not answered yet, so the array cannot start)";
  } else if (store.routedCount() == 0) {
    const auto waiting = routedNodesNotAnswered(store);
    std::string list;
    for (const auto& name : waiting) list += (list.empty() ? "" : ", ") + name;
    why = waiting.empty() ? " (nothing is routed yet, so the array cannot start)"
                          : " (the routed " + std::string(waiting.size() == 1 ? "node " : "nodes ") + list +
                                (waiting.size() == 1 ? " has" : " have") +
                                " not answered yet)";
  }
  std::printf("No display: the window runs offscreen. The phone can start and stop the array and set volume, "
              "dialogue, separation, trim and mute; Setup and placing speakers need the window%s.\n",
              why.c_str());
  std::fflush(stdout);
  return true;
}

// Qt's offscreen platform warns about window requests it cannot carry out (size hints, raising
// the window when a second copy hands over); nobody looks at that window.
QtMessageHandler previousHandler = nullptr;
void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.startsWith(QStringLiteral("This plugin does not support "))) return;
  if (previousHandler) previousHandler(type, context, message);
}

// A screen reader's view of the window: the guard over Qt's accessibility bus first, then every
// control wrapper before the first widget is made (a widget's accessible interface is made once,
// by the wrappers installed when it is first asked for).
void prepareAccessibility() {
  AccessibilityBusGuard::install();
  installKeyboardControls();
  installSharedControlsAccessibility();
  installPaintedAccessibility();
}

}  // namespace

namespace WindowRun {

void run(int argc, char** argv, bool snapshot, const Shown& shown) {
  WindowStart::choosePlatform(snapshot);
  // Qt needs a private runtime folder; without one it warns and makes its own. Ours is the one
  // the single-instance lock uses.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); !runtime || !*runtime) {
    setenv("XDG_RUNTIME_DIR", Paths::runtimeDir().c_str(), 1);
  }
  previousHandler = qInstallMessageHandler(quietOffscreen);
  QApplication qtApp(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quillary"));
  prepareAccessibility();
  // The snapshot renderer runs on the manual clock: its sample store reads one fixed time, so a
  // render does not depend on when it ran (timers wait; posted work still runs).
  QtMainLoop mainLoop(snapshot ? QtMainLoop::ClockKind::manual : QtMainLoop::ClockKind::host);
  MainLoop::setMain(&mainLoop);

  // The capture source exists before the store, which hands it to the window stream; it finds
  // the main window once the window exists.
  const auto identifier = BundleInfo::value(BundleInfo::kIdentifier);
  auto capture = std::make_shared<QtWindowCapture>(identifier && !identifier->empty() ? identifier : std::nullopt);
  // Alerts (the update check's, from the start-up on) are Qt message boxes.
  AlertPresenter::setShared(std::make_shared<QtAlertPresenter>());
  QuillaryApp app;
  app.setWindowCapture(capture);
  app.run();  // SNAPSHOT ends the process here

  WindowParts parts(app.store(), capture);
  parts.window().show();
  std::printf("%s\n", app.store()->audioStartLine().c_str());
  std::fflush(stdout);
  tellRemote(*app.store());
  if (tellOffscreen(*app.store())) {
    std::printf("Ctrl-C stops it.\n");
    std::fflush(stdout);
    // A later copy asked to come forward tells its user where this one is.
    HouseholdMonitor::setActivationAnswer([store = app.store().get()] {
      return Household::ActivationAnswer{!offscreen(), remoteLink(*store).value_or(std::string())};
    });
  } else {
    // The same end as the Quit command's (the will-terminate step runs), with status 1; the
    // lifecycle log says why.
    app.store()->terminateReason = "nothing could control this copy: no display and no phone remote";
    QTimer::singleShot(0, [] { QCoreApplication::exit(1); });
  }
  if (shown) shown(parts, *app.store());
  const int status = qtApp.exec();
  // The will-terminate observers ran on aboutToQuit; nothing static is torn down under the
  // background work that is still running.
  platform::exitNow(status);
}

}  // namespace WindowRun

