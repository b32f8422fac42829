#pragma once
// Shared set-up of the Setup views' tests: the window fixture over a store, the installer's
// system root in a temporary folder, a fake privileged runner (which can hold its answer back),
// a recording alert presenter and a simulated audio system of the test as the process's.
#include <QCoreApplication>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "appservices/AlertPresenter.hpp"
#include "model/TapInstaller.hpp"
#include "platform/audio/SimAudioSystem.hpp"
#include "platform/system/PrivilegedRunner.hpp"
#include "setup/PrivilegedRunGate.hpp"
#include "support/TempDir.hpp"
#include "support/Waiting.hpp"
#include "support/ui/UiFixture.hpp"

// A runner that counts the runs it was asked for and, while held, keeps each run waiting.
class HoldingRunner final : public FakePrivilegedRunner {
 public:
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void letGo() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  int started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  bool running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_ != finished_;
  }

 protected:
  Result execute(const Request& request) override {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      changed_.wait(lock, [this] { return !held_; });
    }
    Result result = FakePrivilegedRunner::execute(request);
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    return result;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int started_ = 0;
  int finished_ = 0;
};

// Answers every alert with a set choice and records them.
class RecordingAlerts final : public AlertPresenter {
 public:
  int choice = 0;
  std::vector<Alert> shown;
  int present(const Alert& alert) override {
    shown.push_back(alert);
    return choice;
  }
  void activateApplication() override {}
};

class SetupFixture : public UiFixture {
 protected:
  void SetUp() override {
    UiFixture::SetUp();
    NetNode::setHostsOverride(std::nullopt);  // the rows read the stored node list
    TapInstaller::setSystemRootForTests(root.path());
    previousAudio = sharedAudioSystem();
    setSharedAudioSystem(sim);
    AlertPresenter::setShared(alerts);
    unsetenv("DRY_RUN");
  }
  void TearDown() override {
    runner->letGo();
    // A run still under way ends, and its answer is delivered, before the next test.
    waitFor([&] { return !runner->running(); });
    for (int i = 0; i < 20; ++i) {  // the worker posts its answer just after the run ends
      QCoreApplication::processEvents();
      qtLoop.drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PrivilegedRunGate::release();
    AlertPresenter::setShared(nullptr);
    setSharedAudioSystem(previousAudio);
    TapInstaller::setSystemRootForTests({});
    unsetenv("DRY_RUN");
    UiFixture::TearDown();
  }

  // An installed tap fragment under the system root.
  void installDriver() {
    std::filesystem::create_directories(TapInstaller::fragmentFolder());
    std::ofstream(TapInstaller::installedURL()) << "";
  }
  void removeDriver() { std::filesystem::remove_all(TapInstaller::installedURL()); }

  // Runs the main loop (and Qt's events) until pred holds; false after a generous limit.
  template <class Pred>
  bool settle(Pred pred) {
    return waitFor([&] {
      QCoreApplication::processEvents();
      qtLoop.drain();
      return pred();
    });
  }

  TempDir root{"quillary-setup-root"};
  std::shared_ptr<HoldingRunner> runner = std::make_shared<HoldingRunner>();
  ScopedPrivilegedRunner scopedRunner{runner};
  std::shared_ptr<RecordingAlerts> alerts = std::make_shared<RecordingAlerts>();
  std::shared_ptr<SimAudioSystem> sim = std::make_shared<SimAudioSystem>();
  std::shared_ptr<AudioSystem> previousAudio;
};
