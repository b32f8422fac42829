#pragma once
// Section B2 of the layout-renderer evaluation: the join fixtures replayed as live transitions
// through the real render chain. The room plays the dialogue programme with its base devices;
// an event adds the joining devices part-way through. For the joins that leave the coverage
// gate as it was, the existing devices must sound bit for bit as in the base render alone
// (J1's inner pair excepted: its phantom share is declared to retire). For the gate-opening
// joins the section reports when the engage glide starts and ends after the join and how the
// loudness of each existing device changes, measured well after the glide.
//
// Any control thread; renders synchronously on the calling thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/rendereval/LayoutRenderEvalFixtures.hpp"

namespace LayoutRenderEval {

struct JoinLive {
  struct Level {
    std::string uid;
    double db = 0;
  };
  std::vector<std::string> lines;
  std::vector<Level> j2;              // J2 at separation 1: per existing device, joined − base in dB
  std::optional<double> j2HandOff;    // seconds from the join to the first engaged call's start
  std::optional<double> j2One;        // seconds from the join to the end of the call where e reaches 1
  int liveChecked = 0;
  int liveIdentical = 0;
  std::vector<std::string> liveDeclared;  // "J1:L2"
  std::vector<std::string> liveBad;
};

// The join event's input frame (delivered 25,152) and the call that contains it.
inline constexpr int kJoinFrame = 121152;
inline constexpr int kJoinCall = kJoinFrame / 512;

// The first call at or after kJoinCall on the engaged path (both low status bits), and the
// first at or after it whose engage glide has reached 1 (bit 4).
std::optional<int> glideStartCall(const std::vector<uint8_t>& blocks);
std::optional<int> rampEndCall(const std::vector<uint8_t>& blocks);
// Seconds from the join to the glide's first call's start, and to the ramp-end call's end.
std::optional<double> glideStartSeconds(const std::vector<uint8_t>& blocks);
std::optional<double> rampEndSeconds(const std::vector<uint8_t>& blocks);
// "%.3f s", or "never".
std::string secondsText(std::optional<double> s);

// One existing device's part of a live-identity line, counted into `into`: J1's L2 and R2 are
// declared; every other device is checked.
std::string identityPart(JoinLive& into, const std::string& joinId, const std::string& uid, const BitDiff& diff);

// The section: part 1 over J1, J3 … J6; part 2 over J2 at separation 1, and with `full` also J7
// and the separations 0.5 and 0.
JoinLive joinLive(bool full);

}  // namespace LayoutRenderEval
