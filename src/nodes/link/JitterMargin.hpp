#pragma once
// Jitter margins: extra playout delay that lets a node ride out late packets. The margin is set
// by hand in the node's entry or chosen from the transport of the node's link, the host's own
// link and the host's load; the margin in force is cut to fit the node's playout budget beside
// its zone lag and pipeline delay. Pure rules plus the readers of the user defaults; any thread.
#include <optional>
#include <string>

#include "nodes/link/Transport.hpp"

namespace NetNode {

constexpr char kWifiJitterKey[] = "node.jitter.wifi.ms";
constexpr int kDefaultWifiJitterMs = 75;
constexpr int kBusyJitterExtraMs = 25;
constexpr int kMaxJitterMarginMs = 400;

// The Wi-Fi default margin: the override clamped to 0…400 when set; else "node.jitter.wifi.ms"
// when it holds a number, as an integer clamped to 0…400; else 75.
int wifiJitterDefaultMs();
// The process-wide Wi-Fi default override of the headless self-tests; none in the application.
void setWifiJitterOverride(std::optional<int> ms);
std::optional<int> wifiJitterOverride();

// The margin setting: an explicit margin clamped to 0…400; otherwise by transport word
// ("loopback" 0; "Ethernet" 0 from a wired quiet host, else the Wi-Fi default; any other word
// or none the Wi-Fi default), plus 25 while the host is busy (not for loopback, and only when
// the Wi-Fi default is above 0), clamped to 0…400.
int resolveJitterMs(std::optional<int> explicitMs, const std::optional<std::string>& transport,
                    int wifiDefault, bool hostOnWifi, bool hostBusy);

// The automatic margin for a transport word with the host's present link and load.
int automaticJitterMs(const std::optional<std::string>& transport);

// The margin in force: room = (650 − max(pipe, 0) when pipe ≤ 650, else 0) − max(zone lag, 0);
// 0 when room is below 0, else the setting raised to 0 and lowered to room and to 400.
int effectiveJitterMs(int setting, int zoneLagMs, int pipeMs);

// The words that say what the automatic margin follows, from the node's transport (none reads
// as "Wi-Fi"), the host's link and whether the host is busy: "Wi-Fi", "Ethernet", "loopback" or
// "Ethernet node · this computer on Wi-Fi", then " · this computer busy" while busy (not for loopback).
std::string jitterReasonFor(const std::optional<std::string>& transport,
                            const std::optional<std::string>& hostUplink, bool hostBusy);

// A node's margin setting: its entry's explicit margin (none for an unlisted node), else the
// automatic margin for its link's transport, raised to the margin its link's stalls have
// earned (nodes/link/JitterMarginLearn.hpp).
int jitterSettingMs(const std::string& uid, const ProbeFacts& facts);
// A node's margin in force: its setting beside its zone lag in force and pipeline delay.
int jitterMarginMs(const std::string& uid, const ProbeFacts& facts);
// The words that say what a node's automatic margin follows (also for an explicit margin), then
// " · stalls up to N ms" while a stall of its link is remembered (not for an explicit margin).
std::string jitterReason(const std::string& uid, const ProbeFacts& facts);

// A user default's value as a double when the stored object is a number; none for an absent key
// or any other stored value (a text of digits too).
std::optional<double> defaultsMs(const std::string& key);

}  // namespace NetNode
