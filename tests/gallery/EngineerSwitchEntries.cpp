// "LinkBudgetControl" (two node streams above a 15 Mbps budget while playing), "MixLaw" (a
// declared 9.1.6 tap, discrete rears and wides arriving, the renderer engaged, a scene strip)
// and "SyncTracker" (playing, locked, AUTO lit), each on D.surface as the Engineer panel shows
// them.
#include <cmath>

#include "gallery/EngineerEntries.hpp"
#include "gallery/Gallery.hpp"
#include "nodes/link/Tier.hpp"
#include "nodes/link/TierBook.hpp"
#include "store/AppStore.hpp"
#include "support/store/RecordingEngine.hpp"
#include "ui/engineer/LinkBudgetControl.hpp"
#include "ui/engineer/MixLaw.hpp"
#include "ui/engineer/SyncTracker.hpp"

namespace {

// Stages three controls of the Engineer panel. Each factory writes what its control reads, be it
// the engine script, the store, the sent tiers or the stored budget, and only then builds the
// control, so its first reading is complete. All three hand the view to this helper, which adds
// the panel's margin and a stretch below the view that keeps it at the top.
std::unique_ptr<Backdrop> backdrop(UiContext& ctx, QWidget* view) {
  auto panel = std::make_unique<Backdrop>(ctx, D::surface, QMargins(kEngineerMargin, kEngineerMargin, kEngineerMargin, kEngineerMargin));
  panel->add(view);
  panel->layout()->addStretch();
  return panel;
}

const GalleryRegistration budget{GalleryEntry{
    "LinkBudgetControl",
    {"over-budget"},
    [](const std::string&) { return QSize(kEngineerWidth + 2 * kEngineerMargin, 60 + 2 * kEngineerMargin); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      // A stored 15 Mbps budget (the planner reads the same setting) and two streams sent.
      auto stored = LinkBudgetControl::storedSetting();
      stored.set(15);
      // Sent tiers are static state that other entries also write, so they are cleared to leave
      // just the two streams below.
      NetNode::clearSentTiers();
      NetNode::setSentTier("net:den", NetNode::Tier{6, true, true});
      NetNode::setSentTier("net:attic", NetNode::Tier{2, false, false});
      ctx.store->live.set(true);
      return backdrop(ctx, new LinkBudgetControl(ctx, stored));
    },
}};

const GalleryRegistration mixLaw{GalleryEntry{
    "MixLaw",
    {"engaged"},
    [](const std::string&) { return QSize(kEngineerWidth + 2 * kEngineerMargin, 330 + 2 * kEngineerMargin); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      RecordingEngine& engine = engineOf(store);
      engine.script.simulated = false;
      // The request, the read-back and the store's choice below all name 9.1.6, so the declared
      // outcome has nothing to contradict it.
      engine.script.tapLayoutReport.outcome = TapLayoutReport::Outcome::declared;
      engine.script.tapLayoutReport.requested = TapLayout::atmos916;
      engine.script.tapLayoutReport.readBack = "9.1.6";
      engine.script.tapActivity.discrete = true;
      engine.script.tapActivity.rears = true;
      engine.script.tapActivity.wides = true;
      SceneSnapshot s;
      s.hop = 4127;
      for (std::size_t b = 0; b < SceneSnapshot::bandCount; ++b) {
        // Bands up to 34 carry full energy; any beyond that are silent.
        s.energy[b] = b > 34 ? 0.0f : 1.0f;
        // Every seventh band from 3 on (3, 10, 17 and so forth) dips to 0.4.
        s.ic[b] = (b % 7 == 3) ? 0.4f : 0.8f;
        // Swings between −24 and 24, with one full cycle about every 31 bands.
        s.theta[b] = float(24 * std::sin(double(b) / 5.0));
      }
      // The means and the band count are set by hand, not computed from the loop above, so
      // changing the bands does not change them.
      s.thetaMean = -2.4f;
      s.thetaBands = 30;
      s.icMean = 0.74f;
      engine.script.sceneSnapshot = s;
      LayoutRenderStatus status;
      status.additive = true;
      status.coverMin = 2.137;
      status.engaged = true;
      engine.script.layoutRenderStatus = status;
      // The status and the kernel state are separate script fields, so both have to say engaged.
      engine.script.layoutKernelState = LayoutKernelState::engaged;
      store.tapLayoutChoice.set(TapLayout::atmos916);
      store.layoutFree.set(true);
      store.live.set(true);
      return backdrop(ctx, new MixLaw(ctx));
    },
}};

const GalleryRegistration sync{GalleryEntry{
    "SyncTracker",
    {"locked-auto"},
    [](const std::string&) { return QSize(kEngineerWidth + 2 * kEngineerMargin, 40 + 2 * kEngineerMargin); },
    [](GalleryEnv& env, const std::string&) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      AppStore& store = *ctx.store;
      // The speaker count is part of the scripted text; this entry puts no speakers in the store.
      engineOf(store).script.syncStatus = "locked \u00b10.12 ms \u00b7 3 speakers";
      store.syncAutoArm.set(true);
      store.syncTracking.set(true);
      store.live.set(true);
      return backdrop(ctx, new SyncTracker(ctx));
    },
}};

}  // namespace
