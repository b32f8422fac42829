#pragma once
// The adversary's moves: each a small function over the world (World, its NodeRelays) with its
// parameters drawn from the schedule's seed, written as one line of text ("12.5 cut node=1
// dir=to secs=11") so that a list of moves replays as a command line. A new move is one entry of
// the table in Moves.cpp: its name, a line for --list, how its parameters are drawn, how long it
// lasts and what it does.
//
// Moves work on bytes and JSON fields, not on the wire's forms: a datagram is picked by its
// first four bytes (its "kind") and its age, a hello field by its place in the body.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "adversary/World.hpp"

namespace adv {

struct Move {
  double t = 0;  // seconds after the world came up
  std::string kind;
  std::map<std::string, std::string> p;
  std::string text() const;
  static std::optional<Move> parse(const std::string& text);
  int num(const std::string& key, int fallback = 0) const;
};

// Moves that act for a while (floods, cuts, answers in another's place) and what they are.
struct Activity {
  std::string kind;
  int node = -1;  // -1: all or the host
  double fromS = 0, untilS = 0;
  bool load = false;  // needs no capture: a flood or a forged source (a restart within must play in 5 s)
  bool ended = false;  // its end was handled (a clock stepped back, a joiner's socket closed)
  int fd = -1;         // a socket the move holds until its end
};

class Floods;

struct MoveContext {
  World& world;
  std::mt19937_64 rng;  // seeded from the move's own text: a replay draws the same
  std::vector<Activity>& activity;
  Floods& floods;
  std::function<void(const std::string&)> note;  // a line for the time line
};

struct MoveKind {
  const char* name;
  const char* what;
  std::function<std::map<std::string, std::string>(std::mt19937_64&, int nodes)> draw;
  std::function<void(const Move&, MoveContext&)> run;
};
const std::vector<MoveKind>& moveKinds();
const MoveKind* moveKind(const std::string& name);

// The schedule of a seed over seconds: episodes of a lasting move with three instant moves
// within it (spread over at least meanGapS each), the lasting kinds and the ordered pairs of
// instant kinds dealt in turn from seeded decks, each episode followed by a quiet spell longer
// than settleS.
std::vector<Move> schedule(uint64_t seed, double seconds, int nodes, double meanGapS, double settleS);

// The floods that run at once, each on a thread of its own until its end; stopAll() ends them.
class Floods {
 public:
  ~Floods() { stopAll(); }
  // Sends bytes to the node's address at rate a second from the addresses (rotated) until untilS.
  void add(NodeRelay& relay, Bytes bytes, std::vector<std::string> from, int rate, double untilS);
  void stopAll();
  void reap();

 private:
  struct Flood {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Flood> floods_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace adv
