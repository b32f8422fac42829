#pragma once
// DeviceOutput: the "device" backend of NodeOutput, a real output through the audio-system
// layer: the audio system it is given (makeNodeOutput connects to PipeWire, or to the simulated
// audio system only when that is asked for by name). It plays on the
// default output device, or on the device whose uid is given, through an IO callback: each
// cycle the callback turns the cycle's output host time into the time the block is heard (plus
// the configured pipeline delay), measures the device's frame period against the host clock
// from the cycle times (over a baseline of at least two seconds, restarted when the device's
// sample count jumps), renders the node's channels into a buffer made at start and copies them
// to the device's channels (extra device channels stay silent). When the audio server restarts
// the output opens again on the new connection (on its device, or the default as it is then),
// and while that device is not there yet, whenever the device list changes. A speaker array's
// input on this computer (the default output while that array plays) is never played into: the
// node plays to the output the array stands in for, or refuses to start.
#include <memory>
#include <mutex>
#include <vector>

#include "nodeprog/NodeOutput.hpp"
#include "platform/audio/AudioSystem.hpp"

class DeviceOutput final : public NodeOutput {
 public:
  DeviceOutput(Options options, std::shared_ptr<AudioSystem> system);
  ~DeviceOutput() override;

  bool start(Renderer& renderer, std::string* error) override;
  void stop() override;
  const Options& options() const override { return options_; }
  std::string description() const override;
  int64_t blocksPlayed() const override { return blocks_.load(std::memory_order_relaxed); }
  // The device's frame period on the host clock as last measured (ns); for tests.
  double measuredPeriodNs() const { return periodNs_.load(std::memory_order_relaxed); }

 private:
  void cycle(const AudioBufferListView& output, const AudioProcessTimes& times);
  // Under attachMutex_: opens and starts the output on its device (false with the reason), and
  // stops and removes it.
  bool attach(std::string* error);
  void detach();
  // From the audio system's notices: opens the output again after a restart, or when the device
  // list changes while it has none.
  void reattach(bool restarted);

  Options options_;
  std::shared_ptr<AudioSystem> system_;
  AudioDeviceId device_ = 0;
  std::string deviceUID_;
  // The array input (a tap's uid) this output plays in place of; empty when it plays where asked.
  std::string standsInFor_;
  AudioProcessHandle proc_ = 0;
  std::mutex attachMutex_;
  bool running_ = false;
  bool attached_ = false;
  AudioListenerID restartListener_ = 0;
  AudioListenerID deviceListListener_ = 0;
  Renderer* renderer_ = nullptr;
  std::vector<float> scratch_;
  uint64_t baseHostNs_ = 0;
  double baseSample_ = -1;
  double lastSample_ = -1;
  std::atomic<double> periodNs_{0};
  std::atomic<int64_t> blocks_{0};
};
