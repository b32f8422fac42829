#pragma once
// NodePlayer: the node's output side (real-time). Each output block it reads the deadline
// buffer and resamples the stream so that every frame leaves the output at its deadline on
// the node clock, although the output device runs at its own rate.
//
// Timed stream: the output says when the block's first frame will be heard (host time, its
// latency and the pipeline after it included); the player turns that into node time, asks the
// playout timeline which stream frame is due then and at the block's end, and steers its read
// position towards the due frame: the block's resampling ratio is the timeline's rate plus a
// correction that removes a fraction of the remaining error (bounded to 2000 ppm, so the
// steering is never heard). The output never plays a frame twice: it tracks the highest frame it
// played from audio that came (concealment aside), and nothing moves its read position below it.
// An error beyond kSlamUs the other way (behind the deadlines) jumps ahead ("slams"). Deadlines
// that step later (a larger margin) by more than kStepUs from one block to the next are a step: the frames the output only
// concealed are played again from where the audio stopped, and the rest of the step is either
// glided (at most kGlideStepUs of it: the load watch's step; the output plays slower, its ratio
// corrected by up to kGlideRate, until it is at its deadlines) or held (a fade out, silence until
// the deadlines reach the read position, a fade in), each counted. A hold begins at the frame
// where the sender re-timed its stream (the frames before it keep their old deadlines), so every
// node of the array that took the step at the same host instant falls silent and plays again
// together ("glided_steps",
// "gapped_steps"). A gap of a step's length is heard as silence; the glide as a pitch a few cents
// low for some seconds, which is less audible for small steps, and a large step glided would keep
// the output off its deadlines (and out of time with the array) for too long. derr_us is the
// output time of each timed packet's first frame minus its playout time, as played.
// Untimed stream: the player keeps the buffered audio near a target fill, steering the same
// way.
// A packet missing at play time is concealed: the last packet that came is played back and
// forth (backwards first, so that the concealment starts where the audio left off and every
// turn meets itself), its gain halving over each packet; the first packet that comes after a
// concealment fades in from where the concealment would have gone on. Neither end of a loss
// steps. A block that plays a concealment faded to silence counts as an underrun, as one that
// finds no audio at all does: the output fell silent mid-stream. Missing frames are counted once their run ends: a run shorter than kHoleFrames as
// concealed frames, a longer one (a delivery hole: a stall of the link longer than the margin,
// a long burst of losses) as dropped frames, in one rise, so that the host's status poller
// counts each hole once and at its length. The frames due while the output was idle in the middle
// of a stream count with the hole, and the output fades in from silence when it plays again; so
// do those due until a stream that began after a hole plays (the host never said the old one
// stopped: DeadlineBuffer::streamAfterHole).
//
// render() is the output thread's: no allocation, no locks, no system calls, no logging.
// Construction and the other members on a normal thread before the output starts.
#include <array>
#include <cstdint>

#include "nodeprog/DeadlineBuffer.hpp"
#include "nodeprog/NodeClock.hpp"
#include "nodeprog/NodeStatus.hpp"

class NodePlayer {
 public:
  static constexpr double kSlamUs = 5000;
  static constexpr double kStepUs = 2000;
  // A step later of at most this glides; a larger one holds (the load watch's step is 25 ms).
  static constexpr double kGlideStepUs = 25'500;
  static constexpr double kGlideRate = 0.005;       // a glide's ratio correction bound (≈ 9 cents)
  static constexpr int kStepFadeFrames = 60;        // the fade out before a step's hold
  static constexpr double kServoGain = 0.05;        // share of the error removed per block
  static constexpr double kMaxCorrection = 0.002;   // ratio correction bound (2000 ppm)
  static constexpr double kFillGain = 0.002;
  static constexpr double kMaxFillCorrection = 0.001;
  static constexpr double kLockedUs = 1000;         // mode 2 while the error stays within this
  static constexpr double kIdleUs = 200'000;        // stop playing this long past the newest audio
  // A run of missing frames at least this long (50 ms) is a delivery hole: what the host's
  // status poller counts as one when the dropped frames rise by it between two polls.
  static constexpr int64_t kHoleFrames = 2400;

  struct Config {
    int channels = 2;
    double fillTargetUs = 40000;  // untimed streams
  };

  NodePlayer(Config config, DeadlineBuffer& buffer, NodeStatus& status, NodeClock clock);

  // Fills frames × channels interleaved samples for the block whose first frame is heard at
  // heardHostNs (host clock); hostNsPerFrame is the device's frame period on the host clock.
  void render(float* out, int frames, uint64_t heardHostNs, double hostNsPerFrame);

  // Read position (stream frame) after the last block; for tests and the bench.
  double position() const { return pos_; }
  bool playing() const { return playing_; }

 private:
  // One output block: where it writes, and the node times of its first frame and its end.
  struct Block {
    float* out;
    int frames;
    double t0, t1;
  };
  // What the buffer holds of the current stream.
  struct Reach {
    double startFrame;
    double newestEnd;  // the frame after the newest packet's last
    bool timed;
  };
  // How the block plays: its resampling ratio and error, and for a timed stream the frames due
  // at its start and end.
  struct Course {
    double ratio = 1.0;
    double errorUs = 0;
    double target0 = 0, target1 = 0;  // what the read position steers to
    double due0 = 0, due1 = 0;        // the frames due by the latest deadlines (a hold's end)
  };
  struct Played {
    double endPos;
    int held;  // output frames of the block that a step's hold kept silent (or faded out)
  };
  struct Cached {
    int64_t ext = -1;
    bool concealed = false;
    DeadlineBuffer::Packet packet;
  };
  // The packet to play, read from the buffer (and counted) when it is not in the cache.
  const Cached& fetch(int64_t ext);
  // The cached packet, if it is there; counts nothing.
  const Cached* cached(int64_t ext) const;
  void conceal(DeadlineBuffer::Packet& into, int64_t ext);
  // After a concealment: the packet that came fades in over the concealment's continuation.
  void fadeIn(DeadlineBuffer::Packet& packet);
  // A missing run ended (audio came again): counts it as concealed frames or as a hole.
  void endMissingRun();
  // Playing again at node time nodeUs: the frames due while idle mid-stream join the run.
  void resumeAt(double nodeUs);
  float sampleAt(int64_t frame, int channel);
  void idle(float* out, int frames, double nodeUs);

  // The steps of render().
  // A new stream (or none): forgets the old one's state; its silence may join a hole.
  void followStream(int64_t start, double nodeUs);
  Reach reach(int64_t start) const;
  // Timed: the course towards the deadlines (none: the stream's first frame is not due yet).
  // previous: the timeline before this block's read (a step's frames before it keep it).
  bool steerTimed(const Block& b, const Reach& r, const DeadlineBuffer::Timeline& previous, Course& c);
  // Untimed: the course towards the fill target (false: not enough audio to start yet).
  bool steerUntimed(const Block& b, const Reach& r, Course& c);
  // The deadlines moved later than the read position (a step): see the header. Returns the
  // error (frames) left to steer.
  double stepLater(double target0, double previousDue0, const DeadlineBuffer::Timeline& previous);
  // The first frame from `from` on, below the read position, whose packet the buffer holds (the
  // read position when none).
  double firstHeldFrom(double from) const;
  // The deadlines ran ahead of the read position: jump to them.
  void jumpAhead(double target0);
  // The lowest read position that plays nothing twice.
  double unheardFloor() const { return heardEnd_ < 0 ? -1e300 : heardEnd_ + 1; }
  Played play(const Block& b, const Course& c);
  void playFrame(float* out, double p, float gain);
  // derr_us from the timed packets whose first frame the block played.
  void tellDeadlines(const Block& b, const Course& c, double endPos);
  void finish(const Reach& r, const Course& c, double endPos);
  void waitForStart(const Block& b);

  Config config_;
  DeadlineBuffer& buffer_;
  NodeStatus& status_;
  NodeClock clock_;

  int64_t seenStream_ = -2;
  bool playing_ = false;
  bool timedMode_ = false;
  double pos_ = 0;
  DeadlineBuffer::Timeline timeline_;
  std::array<Cached, 3> cache_;
  int nextCache_ = 0;
  DeadlineBuffer::Packet lastGood_;
  bool haveLastGood_ = false;
  float concealGain_ = 1.0f;
  int concealed_ = 0;          // packets concealed since the last one that came
  int64_t missingRun_ = 0;     // frames missing in the run under way
  double idleAtUs_ = -1;       // the node time at which the output went idle mid-stream
  int fadeInLeft_ = 0;         // output frames left of the fade from silence after it
  double heardEnd_ = -1;       // the highest stream frame played from audio that came (−1: none)
  bool gliding_ = false;       // a step's glide is under way
  bool holding_ = false;       // a step's hold: silent until the deadlines reach the read position
  int fadeOutLeft_ = 0;        // output frames left of the fade out that begins a hold
  bool holdPending_ = false;   // a hold waits for the read position to reach holdAt_
  int64_t holdAt_ = 0;
  DeadlineBuffer::Timeline before_;  // the deadlines the frames before holdAt_ keep
  double lastErrorUs_ = 0;     // the error the last block steered (after any step)
  bool silentPacket_ = false;  // the block fetched a concealment that had faded to silence
  DeadlineBuffer::Packet fadeScratch_;
  Cached silent_;
};
