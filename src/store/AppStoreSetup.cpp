// The store's side of the first-run Setup sheet, the launch resume of an array that played at
// the last exit, and the membership restart that lets a newly routed speaker join a playing
// array (or, in video mode, tells it that it joins at the next start).
#include <algorithm>

#include "engine/RealAudioEngine.hpp"
#include "nodes/list/NodeList.hpp"
#include "nodes/list/Pi.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"
#include "platform/text/TextUnicode.hpp"
#include "store/AppStore.hpp"

namespace {

// How long the launch resume may still start the array once the audio system answers, and its
// first attempt.
constexpr auto kResumeWindow = std::chrono::seconds(60);
constexpr double kResumeFirstAttemptSeconds = 1.2;
// How long a launch resume that could start waits for routed speakers the audio system has not
// listed yet (they arrive one by one as it comes up): one start takes them all in.
constexpr auto kResumeArrivalWait = std::chrono::milliseconds(1500);
// The membership pass runs this long after it is asked for; requests in between are dropped.
constexpr double kMembershipPassDelaySeconds = 0.25;
// The one notice when an array that an outage of the audio system interrupted plays again.
constexpr std::string_view kArrayBackNotice = "The computer\u2019s audio system is back \u2014 the array plays again.";

}  // namespace

void AppStore::maybeShowSetup() {
  if (Settings::standard().boolForKey("setupDone") && discovery->tapPresent()) return;
  showSetup.set(true);
}

void AppStore::openSetupAtPermissions() {
  setupOpensAtPermissions.set(true);
  showSetup.set(true);
}

void AppStore::finishSetup() {
  Settings::standard().setBool("setupDone", true);
  showSetup.set(false);
}

void AppStore::setupDidClose() {
  int present = 0;
  for (const auto& speaker : speakers.get()) {
    if (speaker.status == DeviceStatus::connected || speaker.status == DeviceStatus::ready) ++present;
  }
  if (task.get() || routedCount() != 0 || present == 0 || live) return;
  applyArrange(arrangeProposal(ArrangeLayout::automatic));
  if (routedCount() > 0) showToast("Arranged for you — change it in Tune.", "toast");
}

void AppStore::requestMicPermission() {
  // Linux grants microphone access to every application of the session: the answer is at once.
  // The Setup sheet reads the permission state again when setupTick moves.
  std::weak_ptr<AppStore> weak = weak_from_this();
  auto answered = [weak] {
    if (auto store = weak.lock()) store->setupTick.mutate([](int& value) { ++value; });
  };
  if (loop_) {
    loop_->post(std::move(answered));
  } else {
    answered();
  }
}

void AppStore::autoResumeIfWasLive() {
  if (!Settings::standard().boolForKey("wasLive")) return;
  if (live || starting) return;
  // While the audio system has not answered, the window waits for it (armResumeWindow).
  resumeDeadline.set(wallNow() + kResumeWindow);
  resumeArrivalUntil_ = wallNow() + kResumeArrivalWait;
  if (!loop_) return;
  std::weak_ptr<AppStore> weak = weak_from_this();
  loop_->after(kResumeFirstAttemptSeconds, [weak] {
    if (auto store = weak.lock()) store->tryAutoResume();
  });
}

void AppStore::resumeWindowFromNow() {
  if (!resumeDeadline.get()) return;
  resumeDeadline.set(wallNow() + kResumeWindow);
  resumeArrivalUntil_ = wallNow() + kResumeArrivalWait;
}

void AppStore::tryAutoResume() {
  if (!resumeDeadline.get()) return;
  if (live || starting) {
    resumeDeadline.set(std::nullopt);
    return;
  }
  // The window runs only while the audio system answers: it starts again when the system does.
  if (audioSystemGone) return;
  if (wallNow() >= *resumeDeadline.get()) {
    resumeDeadline.set(std::nullopt);
    return;
  }
  if (!canStart()) return;  // the next device refresh tries again
  const bool arriving = std::any_of(speakers->begin(), speakers->end(), [](const SpeakerDevice& speaker) {
    return speaker.isRouted() && speaker.status == DeviceStatus::lost;
  });
  if (arriving && wallNow() < resumeArrivalUntil_) {
    // A routed speaker is not listed yet: the refresh that lists it tries again, and so does
    // the end of the short wait.
    if (loop_) {
      std::weak_ptr<AppStore> weak = weak_from_this();
      loop_->after(std::chrono::duration<double>(resumeArrivalUntil_ - wallNow()).count(), [weak] {
        if (auto store = weak.lock()) store->tryAutoResume();
      });
    }
    return;
  }
  resumeDeadline.set(std::nullopt);
  startStop();
  showToast("Resuming the array from last session…", "toast");
}

std::vector<std::string> AppStore::newcomers() const {
  std::vector<std::string> ids;
  for (const auto& speaker : speakers.get()) {
    if (speaker.isRouted() && speaker.status != DeviceStatus::lost && !liveMemberUIDs->count(speaker.id)) {
      ids.push_back(speaker.id);
    }
  }
  return ids;
}

void AppStore::restartToAdmitNewMembers() {
  if (!live || task.get() || membershipRestartPending) return;
  if (audioSystemGone) return;
  if (newcomers().empty() && !liveInterrupted) return;
  membershipRestartPending.set(true);
  if (!loop_) {
    membershipPass();
    return;
  }
  std::weak_ptr<AppStore> weak = weak_from_this();
  loop_->after(kMembershipPassDelaySeconds, [weak] {
    if (auto store = weak.lock()) store->membershipPass();
  });
}

bool AppStore::playsInArrayTime(const SpeakerDevice& device) const {
  if (device.id.starts_with("net:")) {
    auto lock = lockState.find(device.id);
    if (lock != lockState.end() && lock->second.stable) return *lock->second.stable;
  }
  return grade(device).link == GradeLink::array;
}

namespace {

// A configured node playing as a zone that is not the primary node (no primary: any zone node).
bool isZoneNode(const std::string& uid) {
  auto entry = NetNode::entry(uid);
  if (!entry || !entry->zone) return false;
  auto primary = NetNode::primaryUID();
  return !primary || Text::lowercased(*primary) != Text::lowercased(entry->uid);
}

}  // namespace

void AppStore::membershipPass() {
  membershipRestartPending.set(false);
  if (!live || task.get() || audioSystemGone) return;
  if (liveInterrupted) {
    resumeInterruptedArray();
    return;
  }
  std::vector<std::string> ids = newcomers();
  if (ids.empty() || !discovery->tapPresent()) return;
  IdSet fresh(ids.begin(), ids.end());

  std::vector<std::string> joiners, names, badges;
  // A copy: the notices below do not change the list, but a hook could.
  const std::vector<SpeakerDevice> list = speakers.get();
  for (const auto& speaker : list) {
    if (!fresh.count(speaker.id)) continue;
    if (!videoMode) {
      joiners.push_back(speaker.id);
      names.push_back(shortName(speaker.name));
      badges.push_back(grade(speaker).badge);
      continue;
    }
    bool zone = isZoneNode(speaker.id);
    if (!zone && !playsInArrayTime(speaker)) continue;  // looked at again by later passes
    if (queuedJoiners->count(speaker.id)) continue;
    queuedJoiners.mutate([&](IdSet& set) { set.insert(speaker.id); });
    std::string text = zone ? Lifecycle::zoneQueuedNotice(shortName(speaker.name),
                                                          RealAudioEngine::zoneLagInForce(speaker.id))
                            : Lifecycle::queuedNotice(shortName(speaker.name), grade(speaker).badge);
    showToast(text, "queue", speaker.id);
  }

  if (videoMode) {
    parkHighLatencyDevices(true);
    pushEngineState(false);
  }
  if (joiners.empty()) return;
  // Outputs back from an absence take the places they kept in the playing array, with no
  // restart (their return was told as they were listed again); anything else restarts it.
  if (engine->takeBack(joiners)) {
    liveMemberUIDs.mutate([&](IdSet& ids) { ids.insert(joiners.begin(), joiners.end()); });
    return;
  }
  stopEngine(true);
  startStop();
  std::optional<std::string> uid;
  if (joiners.size() == 1) uid = joiners.front();
  showToast(Lifecycle::restartNotice(names, badges), "join", uid, {{"joiners", double(joiners.size())}});
}

void AppStore::resumeInterruptedArray() {
  // The household monitor restarts an array after a restart of the audio system; it waits for
  // the members and tells the user once.
  if (householdRestartsArray) return;
  if (!canStart()) return;
  // Video mode does not hold the members back: the outage has cut the sound already.
  stopEngine(true);
  startStop();
  showToast(std::string(kArrayBackNotice), "audio");
}
