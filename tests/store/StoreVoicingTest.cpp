// Voicing: the linked readers, the per-value editor, the voicing pad, the presets, the per-device
// setters with their clamps, the tuning target and the measured low-frequency limit.
#include <gtest/gtest.h>

#include "StoreFixture.hpp"
#include "store/Persistence.hpp"

namespace {

class StoreVoicing : public StoreFixture {
 protected:
  // The record saved for a device, decoded; none when nothing was saved.
  std::optional<Persistence::Blob> saved(const std::string& id) {
    // The record is stored as JSON bytes, so they are parsed before the blob is decoded. A test
    // must check the optional before reading a field through it.
    auto data = settings->dataValue(Persistence::key(id));
    if (!data) return std::nullopt;
    return Persistence::Blob::decode(nlohmann::json::parse(data->begin(), data->end()));
  }
  // The engine requests since the last clearCalls, then those the coalesced apply adds later.
  std::pair<std::vector<std::string>, std::vector<std::string>> pushes() {
    // The names are copied before the clock moves, so the first list holds just the immediate
    // requests. The second list is cumulative: nothing is cleared in between, so it repeats the
    // first and adds whatever came due within 0.1 s.
    auto now = engine->callNames();
    loop.advance(0.1);
    loop.drain();
    return {now, engine->callNames()};
  }
  // A coalesced edit shows kCoalesced at once and kAtOnce after the wait. An edit that pushes at
  // once shows kAtOnce before the loop has moved.
  static const std::vector<std::string> kCoalesced, kAtOnce;
};
const std::vector<std::string> StoreVoicing::kCoalesced{"applyLive"};
const std::vector<std::string> StoreVoicing::kAtOnce{"applyLive", "apply"};

using StorePresets = StoreVoicing;

// The default loud of 1.0 leaves the parameters equal to DSPParams{}, which later tests use to
// show that a speaker was not touched.
SpeakerDevice voiced(const std::string& id, std::vector<RoleSet> channels, double loud = 1.0) {
  SpeakerDevice d = makeSpeaker(id, std::move(channels));
  d.dsp.loud = loud;
  return d;
}

}  // namespace

TEST_F(StoreVoicing, LinkedReadersShareOnlyWhatEverySelectedSpeakerHolds) {
  auto store = makeStore();
  // b lies 0.00005 from a and c lies 0.0002 from it. The expectations below accept the first gap
  // as equal and reject the second, which puts the tolerance between the two.
  setSpeakers(*store, {voiced("a", {{Role::L}}, 0.5), voiced("b", {{Role::R}}, 0.5 + 0.5e-4), voiced("c", {{}}, 0.5 + 2e-4)});
  EXPECT_EQ(store->linkedValue(DSPKey::loud), std::nullopt);  // nothing selected
  EXPECT_EQ(store->linkedPreset(), std::nullopt);

  store->selected.set({"a", "b"});
  // The value comes back as exactly 0.5, so it is a's own and not a mean of a and b, which would
  // be 0.500025.
  EXPECT_EQ(store->linkedValue(DSPKey::loud), 0.5);
  EXPECT_EQ(store->linkedPreset(), Preset::movie);
  store->selected.set({"a", "c"});
  EXPECT_EQ(store->linkedValue(DSPKey::loud), std::nullopt);
  // Each key is compared by itself: a and c disagree on loud but still share their bass.
  EXPECT_EQ(store->linkedValue(DSPKey::bass), 0.7);

  // One custom speaker among two Movie ones: no shared preset.
  auto list = store->speakers.get();
  // a and c are still selected, so c's custom flag alone removes the linked preset although both
  // carry the same preset.
  list[2].presetIsCustom = true;
  setSpeakers(*store, list);
  EXPECT_EQ(store->linkedPreset(), std::nullopt);
  EXPECT_EQ(store->arrayPreset(), Preset::movie);  // c has no routed channel

  // The array preset reads routed speakers whatever their status.
  list[1].status = DeviceStatus::lost;
  // b is now lost and on Night while a is on Movie. The array preset must disappear, which shows
  // that the lost speaker still counts. It returns once a is on Night too, with c still ignored.
  list[1].preset = Preset::night;
  setSpeakers(*store, list);
  EXPECT_EQ(store->arrayPreset(), std::nullopt);
  list[0].preset = Preset::night;
  setSpeakers(*store, list);
  EXPECT_EQ(store->arrayPreset(), Preset::night);
}

TEST_F(StoreVoicing, SetDSPWritesEverySelectedSpeakerUnclampedAndMarksItCustom) {
  auto store = makeStore();
  setSpeakers(*store, {voiced("a", {{Role::L}}), voiced("b", {{}}), voiced("c", {{Role::R}})});
  // ghost is selected but not in the speaker list. The edit has to pass over it and still reach a
  // and b.
  store->selected.set({"a", "b", "ghost"});
  engine->clearCalls();

  // 5.0 is stored as given. The per-device setters, by contrast, limit what they accept.
  store->setDSP(DSPKey::bass, 5.0);
  for (const char* id : {"a", "b"}) {
    const auto& d = listedDevice(*store, id);
    EXPECT_EQ(d.dsp.bass, 5.0) << id;
    EXPECT_TRUE(d.presetIsCustom) << id;
    // The assertion stops the test here when nothing was saved, because the next line reads
    // through the optional.
    ASSERT_TRUE(saved(id)) << id;
    EXPECT_EQ(saved(id)->bass, 5.0) << id;
  }
  EXPECT_EQ(listedDevice(*store, "c").dsp.bass, 0.7);
  EXPECT_FALSE(listedDevice(*store, "c").presetIsCustom);
  EXPECT_EQ(store->lastUndoTag.get(), "dsp:bass");
  EXPECT_EQ(store->undoStack->size(), 1u);
  // One step covers the whole selection and holds the speaker list from before the edit, so a's
  // old bass of 0.7 is found in it.
  EXPECT_EQ(store->undoStack->back()[0].dsp.bass, 0.7);
  auto [now, later] = pushes();
  EXPECT_EQ(now, kCoalesced);
  EXPECT_EQ(later, kAtOnce);
}

TEST_F(StoreVoicing, ApplyVoicingTargetsTheSelectionElseTheRoutedArrayWithoutUndo) {
  auto store = makeStore();
  auto a = voiced("a", {{Role::L}});
  // These differ from the pad's 200 and 25 below, so a voicing that overwrote the crossover or the
  // delay would show.
  a.dsp.xover = 90;
  a.dsp.delay = 12;
  setSpeakers(*store, {a, voiced("idle", {{}}), voiced("b", {{Role::R}})});
  // In order: loud, bass, exciter, bleed, crossover, delay, center. The fifth and sixth values
  // must not reach a speaker.
  const DSPParams pad{0.8, 0.9, 0.3, 0.2, 200, 25, 0.6};
  engine->clearCalls();

  // Nothing is selected yet, so the targets are the speakers with a role, a and b, and idle is
  // left out.
  store->applyVoicing(pad);
  for (const char* id : {"a", "b"}) {
    const auto& d = listedDevice(*store, id);
    EXPECT_EQ(d.dsp.loud, 0.8) << id;
    EXPECT_EQ(d.dsp.bass, 0.9) << id;
    EXPECT_EQ(d.dsp.exciter, 0.3) << id;
    EXPECT_EQ(d.dsp.bleed, 0.2) << id;
    EXPECT_EQ(d.dsp.center, 0.6) << id;
    EXPECT_TRUE(d.presetIsCustom) << id;
    EXPECT_EQ(saved(id)->loud, 0.8) << id;
  }
  EXPECT_EQ(listedDevice(*store, "a").dsp.xover, 90);
  EXPECT_EQ(listedDevice(*store, "a").dsp.delay, 12);
  EXPECT_EQ(listedDevice(*store, "idle").dsp, DSPParams{});
  EXPECT_FALSE(listedDevice(*store, "idle").presetIsCustom);
  EXPECT_TRUE(store->undoStack->empty());
  auto [now, later] = pushes();
  EXPECT_EQ(now, kCoalesced);
  EXPECT_EQ(later, kAtOnce);

  // A selection wins, routed or not.
  store->selected.set({"idle"});
  // With idle selected the routed array is no longer the target, even though idle has no role
  // itself.
  store->applyVoicing(pad);
  EXPECT_EQ(listedDevice(*store, "idle").dsp.loud, 0.8);

  // Nothing selected and nothing routed: only the push.
  setSpeakers(*store, {voiced("idle", {{}})});
  store->selected.set({});
  // Drops the request made by the previous applyVoicing. The loop does not run again in this test,
  // so the list read below holds the immediate request alone.
  engine->clearCalls();
  store->applyVoicing(pad);
  EXPECT_EQ(listedDevice(*store, "idle").dsp, DSPParams{});
  EXPECT_EQ(engine->callNames(), kCoalesced);
}

TEST_F(StoreVoicing, PerDeviceSettersClampSaveAndLeaveThePresetAlone) {
  auto store = makeStore();
  auto a = voiced("a", {{Role::L}, {Role::R}});
  // The flag is set beforehand so that a setter which cleared it would be noticed in the loop
  // below.
  a.presetIsCustom = true;
  setSpeakers(*store, {a, voiced("b", {{Role::C}})});

  struct Case {
    std::function<void()> edit;
    std::function<double()> read;
    double expected;
    std::string tag;
  };
  // Channels are numbered from 1 in setTrim, in the undo tag and in the saved trims, but from 0 in
  // chans: channel 2 is chans[1].
  auto trim = [&] { return listedDevice(*store, "a").chans[1].trim; };
  auto delay = [&] { return listedDevice(*store, "a").dsp.delay; };
  auto xover = [&] { return listedDevice(*store, "a").dsp.xover; };
  // Each group tries a value beyond either end and then one inside. Trim is held to −12 … 6, delay
  // to 0 … 30 and crossover to 40 … 300, and a value inside is kept without rounding, as −3.37
  // shows. The inside value comes last because the saved record is checked against it after the
  // loop.
  const Case cases[] = {
      {[&] { store->setTrim("a", 2, 9); }, trim, 6, "trim:a:2"},
      {[&] { store->setTrim("a", 2, -20); }, trim, -12, "trim:a:2"},
      {[&] { store->setTrim("a", 2, -3.37); }, trim, -3.37, "trim:a:2"},
      {[&] { store->setDelay("a", -3); }, delay, 0, "delay:a"},
      {[&] { store->setDelay("a", 45); }, delay, 30, "delay:a"},
      {[&] { store->setDelay("a", 17.25); }, delay, 17.25, "delay:a"},
      {[&] { store->setXover("a", 20); }, xover, 40, "xover:a"},
      {[&] { store->setXover("a", 500); }, xover, 300, "xover:a"},
      {[&] { store->setXover("a", 41.5); }, xover, 41.5, "xover:a"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each case starts with an empty call list. The previous round's pushes() has already let its
    // delayed apply run, so that cannot leak into this one.
    engine->clearCalls();
    cases[i].edit();
    EXPECT_EQ(cases[i].read(), cases[i].expected) << "case " << i;
    EXPECT_EQ(store->lastUndoTag.get(), cases[i].tag) << "case " << i;
    EXPECT_TRUE(listedDevice(*store, "a").presetIsCustom) << "case " << i;
    auto [now, later] = pushes();
    EXPECT_EQ(now, kCoalesced) << "case " << i;
    EXPECT_EQ(later, kAtOnce) << "case " << i;
  }
  ASSERT_TRUE(saved("a"));
  EXPECT_EQ(saved("a")->trims.at("2"), -3.37);
  EXPECT_EQ(saved("a")->delay, 17.25);
  EXPECT_EQ(saved("a")->xover, 41.5);
  EXPECT_EQ(listedDevice(*store, "b").dsp, DSPParams{});

  // An unknown device or channel changes nothing at all: no undo step, no save, no push.
  const auto undoDepth = store->undoStack->size();
  const auto tag = store->lastUndoTag.get();
  // A copy of the whole list, so the comparison below covers every field the speakers' equality
  // looks at and not just the three edited here.
  const auto before = store->speakers.get();
  engine->clearCalls();
  store->setTrim("ghost", 1, 3);
  // The device exists but has two channels, so this tests the channel lookup separately from the
  // device lookup.
  store->setTrim("a", 7, 3);
  store->setDelay("ghost", 3);
  store->setXover("ghost", 90);
  store->toggleDeviceEQ("ghost");
  EXPECT_EQ(store->undoStack->size(), undoDepth);
  EXPECT_EQ(store->lastUndoTag.get(), tag);
  EXPECT_EQ(store->speakers.get(), before);
  EXPECT_FALSE(saved("ghost"));
  // Checking at once would miss a delayed apply, so the loop runs past the coalescing time before
  // the call list has to be empty.
  loop.advance(0.1);
  loop.drain();
  EXPECT_TRUE(engine->calls().empty());

  // The device's own room-EQ flag: no undo step, saved, pushed at once.
  store->toggleDeviceEQ("b");
  EXPECT_FALSE(listedDevice(*store, "b").eqOn);
  EXPECT_EQ(saved("b")->eqOn, false);
  EXPECT_EQ(store->undoStack->size(), undoDepth);
  // The loop has not moved since the toggle, so both requests were made by the call itself.
  EXPECT_EQ(engine->callNames(), kAtOnce);
}

TEST_F(StoreVoicing, TuneTargetSavesItsNameAndBassShelfOnEverySet) {
  auto store = makeStore();
  const std::pair<const char*, double> table[] = {{"flat", 2}, {"warm", 6}, {"neutral", 4}, {"bright", 4}};
  for (const auto& [name, bass] : table) {
    store->tuneTarget.set(name);
    EXPECT_EQ(settings->stringValue("tune.target"), name);
    EXPECT_EQ(settings->doubleValue("tune.target.bass"), bass) << name;
  }
  // The same name again writes both keys again.
  store->tuneTarget.set("warm");
  // With both keys gone, the values read below can only come from the second set, so a setter that
  // skipped an unchanged name would fail.
  settings->remove("tune.target");
  settings->remove("tune.target.bass");
  engine->clearCalls();
  store->tuneTarget.set("warm");
  EXPECT_EQ(settings->stringValue("tune.target"), "warm");
  EXPECT_EQ(settings->doubleValue("tune.target.bass"), 6);
  // Choosing a target changes settings and asks nothing of the engine.
  EXPECT_TRUE(engine->calls().empty());
}

TEST_F(StoreVoicing, MeasuredLowLimitIsTheLowestPointAboveTheBandMedianLessTenDB) {
  auto store = makeStore();
  TuneCurve curve;
  // Points pair up by index. 20 and 30 Hz lie at −25 and −15, both below the limit, and 50 Hz at
  // −9.5 is the first above it. The −30 at 8000 Hz is outside the reference band and has no
  // effect.
  curve.freq = {20, 30, 50, 80, 120, 160, 200, 500, 1000, 2000, 4000, 8000};
  curve.measured = {-25, -15, -9.5, -5, -3, -2, -3, -1, 0, 2, 1, -30};
  curve.correction.assign(12, 0);
  engine->script.tuneCurve["a"] = curve;
  // 200 … 2000 Hz holds −3, −1, 0, 2: the reference is 0, the limit the first level above −10.
  EXPECT_EQ(store->measuredFLo("a"), 50);

  // This also fixes which median is used. The band has four values, and averaging the middle two
  // would give −0.5 and a limit of −10.5, which −10 would pass. The expected 80 Hz needs the upper
  // middle value, 0.
  curve.measured[2] = -10;  // not above −10
  engine->script.tuneCurve["a"] = curve;
  EXPECT_EQ(store->measuredFLo("a"), 80);

  // Each of the next curves breaks one condition: eight points are too few, uneven has one level
  // less than it has frequencies, and noBand ends at 150 Hz, below the reference band. The uid
  // "none" has no curve scripted at all.
  TuneCurve eight = curve;
  eight.freq.resize(8);
  eight.measured.resize(8);
  engine->script.tuneCurve["eight"] = eight;
  TuneCurve uneven = curve;
  uneven.measured.pop_back();
  engine->script.tuneCurve["uneven"] = uneven;
  TuneCurve noBand = curve;
  noBand.freq = {20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 150};
  engine->script.tuneCurve["noBand"] = noBand;
  TuneCurve quiet = curve;
  // The reference is 0 again, and all points under 200 Hz are at −40. The search then ends on the
  // band's own first point instead of returning none.
  quiet.measured = {-40, -40, -40, -40, -40, -40, 0, 0, 0, 0, -40, -40};  // nothing below the band
  engine->script.tuneCurve["quiet"] = quiet;
  for (const char* uid : {"eight", "uneven", "noBand", "none"}) EXPECT_EQ(store->measuredFLo(uid), std::nullopt) << uid;
  EXPECT_EQ(store->measuredFLo("quiet"), 200);
}

TEST_F(StorePresets, PartyKeepsCrossoverAndDelayAndClearsCustom) {
  auto store = makeStore();
  auto a = voiced("a", {{Role::L}});
  // Values of its own for crossover and delay, so the exact comparison below proves that the
  // preset kept them.
  a.dsp.xover = 90;
  a.dsp.delay = 12;
  a.presetIsCustom = true;
  setSpeakers(*store, {a, voiced("b", {{Role::R}})});
  store->selected.set({"a", "ghost"});
  engine->clearCalls();

  store->applyPreset(Preset::party);
  const auto& d = listedDevice(*store, "a");
  EXPECT_EQ(d.preset, Preset::party);
  EXPECT_FALSE(d.presetIsCustom);
  // 90 and 12 are a's own; the other five values come from Party.
  EXPECT_EQ(d.dsp, (DSPParams{1.2, 1.0, 0.6, 0.7, 90, 12, 1.0}));
  EXPECT_EQ(saved("a")->preset, "Party");
  EXPECT_EQ(saved("a")->bleed, 0.7);
  EXPECT_EQ(listedDevice(*store, "b").preset, Preset::movie);
  EXPECT_EQ(store->lastUndoTag.get(), "preset");
  // Read without moving the loop: a preset asks for both requests at once, unlike a slider edit.
  EXPECT_EQ(engine->callNames(), kAtOnce);
}

TEST_F(StorePresets, ArrayPresetWritesEveryRoutedSpeakerWhateverItsStatus) {
  // Crossover and delay are 120 and 8 in every row, so this table cannot tell whether a preset
  // writes them. The Party test above covers that for a selected speaker.
  const std::pair<Preset, DSPParams> table[] = {
      {Preset::music, {1.1, 0.7, 0.5, 0.0, 120, 8, 0.55}},
      {Preset::movie, {1.0, 0.7, 0.5, 0.0, 120, 8, 1.0}},
      {Preset::night, {0.9, 0.4, 0.4, 0.0, 120, 8, 1.0}},
      {Preset::party, {1.2, 1.0, 0.6, 0.7, 120, 8, 1.0}},
  };
  auto store = makeStore();
  auto lost = voiced("lost", {{Role::R}});
  lost.status = DeviceStatus::lost;
  auto idle = voiced("idle", {{}}, 0.3);
  // 0.3 matches no preset's loud, so a shows from the first round that it was written, and idle
  // shows at the end that it was not.
  setSpeakers(*store, {voiced("a", {{Role::L}}, 0.3), idle, lost});
  for (const auto& [preset, dsp] : table) {
    engine->clearCalls();
    store->applyPresetToArray(preset);
    for (const char* id : {"a", "lost"}) {
      EXPECT_EQ(listedDevice(*store, id).dsp, dsp) << id << " " << toRaw(preset);
      EXPECT_EQ(listedDevice(*store, id).preset, preset) << id;
    }
    // The shared preset is read back over the same routed speakers, so it would be none if the
    // lost one had been passed over.
    EXPECT_EQ(store->arrayPreset(), preset);
    EXPECT_EQ(store->lastUndoTag.get(), "preset");
    EXPECT_EQ(engine->callNames(), kAtOnce);
  }
  // Compares the whole device after four presets, including its loud of 0.3 and its preset.
  EXPECT_EQ(listedDevice(*store, "idle"), idle);
}
