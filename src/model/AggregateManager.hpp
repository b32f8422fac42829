#pragma once
// AggregateManaging: builds and removes the program's array device, the aggregate of the tap
// (as input) and the routed outputs. RealAggregateManager does it through the audio system.
//
// Threads: any normal thread (the engine's start task, the main thread); never real-time.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/AggregateLayout.hpp"

class AudioSystem;

// The outcome of a build: the layout, or the sentence the engine shows unchanged as the detail
// of its aggregateFailed error.
struct AggregateBuild {
  std::optional<AggregateLayout> layout;
  std::string error;

  bool ok() const { return layout.has_value(); }
};

class AggregateManaging {
 public:
  virtual ~AggregateManaging() = default;
  // Builds the array from the tap and the outputs, in the given order.
  virtual AggregateBuild build(const std::string& tapUID, const std::vector<std::string>& outputUIDs) = 0;
  // Removes every aggregate recognised as the program's array device (current and earlier
  // names). No result.
  virtual void destroy() = 0;
};

class RealAggregateManager final : public AggregateManaging {
 public:
  // The program's own array devices, current first.
  static constexpr std::array<std::string_view, 2> allUIDs = {"com.quillary.array", "com.speaker.arraytwk"};
  static constexpr std::array<std::string_view, 2> allNames = {"Quillary Array", "ArrayTWK"};
  static constexpr std::string_view kUID = "com.quillary.array";
  static constexpr std::string_view kName = "Quillary Array";

  // On the process's shared audio system.
  RealAggregateManager();
  explicit RealAggregateManager(std::shared_ptr<AudioSystem> system);

  // The tap is the first member; the first output is the main (clock) member and every
  // other member is drift-compensated. Fails with "Device not found: " + uid when the tap
  // or an output is missing. Any earlier array device is removed first.
  AggregateBuild build(const std::string& tapUID, const std::vector<std::string>& outputUIDs) override;
  void destroy() override;

  // Whether a device with this uid or name is one of the program's array devices.
  static bool isOwnArray(const std::string& uid, const std::string& name);

 private:
  std::shared_ptr<AudioSystem> system_;
};
