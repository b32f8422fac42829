#pragma once
// The carried DSP state of the render core: the mutable histories (delay lines, filter
// states, glides, meters, the sync ring) that a render plan renders with. Plans are immutable
// and rebuilt often; these objects survive a rebuild because the plan builder looks them up by
// device uid (DeviceEngineState) and by channel index within the device (ChannelDSPState) and
// hands the same objects to the next plan.
//
// Threads: made and looked up on the control thread that builds plans (the `channels` map is
// touched only there); everything else is written by the IO thread while it renders and read
// by reports as noted per field. No field is resized after construction, so a plan being
// built never moves memory the IO thread is using.
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/UnfairLock.hpp"
#include "render/LayoutHFAllpass.hpp"
#include "render/PeakLimiter.hpp"
#include "render/RenderDsp.hpp"

// Room-correction sections a channel can carry (the legacy loader keeps at most 16).
inline constexpr int kMaxRoomSections = 32;

// One output channel's carried state.
class ChannelDSPState {
 public:
  // delayCapacity: the sample store of the channel's alignment delay line.
  explicit ChannelDSPState(int delayCapacity);

  // The render block counter of the last block this state was rendered in; INT_MAX until the
  // first render, so the first render treats the state as stale (histories cleared, glides
  // snapped to their targets).
  int64_t lastRenderBlock = INT64_MAX;
  float discCur = 0;  // current position of the stereo/discrete path fade
  double auditionPhase = 0;  // phase of the audition tone (radians)
  bool lfDirty = false;
  uint64_t difSeed = 0;
  int difLen = 0, difCount = 0, difSplit = 0;
  float difA = 0;
  // The lane's decorrelation filter (LayoutDiffuse), made by the plan builder.
  std::vector<int> difD;
  std::vector<float> difG, difGB;
  // Layout smoothing (-1 = unset).
  float lfE = 0, lfW0 = -1, lfW1 = -1, lfW2 = -1, lfW3 = -1, lfW4 = -1, lfCfW = -1, lfCtrG = -1,
        lfLatG = -1, lfAddLG = -1, lfAddRG = -1;
  float difLPL = 0, difLPR = 0, prSgn = 0;
  LayoutHFAllpass prL, prR, prS0;

  // Chain state (two sections each for the fourth-order splits).
  std::array<BiquadState, 2> hp{}, sub{}, hpLow{}, handLP{}, handHP{};
  BiquadState presence, height7k, height12k;
  // Phantom-centre fold: the two halves of its split and the high half's short delay.
  std::array<BiquadState, 2> cfLow{}, cfHigh{};
  static constexpr int kCfDelayMax = 64;
  std::array<float, kCfDelayMax> cfRing{};
  int cfPos = 0;
  // Exciter: band filter, post filters and envelopes.
  BiquadState exBand, exPostHP, exPostLP;
  float exFast = 0, exSlow = 0, exPeak = 0;
  // Excursion high-pass: fixed and drive-dependent stages and the drive envelope.
  BiquadState excFixed, excDynamic;
  BiquadCoeffs excCoeffs;
  float excEnv = 0;
  DelayLine delay;
  float gainCur = 0;  // the glided channel gain
  // Set by the plan builder when the device comes back from failover after sitting out: the
  // render that next finds this state stale starts the gain glide from 0 instead of at its
  // target, so the channel returns on the glide (read and cleared by the IO thread).
  std::atomic<bool> enterSilent{false};
  // Set by the plan builder while the device has failed over and its lanes glide out: they take
  // no place in their side's layout lane count while another lane of the side plays.
  std::atomic<bool> failedOut{false};
  std::array<BiquadState, kMaxRoomSections> room{};
  float roomWet = 0;  // 0 = room correction bypassed, 1 = fully in

  // Recent output RMS (written by the IO thread, read by reports).
  std::atomic<float> rms{0};

  // Clears the layout smoothing.
  void lfClear();
  // Clears every history (IO thread: no allocation; used when the state comes back stale).
  void resetHistories();
};

// One device's carried state.
class DeviceEngineState {
 public:
  static constexpr int kSyncRingSize = 262144;

  explicit DeviceEngineState(double sampleRate = 48000);

  // Channel states by channel index within the device (control thread only).
  std::map<int, std::shared_ptr<ChannelDSPState>> channels;

  // The last plan left this device out because it had failed over with nothing to duck (the
  // plan had not placed it before); it returns from silence when it heals (control thread only).
  bool satOutFailed = false;

  // The render block this device was last rendered in (see ChannelDSPState).
  int64_t lastRenderBlock = INT64_MAX;
  // The device's output limiter (IO thread).
  PeakLimiter limiter;
  // Current limiter gain (1 = no reduction).
  std::atomic<float> limGain{1};
  // Recent output RMS of the device.
  std::atomic<float> rms{0};

  // The device's rendered output (sum of its channels as written), at index
  // (samples written mod kSyncRingSize). Written by the IO thread only, and read by the sync
  // cycle while it is written: every sample is an atomic (see writeSyncRing and
  // copySyncRing), and syncWrite, stored after the samples, says how many have been written.
  std::vector<float> syncRing;
  std::atomic<int64_t> syncWrite{0};
  // The write count the samples being written now will reach, stored before them: a copy taken
  // meanwhile learns which of its samples may already be newer ones.
  std::atomic<int64_t> syncReach{0};
  // IO thread: n samples at ring position `at` (wrapping at the ring's end). Allocates nothing.
  void writeSyncRing(int64_t at, const float* samples, int n);
  // Any thread: the ring as of the returned write count. Positions the writer reached again
  // while the copy was taken (its oldest samples) read as silence in `into`.
  int64_t copySyncRing(std::vector<float>& into) const;
  // Host time and render sample index of the last exact cycle start; read under anchorLock.
  UnfairLock anchorLock;
  uint64_t syncAnchorHost = 0;
  int64_t syncAnchorPos = 0;

  static_assert(std::atomic<float>::is_always_lock_free);
  static_assert(std::atomic<int64_t>::is_always_lock_free);
};

using ChannelStates = std::map<int, std::shared_ptr<ChannelDSPState>>;
