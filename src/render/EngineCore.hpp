#pragma once
// EngineCore: the hand-over point between the control side and the IO thread. The control
// side publishes a new render plan, installs a front end and a demo source; the IO thread
// calls render() once per cycle, which copies the three references under the plan lock,
// releases it and renders with the copies.
//
// Hand-over contract: the plan lock is an UnfairLock held only to copy or swap three
// pointers. A replaced plan, front end or demo source is never destroyed on the IO thread:
// publishing moves the old reference to a retire list, and the control side frees an entry
// only once every render that could have taken it has ended (render cycles are counted as
// they begin and end). drainRetired() frees what is safe; every publish calls it.
//
// Threads: render() on the IO thread only (no allocation, no logging, no exceptions). Every
// other method on control threads.
#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/LayoutGlideReport.hpp"
#include "model/LayoutKernelState.hpp"
#include "platform/AudioBufferList.hpp"
#include "platform/UnfairLock.hpp"
#include "render/GraphSkipBook.hpp"
#include "render/DemoSource.hpp"
#include "render/RenderFrontEnd.hpp"
#include "render/RenderPlan.hpp"

class EngineCore {
 public:
  EngineCore();
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  // Control side: swap in a plan (null drops it), a front end (replaces any earlier), a demo.
  void publish(std::shared_ptr<const RenderPlan> plan);
  void installFront(std::shared_ptr<RenderFrontEnd> front);
  void installDemo(std::shared_ptr<DemoSource> demo);

  std::shared_ptr<const RenderPlan> currentPlan() const;
  std::shared_ptr<RenderFrontEnd> currentFront() const;
  // (installed, finished) of the demo source.
  std::pair<bool, bool> demoState() const;

  // IO thread: renders one cycle into output; zeros without a plan or a front end. While an
  // unfinished demo is installed its frames replace the input (at most 8192 frames a call).
  void render(const AudioBufferListView& input, const AudioBufferListView& output,
              uint64_t hostTime, bool hostTimeExact);

  // IO thread: adds frames the graph ran without the array's IO (cycles it left the array out
  // of, or woke it too late for). Relaxed: a counter for reports, ordered with nothing.
  // Each is also booked with the host time of the cycle that found it (hostNs).
  void countFramesSkippedByGraph(uint64_t frames, uint64_t hostNs) {
    framesSkippedByGraph_.fetch_add(frames, std::memory_order_relaxed);
    graphSkips_.add(hostNs, frames);
  }
  // Every frame counted so far: a reader takes the difference over the span it looks at.
  uint64_t framesSkippedByGraph() const { return framesSkippedByGraph_.load(std::memory_order_relaxed); }
  // Where the last of them fell, from host time fromNs on.
  std::vector<GraphSkipBook::Skip> graphSkipsSince(uint64_t fromNs) const { return graphSkips_.since(fromNs); }

  // Reports: copy the references under the plan lock and compute after releasing it.
  float readRMS(const std::string& uid) const;
  float readChannelRMS(const std::string& uid, int channel) const;
  bool limiting(const std::string& uid) const;
  struct BusLevels {
    double voice = 0, left = 0, right = 0;
  };
  // The front end's three bus meters; zeros without a front end.
  BusLevels busLevels() const;
  // The front end's figures under "pureVoice", "pureLeft", "pureRight", "voice", "left",
  // "right", "dialogDuck", "linkWorstRedDB", "discMixTarget"; empty without a front end.
  std::map<std::string, double> frontTruth() const;

  // The B31 switch of the installed front end's bus; dropped when no front end is installed.
  void setB31OutsideLoop(bool on);
  // The value the bus used at its last hop; none with no front end installed.
  std::optional<bool> b31OutsideLoopLive() const;

  // The layout glide as the installed front end's kernel words last reported it (the ramp
  // word decoded as LayoutEngageRamp); a default report with no front end installed.
  LayoutGlideReport layoutGlide() const;
  // The render kernel's last layout block state (a byte naming no state reads as the first
  // case); none without a front end.
  std::optional<LayoutKernelState> layoutKernelState() const;
  // Couples the installed front end's sector switches to the layout renderer's engaged
  // state: sectorRenderFlag follows it; sectorFlag turns on with it and, once off, stays on
  // until the render kernel's disengage glide reaches 0. Called after every publish and
  // front-end install with the current plan's state.
  void coupleLayoutSectors(bool layoutEngaged);

  // Frees retired objects that no render can still hold. Returns how many remain retired.
  size_t drainRetired();

  mutable UnfairLock planLock;

 private:
  struct Retired {
    std::shared_ptr<const void> object;
    uint64_t stamp;  // renders begun when it was retired
  };
  // Moves a replaced object (taken out under the plan lock with the begun count read there)
  // to the retire list.
  void retire(std::shared_ptr<const void> object, uint64_t stamp);

  std::shared_ptr<const RenderPlan> plan_;
  std::shared_ptr<RenderFrontEnd> front_;
  std::shared_ptr<DemoSource> demo_;

  std::atomic<uint64_t> rendersBegun_{0};
  std::atomic<uint64_t> rendersEnded_{0};
  std::atomic<uint64_t> framesSkippedByGraph_{0};
  GraphSkipBook graphSkips_;
  std::mutex retireMutex_;  // control side only
  std::vector<Retired> retired_;
};
