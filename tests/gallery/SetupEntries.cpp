// "SetupView": the Setup sheet on a fresh machine (tap absent), while installing, after a
// cancelled install, and with everything done. "SetupExtrasView": the extras with a driver
// installed, after a removal, and with piled-up AirPlay registrations. Each view runs over a
// store of its own (the tap and the speakers differ by state), the installer's folders under a
// scratch root and the fake privileged runner.
#include <QCoreApplication>
#include <chrono>
#include <fstream>
#include <thread>

#include "appservices/AlertPresenter.hpp"
#include "gallery/Gallery.hpp"
#include "model/SnapshotMode.hpp"
#include "model/TapInstaller.hpp"
#include "platform/Paths.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "platform/system/PrivilegedRunner.hpp"
#include "setup/PrivilegedRunGate.hpp"
#include "setup/SetupExtrasView.hpp"
#include "setup/SetupView.hpp"
#include "store/StoreFixture.hpp"
#include "ui/bridge/QtMainLoop.hpp"
#include "ui/bridge/StoreSignal.hpp"

namespace {

namespace fs = std::filesystem;

// A permission probe on which everything is allowed (Music and Spotify not installed).
class AllowedProbe final : public PermissionProbe {
 public:
  MicAuthorization microphoneAuthorization() override { return MicAuthorization::authorized; }
  bool screenCapturePreflight() override { return true; }
  void requestScreenCapture() override {}
  bool isInstalled(const std::string&) override { return false; }
  int32_t automationStatus(const std::string&, bool) override { return 0; }
};

class YesAlerts final : public AlertPresenter {
 public:
  int present(const Alert&) override { return 0; }
  void activateApplication() override {}
};

// The scratch folders: a tap fragment to install, and a system root with or without it.
struct Folders {
  fs::path base = Paths::makeTempDir("quillary-gallery-setup");
  fs::path fragment = base / "tap" / TapInstaller::kFragmentName;
  fs::path root = base / "root";
  Folders() {
    fs::create_directories(fragment.parent_path());
    std::ofstream(fragment) << "quillary.tap.version = \"3\"\n";
    fs::create_directories(root);
    setenv("TWK_TAP_FRAGMENT", fragment.c_str(), 1);
    TapInstaller::setSystemRootForTests(root);
  }
  void installed(bool yes) {
    fs::remove(TapInstaller::installedURL());
    if (!yes) return;
    fs::create_directories(TapInstaller::fragmentFolder());
    fs::copy_file(fragment, TapInstaller::installedURL());
  }
};

Folders& folders() {
  static Folders f;
  return f;
}

// A view's host: the store it runs over (own discovery and speakers) and its backdrop.
class SetupHost final : public QWidget {
 public:
  explicit SetupHost(GalleryEnv& env) {
    context = env.valueContext();
    (void)env.storeContext();  // the gallery's settings and node list
    AppStore::Options o;
    o.remotePort = o.returnPort = o.mirrorPort = o.beaconPort = o.meterPort = 0;
    o.remoteFactory = [](std::weak_ptr<RemoteStore> s, uint16_t port) {
      return std::make_shared<RecordingRemoteServer>(std::move(s), port);
    };
    store = AppStore::make(std::make_shared<RecordingEngine>(), discovery, false, o);
    signal = std::make_unique<StoreSignal>(store);
    context.store = store;
    context.storeSignal = signal.get();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    backdrop = new Backdrop(context, D::surface, QMargins(16, 8, 16, 8));
    layout->addWidget(backdrop);
  }
  ~SetupHost() override {
    delete backdrop;  // the views go before the store they read
  }
  void tap(bool present) {
    discovery->tapIsPresent = present;
    discovery->tapDeviceName = present ? std::optional<std::string>(TapInstaller::kCurrentTapName) : std::nullopt;
    discovery->tapDeviceUID = present ? std::optional<std::string>(TapInstaller::kCurrentTapUID) : std::nullopt;
  }

  std::shared_ptr<ScriptedDiscovery> discovery = std::make_shared<ScriptedDiscovery>();
  std::shared_ptr<AppStore> store;
  std::unique_ptr<StoreSignal> signal;
  UiContext context;
  Backdrop* backdrop = nullptr;
};

// Shows the host off screen at its size, as a window shows the view (the views read their
// state when shown, and only shown layouts follow a change of text), and lets it settle.
void showAndSettle(QWidget& host, QSize size) {
  host.setAttribute(Qt::WA_DontShowOnScreen);
  host.resize(size);
  host.show();
  for (int i = 0; i < 8; ++i) {
    static_cast<QtMainLoop&>(MainLoop::main()).drain();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
}

// Runs the main loop until done holds (the fake runner answers from a worker thread).
template <class Pred>
void settle(Pred done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents();
    static_cast<QtMainLoop&>(MainLoop::main()).drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

QSize sheetSize(const std::string& state) { return QSize(int(SetupView::kWidth), state == "done" ? 600 : 640); }
QSize extrasSize(const std::string& state) { return QSize(460, state == "piled" ? 600 : state == "removed" ? 340 : 420); }

const GalleryRegistration sheet{GalleryEntry{
    "SetupView",
    {"fresh", "installing", "cancelled", "done"},
    sheetSize,
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      folders().installed(state == "done");
      auto host = std::make_unique<SetupHost>(env);
      host->backdrop->layout()->setContentsMargins(0, 0, 0, 0);
      host->tap(state == "done");
      if (state == "done") {
        SpeakerDevice a = makeSpeaker("Kitchen", {{Role::L}}), b = makeSpeaker("Den", {{Role::R}});
        host->store->speakers.set({a, b});
      }
      auto runner = std::make_shared<FakePrivilegedRunner>();
      runner->answer(PrivilegedRunner::Result::cancelled());
      ScopedPrivilegedRunner scoped(runner);
      // The whole page, as the snapshot renderer draws it.
      SnapshotMode::enabled = true;
      auto* view = host->backdrop->add(new SetupView(host->context, {nullptr, std::make_shared<AllowedProbe>(), nullptr}));
      SnapshotMode::enabled = false;
      host->backdrop->layout()->addStretch(1);
      if (state == "installing" || state == "cancelled") {
        view->installTap();
        if (state == "cancelled") {
          static_cast<QtMainLoop&>(MainLoop::main()).advance(SetupView::kInstallDelaySeconds);
          settle([&] { return view->tapPhase().kind == TapInstaller::Phase::Kind::failed; });
        }
        PrivilegedRunGate::release();  // the gallery never lets the install go on
      }
      showAndSettle(*host, sheetSize(state));
      return host;
    },
}};

const GalleryRegistration extras{GalleryEntry{
    "SetupExtrasView",
    {"installed", "removed", "piled"},
    extrasSize,
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      folders().installed(true);
      if (auto sim = std::dynamic_pointer_cast<SimAudioSystem>(sharedAudioSystem())) {
        std::vector<std::string> modules = {"libpipewire-module-protocol-native"};
        modules.insert(modules.end(), state == "piled" ? 4 : 1, "libpipewire-module-raop-discover");
        sim->setLoadedModuleNames(modules);
      }
      auto host = std::make_unique<SetupHost>(env);
      auto* view = host->backdrop->add(new SetupExtrasView(host->context));
      if (state == "removed") {
        auto runner = std::make_shared<FakePrivilegedRunner>();
        runner->onSuccess([](const PrivilegedRunner::Request&) { folders().installed(false); });
        ScopedPrivilegedRunner scoped(runner);
        AlertPresenter::setShared(std::make_shared<YesAlerts>());
        view->removeTap();
        settle([&] { return view->removeNote().has_value(); });
        AlertPresenter::setShared(nullptr);
      }
      showAndSettle(*host, extrasSize(state));
      return host;
    },
}};

}  // namespace
