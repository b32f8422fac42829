#include "adversary/Run.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace adv {

namespace fs = std::filesystem;

namespace {

constexpr double kPollEveryS = 0.5;
constexpr double kBeyondS = 3;  // after the schedule and its settle time

}  // namespace

std::string movesText(const std::vector<Move>& moves) {
  std::string s;
  for (const auto& m : moves) s += (s.empty() ? "" : "; ") + m.text();
  return s;
}

std::optional<std::vector<Move>> parseMoves(const std::string& text) {
  std::vector<Move> moves;
  // ';' separates the moves, or '|' where a ';' is awkward (a CMake list).
  std::string separated = text;
  std::replace(separated.begin(), separated.end(), '|', ';');
  std::stringstream in(separated);
  std::string one;
  while (std::getline(in, one, ';')) {
    if (one.find_first_not_of(" \t\n") == std::string::npos) continue;
    auto m = Move::parse(one);
    if (!m) return std::nullopt;
    moves.push_back(*m);
  }
  std::stable_sort(moves.begin(), moves.end(), [](const Move& a, const Move& b) { return a.t < b.t; });
  return moves;
}

RunResult runMoves(const std::vector<Move>& moves, const RunOptions& o, uint64_t seed) {
  RunResult result;
  World world(o.programs, o.dir, o.nodes);
  if (!world.start(&result.error)) {
    world.stop();
    return result;
  }
  result.started = true;
  const double t0 = nowS();
  std::vector<Activity> activity;
  Floods floods;
  Checks checks(world, activity, o.checks, t0);
  checks.begin();
  std::mutex onceMutex;
  // What the relays report from their own threads, handed to the checks on this one.
  std::vector<std::tuple<std::string, int, std::string>> once;
  for (int i = 0; i < world.nodes(); ++i) {
    world.relay(i).onReplayTaken = [&, i](const std::string& text) {
      std::lock_guard lock(onceMutex);
      if (once.size() < 64) once.emplace_back("once", i, text);
    };
    world.relay(i).onForgedChallengeSigned = [&, i](const std::string& text) {
      std::lock_guard lock(onceMutex);
      if (once.size() < 64) once.emplace_back("sign", i, text);
    };
  }
  auto line = [&](const std::string& text) {
    char t[32];
    std::snprintf(t, sizeof t, "  %7.1f s  ", nowS() - t0);
    result.timeline.push_back(t + text);
    if (o.verbose) {
      std::printf("%s\n", result.timeline.back().c_str());
      std::fflush(stdout);
    }
  };
  double lastMoveEnd = 0;
  for (const auto& m : moves) lastMoveEnd = std::max(lastMoveEnd, m.t + m.num("secs"));
  const double endS = t0 + std::max(o.seconds, lastMoveEnd) + o.checks.settleS + kBeyondS;
  size_t next = 0;
  double nextPoll = 0;
  while (nowS() < endS) {
    double now = nowS();
    while (next < moves.size() && moves[next].t <= now - t0) {
      const Move& m = moves[next++];
      const MoveKind* kind = moveKind(m.kind);
      ++result.tried[m.kind];
      std::string said;
      MoveContext c{world, std::mt19937_64(seed ^ hashOf(std::span(reinterpret_cast<const uint8_t*>(m.text().data()), m.text().size()))),
                    activity, floods, [&](const std::string& s) { said += (said.empty() ? "" : "; ") + s; },
                    [&, node = m.num("node", 0) - 1](const std::string& rule, const std::string& text) {
                      std::lock_guard lock(onceMutex);
                      if (once.size() < 64) once.emplace_back(rule, node, text);
                    }};
      try {
        kind->run(m, c);
      } catch (const std::out_of_range&) {
        c.note("a parameter is missing (see --list and the README)");
      }
      line(m.text() + (said.empty() ? "" : ": " + said));
      now = nowS();
    }
    checks.endings(world.tick());
    {
      std::lock_guard lock(onceMutex);
      for (auto& [rule, i, text] : once) checks.reported(rule, i, text);
      once.clear();
    }
    for (auto& a : activity) {
      // A pairing afresh lasts until the user's route of the node is in force (bounded).
      if (a.kind == "pairagain" && !a.ended && now - a.fromS < kPairAgainWithinS &&
          (world.pairingAfresh(a.node) || world.routingAgain(a.node)))
        a.untilS = std::max(a.untilS, now + 1);
      if (a.ended || a.untilS > now) continue;
      a.ended = true;
      if (a.kind == "clock") world.setClockOffset(a.node, 0);
      if (a.kind == "pairagain")
        line("node" + std::to_string(a.node + 1) +
             (world.pairingAfresh(a.node) ? " still pairing afresh"
              : world.routingAgain(a.node) ? " paired afresh, not routed again"
                                           : " paired afresh and routed again (the host started again)"));
      if (a.fd >= 0) ::close(a.fd);
      a.fd = -1;
    }
    floods.reap();
    if (now >= nextPoll) {
      checks.poll();
      nextPoll = now + kPollEveryS;
    }
    if (o.stopOnRule && checks.broken(*o.stopOnRule)) break;
    ::usleep(50'000);
  }
  floods.stopAll();
  for (auto& a : activity)
    if (a.fd >= 0) ::close(a.fd);
  {
    std::lock_guard lock(onceMutex);
    for (auto& [rule, i, text] : once) checks.reported(rule, i, text);
  }
  world.stop();
  // Once the programs are down, their files are what someone who takes the disks holds.
  checks.finish();
  result.violations = checks.found();
  if (!o.keep && (result.violations.empty() || o.stopOnRule)) {
    std::error_code ec;
    fs::remove_all(o.dir, ec);
  }
  return result;
}

namespace {

// The moves moved earlier together so that the first comes at kFirstMoveS: a list that no longer
// needs what came before it runs for no longer than it takes. Moves keep their spacing.
constexpr double kFirstMoveS = 3;
std::vector<Move> fromTheStart(std::vector<Move> moves) {
  if (moves.empty() || moves.front().t <= kFirstMoveS) return moves;
  const double by = moves.front().t - kFirstMoveS;
  for (auto& m : moves) m.t = std::round((m.t - by) * 10) / 10;
  return moves;
}

}  // namespace

Shrunk shrink(const std::vector<Move>& all, const Violation& found, const RunOptions& base, uint64_t seed,
              double budgetS) {
  const double deadline = nowS() + budgetS;
  Shrunk s;
  for (const auto& m : all)
    if (m.t <= found.t) s.moves.push_back(m);
  if (s.moves.empty()) return s;
  // How long after the last move before it the finding came; a try runs that long past its own
  // last move (and the settle time beyond), and stops once the rule breaks.
  const double lag = std::max(0.0, found.t - s.moves.back().t);
  RunOptions o = base;
  o.stopOnRule = found.rule;
  o.verbose = false;
  o.checks.print = false;
  auto fails = [&](const std::vector<Move>& moves) {
    ++s.runs;
    o.dir = base.dir.string() + "-shrink" + std::to_string(s.runs);
    o.seconds = moves.empty() ? found.t : moves.back().t + lag;
    RunResult r = runMoves(moves, o, seed);
    const bool broke = std::any_of(r.violations.begin(), r.violations.end(),
                                   [&](const Violation& v) { return v.rule == found.rule; });
    std::printf("    try %d: %zu moves: %s\n", s.runs, moves.size(), !r.started ? ("no world: " + r.error).c_str() : broke ? "still breaks it" : "holds");
    std::fflush(stdout);
    return broke;
  };
  // A finding most often hangs on its own episode and the one or two before it: the moves acting
  // within the last 45, 90 and 180 s before it are tried first, moved to the start (a long run
  // shrinks in minutes, not hours). Each of those gets one try.
  for (double window : {45.0, 90.0, 180.0}) {
    std::vector<Move> tail;
    for (const auto& m : s.moves)
      if (m.t + m.num("secs") >= found.t - window) tail.push_back(m);
    if (tail.empty() || tail.size() == s.moves.size()) break;
    if (nowS() > deadline) return s;
    if (fails(fromTheStart(tail))) {
      s.moves = fromTheStart(tail);
      s.reproduced = true;
      break;
    }
  }
  // A finding may hang on timing (a quiet spell, a race with a poll): the whole list gets three
  // tries before it counts as not reproduced; each smaller list gets one.
  for (int attempt = 0; attempt < 3 && !s.reproduced; ++attempt) {
    if (nowS() > deadline) return s;
    s.reproduced = fails(s.moves);
  }
  if (!s.reproduced) return s;
  size_t chunk = std::max<size_t>(1, s.moves.size() / 2);
  for (;;) {
    bool dropped = false;
    for (size_t at = 0; at < s.moves.size();) {
      if (nowS() > deadline) return s;
      if (s.moves.size() <= 1) break;
      std::vector<Move> fewer;
      for (size_t k = 0; k < s.moves.size(); ++k)
        if (k < at || k >= at + chunk) fewer.push_back(s.moves[k]);
      // Dropping the first moves leaves a gap at the start: the rest move up, keeping their spacing.
      fewer = fromTheStart(fewer);
      if (fails(fewer)) {
        s.moves = fewer;
        dropped = true;
      } else {
        at += chunk;
      }
    }
    if (chunk == 1 && !dropped) break;
    if (chunk > 1) chunk = std::max<size_t>(1, chunk / 2);
  }
  s.complete = true;
  return s;
}

}  // namespace adv
