/*
 * Passes plans, front ends and demo sources from control threads to the IO thread and keeps
 * replaced ones alive until no render can hold them. Installing swaps a pointer under planLock and
 * stamps the old object with the count of renders begun; render() copies the pointers under the
 * same lock, works on the copies and then reports its number as ended. The report methods take
 * their own references in the same way and read atomics the renderer leaves behind.
 */
#include "render/EngineCore.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/FloatEnvironment.hpp"
#include "render/RenderKernel.hpp"

EngineCore::EngineCore() = default;

EngineCore::~EngineCore() {
  // No render can run any more: everything goes.
  std::lock_guard<std::mutex> g(retireMutex_);
  retired_.clear();
}

// The object goes on the list before the drain, so if no render is in flight it is freed within
// this very call. A null object, as on the first install, returns without draining.
void EngineCore::retire(std::shared_ptr<const void> object, uint64_t stamp) {
  if (!object) return;
  {
    std::lock_guard<std::mutex> g(retireMutex_);
    retired_.push_back(Retired{std::move(object), stamp});
  }
  drainRetired();
}

size_t EngineCore::drainRetired() {
  // Pairs with the release store at the end of render(): a count seen here means those cycles have
  // already dropped their references.
  const uint64_t ended = rendersEnded_.load(std::memory_order_acquire);
  std::vector<Retired> freeing;
  size_t remaining = 0;
  {
    std::lock_guard<std::mutex> g(retireMutex_);
    // An entry stamped 7 may be held by render 7, which began before the swap, but not by render
    // 8, which copied the new pointer. It is therefore kept while ended is 6 and freed once ended
    // reaches 7.
    auto keep = std::stable_partition(retired_.begin(), retired_.end(),
                                      [ended](const Retired& r) { return r.stamp > ended; });
    // Moved out under the mutex but destroyed after it is released, so a long destructor does not
    // hold up other control threads.
    freeing.assign(std::make_move_iterator(keep), std::make_move_iterator(retired_.end()));
    retired_.erase(keep, retired_.end());
    remaining = retired_.size();
  }
  return remaining;  // freeing goes out of scope here, on this control thread
}

void EngineCore::publish(std::shared_ptr<const RenderPlan> plan) {
  uint64_t stamp;
  planLock.lock();
  std::swap(plan_, plan);
  // Read under the same lock as the swap: render() counts itself and copies the pointers in one
  // locked section, so each cycle is either within this stamp or sees the new plan.
  stamp = rendersBegun_.load(std::memory_order_relaxed);
  const bool engaged = plan_ && plan_->layoutEngaged;
  planLock.unlock();
  // Retiring waits until planLock is released, because it allocates and may run destructors while
  // the IO thread could be waiting for that lock. The coupling below also has to come after the
  // unlock, since it takes planLock itself.
  retire(std::move(plan), stamp);
  coupleLayoutSectors(engaged);
}

void EngineCore::installFront(std::shared_ptr<RenderFrontEnd> front) {
  uint64_t stamp;
  planLock.lock();
  std::swap(front_, front);
  stamp = rendersBegun_.load(std::memory_order_relaxed);
  const bool engaged = plan_ && plan_->layoutEngaged;
  planLock.unlock();
  retire(std::move(front), stamp);
  // A new front end has its own sector switches, so they are set from the plan already in place.
  coupleLayoutSectors(engaged);
}

void EngineCore::installDemo(std::shared_ptr<DemoSource> demo) {
  uint64_t stamp;
  planLock.lock();
  std::swap(demo_, demo);
  stamp = rendersBegun_.load(std::memory_order_relaxed);
  planLock.unlock();
  retire(std::move(demo), stamp);
}

std::shared_ptr<const RenderPlan> EngineCore::currentPlan() const {
  auto& lock = planLock;
  lock.lock();
  auto p = plan_;
  lock.unlock();
  return p;
}

std::shared_ptr<RenderFrontEnd> EngineCore::currentFront() const {
  auto& lock = planLock;
  lock.lock();
  auto f = front_;
  lock.unlock();
  return f;
}

std::pair<bool, bool> EngineCore::demoState() const {
  auto& lock = planLock;
  lock.lock();
  auto d = demo_;
  lock.unlock();
  if (!d) return {false, false};
  return {true, d->finished()};
}

void EngineCore::render(const AudioBufferListView& input, const AudioBufferListView& output,
                        uint64_t hostTime, bool hostTimeExact) {
  ScopedFlushDenormals ftz;
  uint64_t mine;
  {
    planLock.lock();
    // Counting outside the lock would let a swap slip between count and copy, and its stamp could
    // then miss this cycle.
    mine = rendersBegun_.fetch_add(1, std::memory_order_relaxed) + 1;
    // Copies: the IO thread holds these for the cycle only; the control side never frees an
    // object a running cycle took (see drainRetired).
    std::shared_ptr<const RenderPlan> plan = plan_;
    std::shared_ptr<RenderFrontEnd> front = front_;
    std::shared_ptr<DemoSource> demo = demo_;
    planLock.unlock();

    if (!plan || !front) {
      for (uint32_t b = 0; b < output.count; ++b) {
        AudioBuffer& buf = output[b];
        if (buf.data) std::memset(buf.data, 0, size_t(buf.sampleCount()) * sizeof(float));
      }
    } else {
      bool useDemo = false;
      if (demo && !demo->finished()) {
        uint32_t cycle = 0;
        // The longest output buffer sets the cycle length, capped at what is asked of demoScratch.
        // With no output frames the pull returns 0 and the live input is used.
        for (uint32_t b = 0; b < output.count; ++b) cycle = std::max(cycle, output[b].frames());
        const int frames = std::min<int>(int(cycle), RenderFrontEnd::kMaxCycle);
        // The pull that finishes the demo still returns its last frames, so the input takes over
        // only in the next cycle.
        useDemo = demo->pull(front->demoScratch.data(), frames) > 0;
      }
      renderPlanBuffers(*plan, input, output, *front, hostTime, hostTimeExact, useDemo);
    }
  }
  // Stored after the inner scope has closed and the three copies are gone; any earlier, the
  // control side could give up its reference first and leave the last release to this thread.
  rendersEnded_.store(mine, std::memory_order_release);
}

float EngineCore::readRMS(const std::string& uid) const {
  auto plan = currentPlan();
  if (!plan) return 0;
  for (const DevicePlan& d : plan->devices) {
    if (d.uid == uid && d.state) return d.state->rms.load(std::memory_order_relaxed);
  }
  return 0;
}

float EngineCore::readChannelRMS(const std::string& uid, int channel) const {
  auto plan = currentPlan();
  if (!plan) return 0;
  for (const DevicePlan& d : plan->devices) {
    if (d.uid != uid) continue;
    for (const ChannelPlan& c : d.channels) {
      if (c.index == channel && c.state) return c.state->rms.load(std::memory_order_relaxed);
    }
  }
  return 0;
}

bool EngineCore::limiting(const std::string& uid) const {
  auto plan = currentPlan();
  if (!plan) return false;
  for (const DevicePlan& d : plan->devices) {
    // A gain of 0.8 is about 1.9 dB of reduction; lighter limiting is not reported.
    if (d.uid == uid && d.state) return d.state->limGain.load(std::memory_order_relaxed) < 0.8f;
  }
  return false;
}

EngineCore::BusLevels EngineCore::busLevels() const {
  auto front = currentFront();
  if (!front) return {};
  return BusLevels{front->meterVoice.load(std::memory_order_relaxed),
                   front->meterLeft.load(std::memory_order_relaxed),
                   front->meterRight.load(std::memory_order_relaxed)};
}

std::map<std::string, double> EngineCore::frontTruth() const {
  // Both pointers are taken under one lock, so the limiter gains and bus meters come from a plan
  // and front end that were installed together.
  planLock.lock();
  auto plan = plan_;
  auto front = front_;
  planLock.unlock();
  if (!front) return {};
  // The lowest limiter gain of all devices is reported as positive dB: 0.5 reads as about 6. The
  // 1e-4 floor keeps the logarithm finite and caps the figure at 80 dB.
  double worstGain = 1;
  if (plan) {
    for (const DevicePlan& d : plan->devices) {
      if (d.state) worstGain = std::min(worstGain, double(d.state->limGain.load(std::memory_order_relaxed)));
    }
  }
  return {
      {"pureVoice", front->meterPureVoice.load(std::memory_order_relaxed)},
      {"pureLeft", front->meterPureLeft.load(std::memory_order_relaxed)},
      {"pureRight", front->meterPureRight.load(std::memory_order_relaxed)},
      {"voice", front->meterVoice.load(std::memory_order_relaxed)},
      {"left", front->meterLeft.load(std::memory_order_relaxed)},
      {"right", front->meterRight.load(std::memory_order_relaxed)},
      {"dialogDuck", front->meterDuckDB.load(std::memory_order_relaxed)},
      {"linkWorstRedDB", -20.0 * std::log10(std::max(worstGain, 1e-4))},
      {"discMixTarget", front->meterDiscrete.load(std::memory_order_relaxed) ? 1.0 : 0.0},
  };
}

void EngineCore::setB31OutsideLoop(bool on) {
  auto front = currentFront();
  if (front) front->bus.setB31OutsideLoop(on);
}

std::optional<bool> EngineCore::b31OutsideLoopLive() const {
  auto front = currentFront();
  if (!front) return std::nullopt;
  return front->bus.b31Ran();
}
