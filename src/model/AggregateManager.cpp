/*
 * Joins the tap and the chosen outputs into one array device and works out where each output's
 * channels sit in it. A build checks every member first, then clears earlier arrays, creates the
 * new one and reads it back from the audio system to fill the layout. Removal searches the
 * system's device list instead of a remembered id, so arrays left by an earlier run or made by
 * another manager go too.
 */
#include "model/AggregateManager.hpp"

#include <algorithm>

#include "platform/audio/AudioSystem.hpp"

RealAggregateManager::RealAggregateManager() : RealAggregateManager(sharedAudioSystem()) {}

RealAggregateManager::RealAggregateManager(std::shared_ptr<AudioSystem> system) : system_(std::move(system)) {}

bool RealAggregateManager::isOwnArray(const std::string& uid, const std::string& name) {
  return std::find(allUIDs.begin(), allUIDs.end(), uid) != allUIDs.end() ||
         std::find(allNames.begin(), allNames.end(), name) != allNames.end();
}

AggregateBuild RealAggregateManager::build(const std::string& tapUID, const std::vector<std::string>& outputUIDs) {
  AggregateBuild result;
  auto tapID = system_->deviceForUID(tapUID);
  if (!tapID) {
    result.error = "Device not found: " + tapUID;
    return result;
  }
  // Two outputs under one uid (two identical devices, or a user's copy of a node under the same
  // name) cannot both be parts of one array: say which and what to change, not a status number.
  for (size_t i = 0; i < outputUIDs.size(); ++i) {
    // Only earlier entries are searched, so a pair is reported at its second member: for A, B, A
    // that is index 2. An output that is the tap itself counts as a duplicate too.
    const bool twice = outputUIDs[i] == tapUID ||
                       std::find(outputUIDs.begin(), outputUIDs.begin() + long(i), outputUIDs[i]) != outputUIDs.begin() + long(i);
    if (!twice) continue;
    const auto id = system_->deviceForUID(outputUIDs[i]);
    const std::string name = id ? system_->deviceName(*id).value_or(outputUIDs[i]) : outputUIDs[i];
    result.error = "Two outputs are both named \"" + outputUIDs[i] + "\" (" + name +
                   "), so the array cannot tell them apart: give one of them another node name (node.name, in a "
                   "WirePlumber rule), or leave one of them out of the array.";
    return result;
  }
  // Read before anything is removed and kept in the order of outputUIDs, because the offsets below
  // pair the two lists by index.
  std::vector<uint32_t> outputChannels;
  for (const auto& uid : outputUIDs) {
    auto id = system_->deviceForUID(uid);
    auto info = id ? system_->deviceInfo(*id) : std::nullopt;
    if (!info) {
      result.error = "Device not found: " + uid;
      return result;
    }
    outputChannels.push_back(info->outputChannels);
  }
  auto tapInfo = system_->deviceInfo(*tapID);
  if (!tapInfo) {
    result.error = "Device not found: " + tapUID;
    return result;
  }

  // Kept after all the member checks, so a request naming a missing device leaves the present
  // array alone. The new array uses the same uid, so the old one has to go first; a failure from
  // here on leaves the earlier array gone.
  destroy();

  AudioArrayDescription d;
  d.uid = std::string(kUID);
  d.name = std::string(kName);
  d.memberUIDs.push_back(tapUID);
  d.memberUIDs.insert(d.memberUIDs.end(), outputUIDs.begin(), outputUIDs.end());
  // With no outputs the tap is the only member and so its own clock. For tap T with outputs A and
  // B, A is the main member, and T and B are drift-compensated.
  d.mainMemberUID = outputUIDs.empty() ? tapUID : outputUIDs.front();
  for (const auto& s : d.memberUIDs) {
    if (s != d.mainMemberUID) d.driftCompensatedUIDs.push_back(s);
  }
  AudioDeviceId created = 0;
  AudioStatus status = system_->createArrayDevice(d, &created);
  if (status != AudioError::ok) {
    result.error = "Could not create the array device (status " + std::to_string(status) + ").";
    return result;
  }
  auto info = system_->deviceInfo(created);
  if (!info) {
    result.error = "Could not create the array device (status " + std::to_string(AudioError::badObject) + ").";
    return result;
  }

  AggregateLayout layout;
  layout.aggregateID = created;
  // A running sum that leaves out the tap's channels: outputs with 2, 8 and 2 channels get offsets
  // 0, 2 and 10.
  int offset = 0;
  for (size_t i = 0; i < outputUIDs.size(); ++i) {
    layout.channelOffset[outputUIDs[i]] = offset;
    offset += int(outputChannels[i]);
  }
  // Taken from the finished device, not from the sum above, so it counts the tap's own output
  // channels as well.
  layout.totalOutputChannels = int(info->outputChannels);
  layout.tapInputChannels = int(tapInfo->inputChannels);
  layout.sampleRate = info->nominalSampleRate;
  result.layout = layout;
  return result;
}

void RealAggregateManager::destroy() {
  for (AudioDeviceId id : system_->deviceIDs()) {
    // Requiring an aggregate spares an ordinary device that merely shares one of the names.
    auto info = system_->deviceInfo(id);
    if (info && info->isAggregate() && isOwnArray(info->uid, info->name)) system_->destroyArrayDevice(id);
  }
}
