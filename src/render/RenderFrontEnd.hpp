#pragma once
// RenderFrontEnd: the per-start state of one render stream on the IO thread: the captured
// block's working buffers, the leveler and dynamics, the discrete-input detectors, the node
// stage buffers and the extraction bus. One front end belongs to one stream; the engine makes
// a new one at every start and installs it in the EngineCore.
//
// Threads: made on a control thread (everything is allocated here); processTap and the
// fields below are used by the render thread while installed. Fields documented as switches
// may be set by a control thread between blocks (plain values read once per block).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Relaxed.hpp"
#include "platform/UnfairLock.hpp"
#include "platform/dsp/Biquad.hpp"
#include "render/DebugLineRing.hpp"
#include "render/DynamicRangeControl.hpp"
#include "render/LayoutEngageRamp.hpp"
#include "render/LoudnessLeveler.hpp"
#include "render/NetStageSink.hpp"
#include "render/ExtractionBus.hpp"

class RenderFrontEnd {
 public:
  // The extraction bus the front end feeds.
  using Bus = ExtractionBus;

  // Largest block processTap takes at once; the kernel feeds longer cycles in pieces.
  static constexpr int kMaxBlock = 4096;
  // Largest IO cycle the kernel renders (the demo plays up to 8192 frames a call).
  static constexpr int kMaxCycle = 8192;
  static constexpr int kNetSlots = 8;
  static constexpr int kMaxNetLanes = 16;
  // Widest tap the discrete path reads.
  static constexpr int kMaxTapChannels = 32;

  explicit RenderFrontEnd(double sampleRate);

  // Render thread: runs the detectors, processes scratchL/scratchR in place (leveler and
  // intent ride, dynamic range control, equal loudness) and runs the extraction bus over
  // them; updates compGain, levGainDB and intentLU. Never clears discCaptured (the render
  // kernel writes it once per block before calling this).
  void processTap(int frames, float separation, bool compEnabled);

  // Control thread: moves the equal-loudness attenuation toward attDB (clamped to 0 ... 40)
  // by at most 0.8 dB per call and installs the matching correction: a low shelf at 250 Hz,
  // a cut at 3 kHz and a high shelf at 10 kHz, growing with the attenuation; at 0.5 dB or
  // less the correction is bypassed.
  void setEqualLoudness(double attDB);
  double equalLoudnessAttDB() const { return elAttDB_; }

  double sampleRate;

  // The block's captured left and right samples, processed in place.
  std::vector<float> scratchL, scratchR;
  // The other bed channels' working buffers (discrete path): the block's captured centre, LFE,
  // surrounds (rears and wides folded in as the plan says) and the two sides' tops (rows
  // folded together), written by the render kernel before processTap.
  std::vector<float> scratchC, scratchLFE, scratchLs, scratchRs, scratchTL, scratchTR;
  // The bed's front pair as captured (wides folded in), before the leveler touches
  // scratchL/scratchR.
  std::vector<float> bedL, bedR;
  // The discrete bed delayed by the bus latency, so the discrete path lines up with the
  // stereo path: L, R, C, LFE, Ls, Rs, TL, TR.
  enum BedChannel { kBedL, kBedR, kBedC, kBedLFE, kBedLs, kBedRs, kBedTL, kBedTR, kBedCount };
  std::array<std::vector<float>, kBedCount> disc;

  float compGain = 1;
  // The leveler's and the dynamic range control's gain at the end of the last block (the
  // discrete path follows it).
  float dynamicsGain = 1;
  // Tag of the leveler's debug lines; the lines go to debugRing when the engine set one (the
  // DRC_DEBUG switch), one record per processed block.
  std::string debugTag;
  std::shared_ptr<DebugLineRing> debugRing;
  // Switches a control thread sets while the render thread runs (read once per block).
  std::atomic<bool> levelerEnabled{false};
  // The leveler's gain and intent ride of the last block; the meters and reports read them on
  // other threads.
  Relaxed<float> levGainDB = 0;
  std::atomic<float> levelerMasterIntent{0};  // the master asked for, 0 ... 1 (the engine sets it)
  std::atomic<bool> intentUnlimited{false};
  Relaxed<float> intentLU = 0;
  std::atomic<float> dialogEnhance{0};
  std::atomic<bool> ambActive{false};
  float vgain = 1;
  // The tap-volume makeup the engine stores (linear); the dynamics apply it.
  std::atomic<float> vTarget{1};
  std::atomic<bool> soloCentre{false};
  // Spare-mid ambience (height virtualisation), switched by the engine. ambBPs holds the
  // ambience band-pass states of both sides (no render path shapes through them yet). A control
  // thread never touches them: it asks for a reset through ambBPResetRequested, which the
  // render thread consumes (and counts in ambBPResets) at its next block.
  std::atomic<bool> ambSpareMid{false};
  std::atomic<bool> ambBPResetRequested{false};
  std::atomic<uint32_t> ambBPResets{0};
  std::array<BiquadState, 2> ambBPs{};
  // Render thread: consumes a pending band-pass reset.
  void consumeAmbBPReset() {
    if (ambBPResetRequested.exchange(false, std::memory_order_acq_rel)) {
      ambBPs = {};
      ambBPResets.fetch_add(1, std::memory_order_relaxed);
    }
  }
  static_assert(std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

  // Discrete-input detectors. The kernel sets discCaptured and the groups' raw peaks once
  // per block (the bed's detector peak is discDetPeak; discRawPeak feeds the leveler's
  // peak cap).
  bool discCaptured = false;
  float discRawPeak = 0, discDetPeak = 0;
  float rearsRawPeak = 0, heightsRawPeak = 0, widesRawPeak = 0;
  std::array<float, 3> rowRawPeak{};
  // The detectors' verdicts of the last block (the render thread writes them; the engine's
  // reports and the state document read them on other threads).
  Relaxed<bool> discreteActive = false, rearsActive = false, heightsActive = false, widesActive = false;
  std::array<Relaxed<bool>, 3> topRowsActive{};
  Relaxed<int> activeTopRows = 0, topRowsLatched = 0;

  // Node stage buffers (kMaxCycle frames of kMaxNetLanes lanes per slot) and senders. The
  // senders are set before the front end is installed.
  std::array<std::vector<float>, kNetSlots> netStages;
  std::array<std::shared_ptr<NetStageSink>, kNetSlots> netSenders;

  Bus bus;

  // Render blocks counted by the kernel (a channel state rendered in the previous block is
  // continuous; any other is stale). Each front end starts its count in a range of its own,
  // so a state carried from an earlier stream is always stale in a new one. renderIndex
  // counts rendered samples since the start.
  int64_t blockCounter = 0;
  int64_t renderIndex = 0;

  // Positional layout renderer. layoutStep5 bits: 1 the N-output decorrelator, 2 the
  // rear-to-front diffuse floor, 4 the HF pair decorrelation (only the engaged path reads
  // them). layoutFloorRho: the floor as a power ratio. The glide: e = layoutRampPos /
  // layoutRampN, moving one step per sample toward the plan's engaged state; the kernel
  // writes the call's per-sample weights in layoutRampE and layoutBlockState (1 fully
  // engaged, 2 glided) and keeps the last glide's record. harnessRampFreeze (offline only):
  // when set and the plan is engaged, the call's weights all take this value.
  uint8_t layoutStep5 = 0;
  float layoutFloorRho;
  int layoutRampN;
  int layoutRampPos = 0;
  bool layoutRampTarget = false;
  bool layoutRampDepart = false;  // the last sample was a glide's first, still at its rest value
  std::vector<float> layoutRampE;
  uint8_t layoutBlockState = 0;
  std::optional<float> harnessRampFreeze;
  LayoutEngageRamp layoutRampRecord;
  bool layoutGlidePending = false;  // flipped; the record is written when e first moves
  // The last call's LayoutKernelState raw value (any thread reads it).
  std::atomic<uint8_t> layoutKernelByte{0};
  // The engaged path's working space: the diffuse history rings (mirrored), one channel's
  // feed and blend weight, the decorrelated copies, and the per-piece lane counts.
  std::vector<float> layoutDifRingL, layoutDifRingR;
  std::vector<float> layoutDifOutL, layoutDifOutR, layoutDifTail;
  std::vector<float> layoutFeed, layoutWeight, layoutCf;
  // The channel's S0 share is still gliding out of a phantom block its plan no longer has: the
  // channel runs that block on layoutCf alone until the share is out (set per channel).
  bool layoutCfDrain = false;
  int64_t layoutDifPos = 0;
  int layoutDifAt = 0;
  int layoutLanesL = 0, layoutLanesR = 0;

  LoudnessLeveler leveler;
  DynamicRangeControl drc;

  // Meters for reports (written by the render thread once per block): the RMS of the bus's
  // morph lanes (voice = centre, left, right) and of its pure separated lanes, the dialogue
  // duck in dB and whether discrete input is detected.
  std::atomic<float> meterVoice{0}, meterLeft{0}, meterRight{0};
  std::atomic<float> meterPureVoice{0}, meterPureLeft{0}, meterPureRight{0};
  std::atomic<float> meterDuckDB{0};
  std::atomic<bool> meterDiscrete{false};

  // Dialogue duck of the side lanes (linear, at the start and the end of the last block).
  float duckFrom = 1, duckTo = 1;
  float dialogDuckDB = 0;
  // The ambience bed's two decorrelated tails for the last block (rear lanes).
  std::vector<float> ambL, ambR;

  // Demo frames for the cycle (six interleaved lanes), filled by the engine core.
  std::vector<float> demoScratch;
  // The kernel's working space: one device's rendered channels (kMaxDeviceChannels blocks of
  // kMaxBlock) and their sum.
  static constexpr int kMaxDeviceChannels = 32;
  std::vector<float> deviceScratch, deviceSum;

 private:
  struct DetectorGroup {
    float env = 0;
    int64_t silent = 0;
    bool on = false;
  };
  struct EqualLoudnessRows {
    bool active = false;
    BiquadCoeffs low, mid, high;
  };
  void runDetectors(int frames);
  // The block's sums of squares of the bus lanes the duck and the meters read (sides: the mean
  // of the left and right squares).
  struct LaneSums {
    double c = 0, l = 0, r = 0, sides = 0, sc = 0, sl = 0, sr = 0;
  };
  LaneSums laneSums(int frames) const;
  void runDialogueDuck(int frames, const LaneSums& sums);
  void runAmbience(int frames);
  void updateMeters(int frames, const LaneSums& sums);
  void delayBed(int frames);

  std::array<std::vector<float>, kBedCount> bedRing_;
  int bedPos_ = 0;
  // Samples of silence pushed into the rings since the last captured bed (up to the latency),
  // and how many leading frames of disc hold zeros since the rings went silent.
  int bedRingSilent_ = Bus::kLatency;
  int discSilentFrames_ = 0;

  // Ambience bed: parallel feedback combs per side.
  static constexpr int kAmbCombs = 4;
  struct Comb {
    std::vector<float> buf;
    int pos = 0;
    float feedback = 0;
  };
  std::array<Comb, 2 * kAmbCombs> combs_;
  bool ambClear_ = true;

  // Detector groups: bed, rears, heights, three top rows, wides.
  std::array<DetectorGroup, 7> groups_{};
  UnfairLock elLock_;
  double elAttDB_ = 0;          // control side
  EqualLoudnessRows elShared_;  // under elLock_
  EqualLoudnessRows elLive_;    // render side copy
  std::array<std::array<BiquadState, 3>, 2> elState_{};
};
