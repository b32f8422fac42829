#pragma once
// The extraction bus's private state, shared by its three source files (core, scene
// statistics, sector stage). Everything is allocated at construction; the processing thread
// only reads and writes it.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "model/SceneSnapshot.hpp"
#include "platform/dsp/RealDFT.hpp"
#include "render/ExtractionBus.hpp"

struct ExtractionBus::Impl {
  static constexpr int kAllLanes = kLaneCount + kSectorLaneCount;
  static constexpr int kStageCapacity = kMaxFrames + 3 * kHop;
  static constexpr int kMaxSectorBands = 48;
  using Bins = std::array<float, kBins>;
  using Frame = std::array<float, kFFTSize>;
  // An overlap-add accumulator: a ring of one frame whose sample 0 stands at `head`, so moving
  // on by a hop moves the head instead of the samples.
  struct OverlapAdd {
    Frame acc{};
    int head = 0;
    void clear() {
      acc.fill(0.0f);
      head = 0;
    }
  };
  static_assert((kFFTSize & (kFFTSize - 1)) == 0 && kFFTSize % kHop == 0, "rings wrap by a mask, a hop at a time");

  Impl() {
    for (auto& s : stage) s.assign(kStageCapacity, 0.0f);
    outBlock.assign(size_t(kAllLanes) * kMaxFrames, 0.0f);
    for (auto& h : hopOut) h.fill(0.0f);
    for (Bins* b : {&pLs, &pRs, &pLf, &pRf, &cRf, &cIf, &instL, &instR, &XLr, &XLi, &XRr, &XRi,
                    &Cr, &Ci, &SLr, &SLi, &SRr, &SRi, &Br, &Bi, &applied, &unitR, &unitI,
                    &Rdr, &Rdi})
      b->fill(0.0f);
    for (auto& s : Sr) s.fill(0.0f);
    for (auto& s : Si) s.fill(0.0f);
    for (auto& s : SRr5) s.fill(0.0f);
    for (auto& s : SRi5) s.fill(0.0f);
    for (Frame* f : {&fifoL, &fifoR, &tmp, &win, &synth}) f->fill(0);
  }

  // Sample i of the current analysis frame is fifo[(fifoHead + i) & (kFFTSize - 1)].
  float* fifoAt(Frame& fifo, int i) { return fifo.data() + ((fifoHead + i) & (kFFTSize - 1)); }
  void analyse(const Frame& fifo, float* re, float* im);
  void synthesise(const float* re, float* im, OverlapAdd& ola, float* out256);

  RealDFT fwd{kFFTSize};
  RealDFT inv{kFFTSize};
  Frame win{}, synth{}, tmp{};

  // Input: the current analysis frame, rings whose sample 0 stands at fifoHead; new samples go
  // in at frame sample pend (always within the frame's last hop, so a run never wraps).
  Frame fifoL{}, fifoR{};
  int fifoHead = 0;
  int pend = kFFTSize - kHop;
  float separation = 0.0f;

  // Spectra of this hop and the smoothed ones.
  Bins XLr{}, XLi{}, XRr{}, XRi{};
  Bins instL{}, instR{};
  Bins pLs{}, pRs{};             // slow powers (the slow cross-spectrum is the bus's phiLR/phiLRi)
  Bins pLf{}, pRf{}, cRf{}, cIf{};  // onset path
  Bins Cr{}, Ci{}, SLr{}, SLi{}, SRr{}, SRi{}, Br{}, Bi{};
  Bins applied{};                // the mask applied this hop
  Bins unitR{}, unitI{};         // unit phasor of the slow cross-spectrum (1 where it is 0)
  Bins rotC{}, rotS{};           // the hop's delay ramp e^{-j k step} per bin, as floats

  // Overlap-add accumulators of the spectral lanes.
  OverlapAdd olaSL{}, olaSR{}, olaSC{}, olaBS{};

  // This hop's output of every lane (12 shipped, then 12 sector-buffer lanes), the staged
  // output not yet handed out, and the per-call output buffers: one block, lanes 4096 samples
  // apart (the sector buffer is its second half).
  // The output's first kLatency samples stand for the silence before the input began, so they
  // are staged (as zeros) from the start and can be handed out before any hop has run; the
  // first kLatency / kHop hops, whose output covers that same stretch, stage nothing.
  std::array<std::array<float, kHop>, kAllLanes> hopOut{};
  // The stage is a ring per lane: every lane's oldest staged sample stands at stageHead.
  std::array<std::vector<float>, kAllLanes> stage;
  int stageHead = 0;
  int staged = kLatency;
  int unstagedHops = kLatency / kHop;
  std::vector<float> outBlock;
  // The sector-buffer lanes while the sector stage is idle: hopSectorSilent says this hop's
  // sector lanes in hopOut are zeros; sectorQuiet says they are zeros over the whole stage
  // capacity and the whole output block as well, so staging and handing them out is skipped;
  // sectorSilentTail counts the staged samples at the end that came from silent hops.
  bool bassFoldSilent = false;  // the BS lane's hop and overlap-add history hold zeros
  bool hopSectorSilent = true;
  bool sectorQuiet = true;
  int sectorSilentTail = kLatency;
  float* out(int lane) { return outBlock.data() + size_t(lane) * kMaxFrames; }
  const float* out(int lane) const { return outBlock.data() + size_t(lane) * kMaxFrames; }

  // --- Scene statistics ---
  bool statsWasOn = true;
  int resumeHold = 0;
  std::array<float, kSceneBandCount> spreadMean{}, spreadVar{};
  std::array<bool, kSceneBandCount> spreadInit{};
  SceneSnapshot work{};  // this hop's statistics (also what the sector stage reads)
  // Two-slot publication: each slot holds a snapshot as 32-bit words with a sequence number
  // (odd while written); `latest` is the slot index + 1 of the latest publication, 0 = none.
  static constexpr int kWords = int(sizeof(SceneSnapshot) / 4);
  struct Slot {
    std::atomic<uint32_t> seq{0};
    std::array<std::atomic<uint32_t>, kWords> words{};
  };
  std::array<Slot, 2> slots;
  std::atomic<int> latest{0};
  int nextSlot = 0;

  // --- Sector stage ---
  int sectorBandCount = 0;
  std::array<int, kMaxSectorBands> secLo{}, secHi{};
  std::array<int, kBins> binBand{};
  bool stageActive = false;
  std::array<float, kMaxSectorBands> cState{}, cUse{}, dW{}, tPos{}, bPi{}, bIc{}, bDg{}, bEn{},
      gBand{}, lsL{}, lsR{};
  std::array<bool, kMaxSectorBands> gate{};
  std::array<double, kMaxSectorBands> inE{}, dE{};
  std::array<std::array<double, 5>, kMaxSectorBands> sE{};
  std::array<Bins, 5> Sr{}, Si{}, SRr5{}, SRi5{};
  Bins Rdr{}, Rdi{};
  // Accumulators: 0-4 sectors, 5 the R-frame direct sum, 6-10 the R-frame sectors.
  std::array<OverlapAdd, 11> olaSec{};
  std::array<float, kHop> rDirect{};
};
