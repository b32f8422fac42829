/*
 * Answers each RemoteStore call with a fixed empty or refusing value, so a server test needs no
 * real state behind it. The overrides hand their answer to onMain, which counts the call, checks
 * the thread and gives the answer back.
 */
#pragma once
// FakeRemoteStore: a RemoteStore for server tests. Every call asserts that it runs on the
// main-loop thread (the server must hop there) and is counted.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/MainLoop.hpp"
#include "remote/RemoteStore.hpp"

class FakeRemoteStore : public RemoteStore {
 public:
  // Atomic because a test may read it from its own thread while the main loop is counting.
  std::atomic<int> calls{0};

  nlohmann::json remoteSnapshot(bool) override { return onMain(nlohmann::json::object()); }
  std::string recentEventsJSON() override { return onMain(std::string("[]")); }
  bool remoteCommand(const std::string&, const nlohmann::json&) override { return onMain(false); }
  std::optional<std::vector<uint8_t>> remoteArtJPEG() override { return onMain(std::optional<std::vector<uint8_t>>()); }
  std::shared_ptr<const FaceInput> faceInput() override { return onMain(std::shared_ptr<const FaceInput>()); }
  std::shared_ptr<const FaceMedia> faceMedia() override { return onMain(std::shared_ptr<const FaceMedia>()); }
  PhoneCalBegin beginPhoneCalibration(const std::string&, bool, int) override {
    return onMain(PhoneCalBegin::refused(409, "This computer can't calibrate."));
  }
  // The void overrides pass a dummy 0, just to get the count and the thread check.
  void setHelloAt(const std::string&, Time) override { onMain(0); }
  void refreshDevices() override { onMain(0); }
  void showToast(const std::string&, const std::string&, const std::optional<std::string>&,
                 const std::map<std::string, double>&) override {
    onMain(0);
  }

 private:
  template <typename T>
  T onMain(T value) {
    // The count comes first, so a call on the wrong thread is counted too. EXPECT is used because
    // the fatal ASSERT form cannot stand in a function that returns a value. hasMain() is asked
    // before main() is touched.
    ++calls;
    EXPECT_TRUE(MainLoop::hasMain() && MainLoop::main().isLoopThread()) << "RemoteStore called off the main loop";
    return value;
  }
};
