#pragma once
// A real RemoteServer for the measurements: a fixture store, a main loop on a thread of its own,
// configuration and data folders in a scratch folder, loopback, no advertisement. Undoes all of
// it when it goes.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "platform/Paths.hpp"
#include "platform/RunLoop.hpp"
#include "remote/RemoteServer.hpp"
#include "remote_fixture/FixtureStore.hpp"

struct BenchRemoteServer {
  explicit BenchRemoteServer(const char* scratchName) : scratch(Paths::makeTempDir(scratchName)) {
    setenv("XDG_CONFIG_HOME", (scratch / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (scratch / "data").c_str(), 1);
    MainLoop::setMain(&loop);
    mainThread = std::thread([this] { loop.run(); });
    store = std::make_shared<FixtureStore>();
    RemoteServer::Options options;
    options.bindAddress = "127.0.0.1";
    options.advertise = false;
    onMain([&] {
      server = RemoteServer::make(store, 0, options);
      server->start();
    });
  }
  ~BenchRemoteServer() {
    onMain([&] { server.reset(); });
    loop.stop();
    mainThread.join();
    MainLoop::setMain(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  BenchRemoteServer(const BenchRemoteServer&) = delete;
  BenchRemoteServer& operator=(const BenchRemoteServer&) = delete;

  // Runs task on the main thread and waits for it.
  void onMain(const std::function<void()>& task) {
    std::promise<void> done;
    loop.post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::filesystem::path scratch;
  RunLoop loop;
  std::thread mainThread;
  std::shared_ptr<FixtureStore> store;
  std::shared_ptr<RemoteServer> server;
};
