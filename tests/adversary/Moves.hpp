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
#include <algorithm>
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

// A pairing afresh (pairagain) acts until the node holds its new key and the user gave it its
// roles again, for this long at most; past that the plays rule names what it still waits for.
constexpr double kPairAgainWithinS = 90;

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
  // A finding the move saw itself (rule, text); may be empty.
  std::function<void(const std::string&, const std::string&)> report = {};
};

// A seeded endless deck: every card once, shuffled, then the deck again reshuffled. So each card
// comes up evenly in every run, not by luck, in an order the seed picks.
template <class T>
class Deck {
 public:
  explicit Deck(std::vector<T> cards) : cards_(std::move(cards)) {}
  const T& next(std::mt19937_64& rng) {
    if (at_ == 0) std::shuffle(cards_.begin(), cards_.end(), rng);
    const T& card = cards_[at_];
    at_ = (at_ + 1) % cards_.size();
    return card;
  }
  const std::vector<T>& cards() const { return cards_; }

 private:
  std::vector<T> cards_;
  size_t at_ = 0;
};

// How a move's parameters are drawn: each value from a deck of its options kept per move kind and
// parameter (a range by thirds, then at random within the third), so that every value of every
// parameter comes up evenly in a run as the kinds do.
class Drawer {
 public:
  explicit Drawer(std::mt19937_64& rng) : rng(rng) {}
  std::string one(const std::string& key, const std::vector<std::string>& options);
  std::string range(const std::string& key, int lo, int hi);
  // Whether the kind's parameter key was drawn from options that hold value.
  bool offers(const std::string& kind, const std::string& key, const std::string& value) const;
  std::mt19937_64& rng;
  std::string kind;    // the kind whose parameters are drawn
  bool upper = false;  // ranges from their upper two thirds only

 private:
  std::map<std::string, Deck<std::string>> decks_;
};

// An "ago" drawn as this is, in a schedule, the age that reaches back to just before the episode's
// lasting move began: what was delivered before a cut, not what the cut held back.
inline const std::string kHeld = "held";

struct MoveKind {
  const char* name;
  const char* what;
  std::function<std::map<std::string, std::string>(Drawer&, int nodes)> draw;
  std::function<void(const Move&, MoveContext&)> run;
};
const std::vector<MoveKind>& moveKinds();
const MoveKind* moveKind(const std::string& name);

// The schedule of a seed over seconds: episodes of a lasting move with instant moves beside it (at
// least meanGapS / 2 apart), each followed by a quiet spell longer than settleS. The lasting kinds,
// every parameter's values, whether an episode is free (ordered pairs of instant kinds at places
// dealt: at its start, inside, late inside, just after its end) or bound to its lasting move (new
// state as it begins, then captures used late inside it on what it acts on) are dealt in turn from
// seeded decks.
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
