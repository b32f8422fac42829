#pragma once
// The pieces of the web remote's state document that read no store state: the fixed rounding,
// the format word, the art version, a tier's wire rate, the zone lag bound, the layout gate word
// and the sender-hub object. Main thread for senderHubState (it copies the hub's figures under
// the hub's lock); the rest are pure.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "model/LayoutKernelState.hpp"
#include "model/LayoutRenderStatus.hpp"
#include "nodes/link/Tier.hpp"

namespace RemoteStateWords {

// x·10ⁿ rounded half away from zero, divided by 10ⁿ.
double rounded(double x, int decimals);
// The same, or null when x is not finite.
nlohmann::json roundedOrNull(double x, int decimals);
// "discrete 5.1" → "5.1" (every "discrete " removed); any mode not beginning "discrete" → "2.0".
std::string formatWord(const std::string& sourceMode);
// The artwork's version for the remote: the identity's hash mod 1,000,000 (stable in one run).
int64_t artVersion(const std::string& identity);
// D·(L·B·48000·8 + 307200)/10⁶ rounded to 2 decimals (L clamped to 1…6).
double tierMbps(const NetNode::Tier& tier);
// max(0, 650 − max(0, P)) with P the pipe latency rounded to whole ms, 210 when unknown.
int zoneBoundMs(std::optional<double> pipeMs);
// The word the remote shows for the layout renderer's gate.
std::string layoutGateWord(const LayoutRenderStatus& status, std::optional<LayoutKernelState> kernel);
// The sender hub's 13 figures from one copy of its statistics.
nlohmann::json senderHubState();

}  // namespace RemoteStateWords
