#pragma once
// FramePacer: the one beat every animation frame on the GUI thread follows (the views'
// transitions and the frame clocks). Views whose frames fall on the same beat call update() in
// the same turn of the event loop, so the window repaints them in one pass instead of one pass
// per view at times of their own. The beat runs only while someone follows it, and its timer
// wakes only on the beats a follower is due (followers that all take every fourth beat wake the
// loop every fourth beat, not on the beats in between). GUI thread.
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>

class FramePacer final : public QObject {
 public:
  static constexpr int kBeatMs = 17;  // about 60 beats a second

  static FramePacer& shared();

  // Calls frame on every `every`-th beat (1: every beat, 2: every other) until unfollowed; a
  // follower that follows again keeps its place with the new spacing and callback.
  void follow(const QObject* follower, int every, std::function<void()> frame);
  void unfollow(const QObject* follower);
  bool following(const QObject* follower) const { return followers_.contains(follower); }
  bool running() const { return !followers_.empty(); }
  // Beats so far; frames of spacing n fall on the beats divisible by n.
  int64_t beats() const { return beats_; }
  // How often the timer woke the loop so far (once per beat on which a frame was due).
  int64_t wakeups() const { return wakeups_; }

 private:
  FramePacer();
  void beat();
  // The first beat after the current one on which a follower is due.
  int64_t nextDueBeat() const;
  // Arms the timer for the next due beat, counted from the time of the current beat.
  void arm();

  struct Follower {
    int every = 1;
    std::function<void()> frame;
  };
  QTimer timer_;
  std::map<const QObject*, Follower> followers_;
  int64_t beats_ = 0;
  int64_t wakeups_ = 0;
  // The beat the timer is armed for, and the monotonic time (ms) the current beat fell on.
  int64_t armedBeat_ = 0;
  int64_t beatAtMs_ = 0;
  bool inBeat_ = false;  // calling the frames due on the current beat
};
