#pragma once
// NodeStatus: the node's counters and the one-line "STAT" reply built from them.
//
// The receive thread and the output (real-time) thread each raise their own counters; every
// field is a lock-free atomic written by one thread and read by the thread that answers
// "STAT". The line is key=value tokens separated by single spaces, at most 512 bytes, "mode="
// first (so keys that the host searches with a leading space, " auth=", " sig=", " nonce=",
// are never the first token). Meanings:
//   mode      2 exactly while timed packets play at their deadlines on the node clock, else 1
//   ch fmt wide dup   what the node accepts: output channels, sample format, wide samples,
//                     healing duplicates
//   derr_us   actual output time of the last timed packet's first frame minus its playout
//             time, µs, measured at the output (0 before any)
//   fill_ms   how far ahead of the output the buffered audio reaches
//   pipe_ms   the node's playout delay (what it answers in "TIMR"), ms
//   auth sig  whether signed packets are required; the signing scheme of a keyed node: 3, a session
//             agreed with the host in a handshake (nodes/trust/Session.hpp)
//   req       3 on a keyed node: it takes session requests ("STAS", "TIMS", "IFS3")
//   sessions  sessions the node installed in this run (keyed nodes)
//   rej_auth  audio packets refused for a missing or bad tag
//   rej_req   requests refused for a bad tag, or unsigned time requests to a keyed node
//   rej_stale signed packets refused because their playout time was over 2 s from the clock
//   drops     frames the output skipped to catch up with the deadlines, and the frames of every
//             delivery hole (a run of 50 ms or more that was missing at play time), each hole
//             added whole when audio comes again
//   underruns output blocks that found no audio while a stream was playing
//   healed    frames of packets that came after later ones had, in time to play: a healing
//             duplicate (or an overtaken original) filled a hole (a duplicate that comes while
//             nothing later has is taken as it comes)
//   concealed frames whose original packet was missing at play time (healed, or concealed in a
//             run shorter than a hole), added when the run ends
//   slams     times the output jumped ahead to the deadline instead of steering to it
//   gapped_steps  times the deadlines stepped later (a larger margin) and the output held still
//             until they came: a short fade out, a silence the step's length, a fade in
//   glided_steps  times the deadlines stepped later by little enough to glide: the output played
//             slower (at most kGlideRate) until it was at them again
//   replayed  frames the output played a second time (never, by design: it counts the fault)
//   dups      duplicates that arrived while their original was already held
//   gaps      sequence numbers skipped by the original stream
//   resets    restart flags honoured (a new stream or destination)
//   late      packets that arrived after their frames had played
//   rx        audio packets accepted
//   held_ms   the longest wait between two arrivals of one stream's audio (20 ms or more) that
//             ended in the last 10 s, ms, else 0: how long the link held the audio back
//   stops     times the node itself did not run: its receive loop, which wakes at least every
//             half second, saw its computer's clock move 1 s or more past its last turn with no
//             work done between (the process was stopped, or its computer slept or stalled)
//   stopped_ms  how long the last of those lasted, ms
// Any thread.
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

struct NodeStatus {
  static constexpr std::size_t kMaxLineBytes = 512;

  // Fixed facts, set before the threads start.
  int channels = 2;
  bool wide = true;
  bool dupAllowed = true;
  int pipeMs = 0;
  // Set at start, or by the receive thread when a first pairing brings the key later.
  std::atomic<bool> keyed{false};

  // Output thread.
  std::atomic<int> mode{1};
  std::atomic<int64_t> derrUs{0};
  std::atomic<int64_t> fillMs{0};
  std::atomic<int64_t> drops{0};
  std::atomic<int64_t> underruns{0};
  std::atomic<int64_t> healed{0};
  std::atomic<int64_t> concealed{0};
  std::atomic<int64_t> slams{0};
  std::atomic<int64_t> gappedSteps{0};
  std::atomic<int64_t> glidedSteps{0};
  std::atomic<int64_t> replayed{0};
  std::atomic<int64_t> late{0};

  // Receive thread.
  std::atomic<int64_t> rejAuth{0};
  std::atomic<int64_t> rejReq{0};
  std::atomic<int64_t> sessions{0};
  std::atomic<int64_t> rejStale{0};
  std::atomic<int64_t> dups{0};
  std::atomic<int64_t> gaps{0};
  std::atomic<int64_t> resets{0};
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> heldMs{0};
  std::atomic<int64_t> stops{0};
  std::atomic<int64_t> stoppedMs{0};

  // A turn of the receive loop sees this much of the clock since its last turn: the node did not
  // run in between.
  static constexpr int64_t kStoppedAfterNs = 1'000'000'000;
  // The clock a stop is measured on: monotonic, and counting the time the computer slept.
  static int64_t stopClockNs();
  // A turn of the receive loop at `nowNs` (stopClockNs): counts a stop when the time since the
  // last turn is kStoppedAfterNs or more. The receive thread only.
  void loopTurn(int64_t nowNs);

  // The "STAT" reply (at most 512 bytes).
  std::string line() const;

 private:
  int64_t lastTurnNs_ = 0;
};
static_assert(std::atomic<int64_t>::is_always_lock_free);
