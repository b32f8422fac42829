#pragma once
// ExtractionBus: the real-time STFT centre and dialogue extraction of the captured stereo pair.
// A 1024-point real DFT with a sine window, hop 256, 513 bins, latency 768 samples. Per hop it
// smooths a per-bin centre mask, forms the phase-compensated centre and the two remainders,
// the full-band aligned fold (BS), the bed lanes, the scene statistics (published through a two-slot
// exchange) and, when switched on, the five sector lanes with their diffuse residuals.
//
// Threads:
//  - process() and everything that reads lanes, tables or counters: the processing thread only
//    (the IO thread in the render core; an instrument's own thread offline). process() is
//    real-time safe: no allocation, no lock, no logging, never fails.
//  - the switches (set*/flags) and sceneSnapshot(): any thread; a switch is taken up at the
//    start of the next hop.
//  - construction and destruction: a normal thread (allocates every buffer and both DFTs).
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "model/SceneSnapshot.hpp"

class RealDFT;

class ExtractionBus {
 public:
  static constexpr int kFFTSize = 1024;
  static constexpr int kHop = 256;
  static constexpr int kBins = 513;
  static constexpr int kLatency = 768;
  static constexpr int kMaxFrames = 4096;
  static constexpr int kLaneCount = 12;     // shipped lanes
  static constexpr int kSectorLaneCount = 12;  // sector-buffer lanes
  static constexpr int kSceneBandCount = 38;
  static constexpr int kSceneResumeHold = 38;  // hops without publication after a resume
  static constexpr float kMaskFloor = 0.0316f;
  // The sector fade: each hop moves it this share of the way to its target (1 while the sector
  // lanes are live, else 0), snapping to 1 above kSectorFadeSnapUp and to 0 below
  // kSectorFadeSnapDown.
  static constexpr float kSectorFadeStep = 0.05f;
  static constexpr float kSectorFadeSnapUp = 0.999f;
  static constexpr float kSectorFadeSnapDown = 0.001f;

  // Shipped lane indices, in lane order ("L", "R", "C", "PL", "PR", "BS", "SL", "SR", "SC",
  // "BL", "BR", "BC").
  enum Lane : int { L, R, C, PL, PR, BS, SL, SR, SC, BL, BR, BC };
  static const char* laneName(int lane);

  // One scene band: centre frequency and bin range [lo, hi).
  struct SceneBand {
    float centreHz = 0;
    int lo = 0;
    int hi = 0;
  };

  // A copy of the sector band state after the latest hop: one entry per sector band (the scene
  // bands first, then the sectors' own top bands up to Nyquist).
  struct SectorBands {
    int sceneBands = 0;
    std::vector<float> c, cState, d, t;
    std::vector<bool> gate;
    std::vector<float> pi, ic, dg, en;
    std::vector<int> lo, hi;
    std::vector<double> inE, dE;
    std::vector<std::array<double, 5>> sE;
  };

  explicit ExtractionBus(double sampleRate);
  ~ExtractionBus();
  ExtractionBus(const ExtractionBus&) = delete;
  ExtractionBus& operator=(const ExtractionBus&) = delete;

  // Processing thread. frames clamped to 0...4096, separation to 0...1. Runs every hop that
  // became due; afterwards the first `frames` samples of every lane are this call's output.
  // The first 768 output samples are zeros, ready from the first call. With calls of whole
  // hops (256, 512, ...) the output is the input delayed by exactly 768 samples; with other
  // sizes the output side may lack samples at the end of a call: those are zeros (an
  // underrun), and what follows is delayed by them (nothing is dropped). With 480-frame calls
  // the delay is 960 samples until the ninth call's 32-sample underrun, and 992 after it.
  void process(const float* inL, const float* inR, int frames, float separation);

  // --- Output lanes (processing thread; valid until the next process call) ---
  const float* lane(int index) const;  // index 0...11 in Lane order
  const float* srcL() const { return lane(L); }
  const float* srcR() const { return lane(R); }
  const float* srcC() const { return lane(C); }
  const float* srcPL() const { return lane(PL); }
  const float* srcPR() const { return lane(PR); }
  const float* srcBS() const { return lane(BS); }
  const float* srcSL() const { return lane(SL); }
  const float* srcSR() const { return lane(SR); }
  const float* srcSC() const { return lane(SC); }
  const float* srcBL() const { return lane(BL); }
  const float* srcBR() const { return lane(BR); }
  const float* srcBC() const { return lane(BC); }
  // Sector buffer: lanes 0-4 S-2...S+2 (L frame), 5-6 DL/DR, 7-11 S-2R...S+2R (probe only).
  const float* secLane(int index) const;
  const float* srcSector(int k) const;   // k clamped to -2...2
  const float* srcSectorR(int k) const;  // k clamped to -2...2
  // The whole sector buffer: 12 lanes, 4096 samples apart.
  const float* secBuf() const { return secLane(0); }
  const float* srcDL() const { return secLane(5); }
  const float* srcDR() const { return secLane(6); }

  // --- Switches (any thread; taken up at the next hop) ---
  std::atomic<bool> sceneStatsOn{true};
  std::atomic<bool> trifieldOn{false};
  std::atomic<bool> b31Flag{false};          // expander outside the mask loop (requested)
  std::atomic<bool> sectorFlag{false};       // sector lanes on ("sectorsOn")
  // The render core's positional-layout switch; stored for the render kernel and the engine
  // core (the bus itself runs its sector stage on sectorFlag alone).
  std::atomic<bool> sectorRenderFlag{false};
  std::atomic<uint32_t> sectorCapBits{0x3F800000u};  // float bits of the confidence ceiling
  std::atomic<bool> harnessSectorProbe{false};       // also write the five R-frame lanes
  // The aligned fold lane BS is synthesised (on by default). Off, the lane reads zeros and its
  // overlap-add history is dropped, so switching it back on starts it as from silence; a user
  // that never reads BS switches it off and spares one inverse transform per hop.
  std::atomic<bool> bassFoldOn{true};
  // Words the render kernel shares with the plan builder through the bus (stored only here).
  std::atomic<uint64_t> kernelPlanGenWord{0};
  std::atomic<uint32_t> kernelLayoutEBits{0};
  std::atomic<uint64_t> kernelLayoutRampWord{0};

  void setB31OutsideLoop(bool on) { b31Flag.store(on, std::memory_order_release); }
  bool b31OutsideLoop() const { return b31Flag.load(std::memory_order_acquire); }
  // The value the last hop ran with (false before the first hop). Any thread.
  bool b31Ran() const { return b31Live_.load(std::memory_order_acquire); }
  // Ceiling 0...1 (NaN or below 0 stores 0, above 1 stores 1).
  void setSectorCeiling(float ceiling);
  float sectorCeiling() const;

  // --- State after a call (processing thread) ---
  int64_t harnessHops() const { return hops_; }
  int64_t harnessSectorHops() const { return sectorHops_; }
  int64_t harnessOnsetOpenBins() const { return onsetOpen_; }
  int64_t harnessOnsetWonBins() const { return onsetWon_; }
  bool sectorRan() const { return sectorLive_.load(std::memory_order_acquire); }  // any thread
  float secMix() const { return secMix_; }
  // Whole hops in a row the sector lanes ran live with the fade at 1 (32 or more: complete).
  int secReadyHops() const { return secReadyHops_; }
  bool b31Prev() const { return b31Prev_; }
  // Per-bin tables, 513 values each.
  const float* mask() const { return mask_.data(); }
  const float* maskFix() const { return maskFix_.data(); }
  const float* maskSm() const { return maskSm_.data(); }
  const float* psiS() const { return psiS_.data(); }
  const float* phiLR() const { return phiLR_.data(); }
  const float* phiLRi() const { return phiLRi_.data(); }
  const float* expandW() const { return expandW_.data(); }

  // --- Scene statistics ---
  // One hop's statistics from the current slow spectra, published stamped with harnessHops
  // (or, during a resume hold, the hold counted down). Called by process() at the end of each
  // hop while sceneStatsOn; processing thread.
  void sceneUpdate();
  // The latest published snapshot; none before the first publication, after a withdrawal and
  // during a resume hold. Any thread (allocates the returned value).
  std::optional<SceneSnapshot> sceneSnapshot() const;
  const std::array<SceneBand, kSceneBandCount>& sceneBands() const { return sceneBands_; }

  // --- Sector band state (processing thread; allocates the copy) ---
  SectorBands harnessSectorBands() const;

  // One step of the centre-mask recursion for one bin: (new mask, floor).
  static std::pair<float, float> harnessMaskStep(float p, float m, float w);
  // Its two halves: the smoothing step alone (target p from m), and the expander of strength w
  // (without the floor). The outside-the-loop path runs them apart.
  static float harnessSmoothStep(float p, float m);
  static float harnessExpand(float e, float w);
  // The expander authority at frequency f (1 at or below 1200 Hz, 0 at or above 6000 Hz).
  static float expandWeight(double hz);

 private:
  struct Impl;
  void runHop();
  // Bins k ... k + 3 (V = f4::Float4) or bin k (V = float) of the hop's centre extraction (the
  // mask M applied), its remainders and the aligned bass fold.
  template <class V>
  void centreBins(Impl& d, const float* M, int k);
  void buildSceneBands();
  void buildSectorBands();
  bool sceneStep();  // true when this hop published
  void withdrawSnapshot();
  void resetSceneState();
  void publish(const SceneSnapshot& snap);
  void sectorStage(bool canRun);
  void resetSectorState();

  double sampleRate_;
  std::unique_ptr<Impl> d_;
  std::array<SceneBand, kSceneBandCount> sceneBands_{};

  int64_t hops_ = 0;
  int64_t sectorHops_ = 0;
  int64_t onsetOpen_ = 0;
  int64_t onsetWon_ = 0;
  float secMix_ = 0;
  int secReadyHops_ = 0;
  bool b31Prev_ = false;
  std::atomic<bool> b31Live_{false};
  std::atomic<bool> sectorLive_{false};

  std::vector<float> mask_, maskFix_, maskSm_, psiS_, phiLR_, phiLRi_, expandW_;
};
