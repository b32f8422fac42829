// quillary_adversary: attacks the real host and keyed nodes as a device on their network can, on
// a seeded schedule of moves, and checks what the user must never lose. The README's
// "The adversary" section says how to run it, replay a finding and add a move.
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "adversary/Run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace adv;

const char* kUsage =
    "usage: quillary_adversary [--seed N | --seeds N,N,...] [--seconds S] [--nodes 2|3] [--moves 'T KIND K=V ...; ...']\n"
    "                          [--gap S] [--shrink-minutes M] [--shrink-rules R,R] [--settle S] [--slack S] [--keep]\n"
    "                          [--dir PATH]\n"
    "                          [--quillary PATH] [--node PATH] [--shim PATH] [--list] [--plan]\n"
    "Starts the real host and keyed nodes on loopback with the adversary between and around them, applies the\n"
    "seed's schedule for --seconds (60): episodes on one node, a lasting move with instant ones beside it\n"
    "(at least half --gap apart, 2 s by default), the kinds, their parameters and places dealt in turn from\n"
    "seeded decks, each episode followed by a quiet spell past the settle time; and checks the invariants.\n"
    "Each finding is shrunk to the fewest moves that still break its rule (at most --shrink-minutes, 30 by\n"
    "default; 0 skips; --shrink-rules names the rules shrunk, all by default) and printed as a command that\n"
    "replays it. Exit status: 0 when nothing broke, 1 when something did, 2 when the world could not be made. --plan prints each\n"
    "seed's schedule (\"seed N: T KIND K=V ...\" a move a line) and starts nothing.\n";

// Reads decimal numbers between commas: "7,12" gives 7 and 12. A part with no leading number
// counts as 0, and empty text gives no seeds, which makes main take one from the clock.
std::vector<uint64_t> seedList(const std::string& text) {
  std::vector<uint64_t> seeds;
  std::stringstream in(text);
  std::string one;
  while (std::getline(in, one, ',')) seeds.push_back(std::strtoull(one.c_str(), nullptr, 10));
  return seeds;
}

// Wraps the text in single quotes so a shell reads it as one word. A quote inside closes the
// string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The moves need this,
// as they hold spaces and semicolons.
std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

// Reads the options first, then takes the seeds one after another: get the moves, run them, print
// the findings, and shrink the first finding of each rule. As runs begin only after the whole
// command line is read, options may come in any order, except that --list acts as soon as it is
// reached.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A flood from 1,000 rotating addresses holds a socket for each.
  rlimit files{};
  // Raises the soft limit to the hard one. A failure is ignored, and the run goes on with the
  // limit it has.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  RunOptions o;
  // Defaults set by the build; --quillary, --node and --shim replace them one by one.
  o.programs = {QUILLARY_EXE, QUILLARY_NODE_EXE, ADVERSARY_SHIM};
  std::vector<uint64_t> seeds;
  std::optional<std::vector<Move>> given;
  double gap = 2, shrinkMinutes = 30;
  // When set, it is held with a comma at each end, so a search for a rule between commas matches
  // whole names only: "pair" gives ",pair,", in which ",pai," is not found.
  std::string shrinkRules;  // empty: every rule
  fs::path base;
  // Gathers the program paths given, already quoted, so that a printed replay command starts the
  // same programs.
  std::string programArgs;
  bool plan = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read the value
    // as an option. Call it once per option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quillary_adversary: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed" || a == "--seeds") seeds = seedList(value());
    else if (a == "--seconds") o.seconds = std::atof(value().c_str());
    else if (a == "--nodes") o.nodes = std::clamp(std::atoi(value().c_str()), 1, 3);
    else if (a == "--gap") gap = std::max(0.2, std::atof(value().c_str()));
    else if (a == "--shrink-minutes") shrinkMinutes = std::atof(value().c_str());
    else if (a == "--shrink-rules") shrinkRules = "," + value() + ",";
    else if (a == "--settle") o.checks.settleS = std::atof(value().c_str());
    else if (a == "--slack") o.checks.slackS = std::atof(value().c_str());
    else if (a == "--keep") o.keep = true;
    else if (a == "--dir") base = value();
    else if (a == "--quillary") programArgs += " --quillary " + shellQuoted(o.programs.host = value());
    else if (a == "--node") programArgs += " --node " + shellQuoted(o.programs.node = value());
    else if (a == "--shim") programArgs += " --shim " + shellQuoted(o.programs.shim = value());
    else if (a == "--moves") {
      given = parseMoves(value());
      if (!given) {
        std::fprintf(stderr, "quillary_adversary: cannot read the moves (each \"T KIND KEY=VALUE ...\", ';' between)\n");
        return 2;
      }
    } else if (a == "--plan") {
      // Only noted here, so that a --seconds or --nodes after it still shapes the plan.
      plan = true;
    } else if (a == "--list") {
      for (const auto& k : moveKinds()) std::printf("%-8s %s\n", k.name, k.what);
      return 0;
    } else {
      std::fprintf(stderr, "quillary_adversary: unknown argument %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  // The seed taken from the clock is printed with the run, so the same schedule can be asked for
  // again.
  if (seeds.empty())
    seeds = {uint64_t(std::chrono::system_clock::now().time_since_epoch().count() / 1000 % 1000000007)};
  // Calls schedule with the same arguments as the real run below, so the printed moves are the
  // ones that run would apply.
  if (plan) {
    for (uint64_t seed : seeds)
      for (const auto& m : given ? *given : schedule(seed, o.seconds, o.nodes, gap, o.checks.settleS))
        std::printf("seed %llu: %s\n", (unsigned long long)seed, m.text().c_str());
    return 0;
  }
  // A folder of our own making goes when every seed held; a folder the caller named may hold other
  // runs' seeds (several harnesses side by side), so only what this run made goes from it.
  const bool ownBase = base.empty();
  if (ownBase) {
    // A writable array, since mkdtemp puts the name it made in place of the X's; base is read from
    // it afterwards.
    char pattern[] = "/tmp/quillary-adversary.XXXXXX";
    if (!::mkdtemp(pattern)) return 2;
    base = pattern;
  }
  int status = 0;
  for (uint64_t seed : seeds) {
    // Moves given on the command line are used for every seed in place of its schedule; the seed
    // still goes to runMoves.
    const std::vector<Move> moves = given ? *given : schedule(seed, o.seconds, o.nodes, gap, o.checks.settleS);
    std::printf("adversary: seed %llu, %zu moves over %.0f s, %d nodes, folder %s\n", (unsigned long long)seed,
                moves.size(), o.seconds, o.nodes, base.c_str());
    // A run lasts long, and output to a pipe or file is buffered, so the line is pushed out before
    // it starts.
    std::fflush(stdout);
    RunOptions run = o;
    run.dir = base / ("seed-" + std::to_string(seed));
    RunResult r = runMoves(moves, run, seed);
    if (!r.started) {
      std::printf("adversary: seed %llu: %s\n", (unsigned long long)seed, r.error.c_str());
      // A world that did not start ends everything, later seeds included, since nothing was
      // tested.
      return 2;
    }
    std::printf("adversary: seed %llu: moves tried:", (unsigned long long)seed);
    // Walks all kinds rather than the tried ones, so a kind that never came up shows as 0.
    for (const auto& k : moveKinds()) std::printf(" %s %d", k.name, r.tried.count(k.name) ? r.tried.at(k.name) : 0);
    std::printf("\n");
    if (r.violations.empty()) {
      std::printf("adversary: seed %llu: no invariant broken\n", (unsigned long long)seed);
      continue;
    }
    // Never set back to 0, so one broken seed decides the exit status even when later seeds hold.
    status = 1;
    // One shrink per rule: the first finding of each.
    std::vector<std::string> rules;
    for (const auto& v : r.violations) {
      // Nodes count from 0 inside and from 1 in print, so node 0 shows as node1; a negative node
      // names none.
      std::printf("adversary: seed %llu: BROKEN %s%s at %.1f s: %s\n", (unsigned long long)seed, v.rule.c_str(),
                  v.node >= 0 ? (" node" + std::to_string(v.node + 1)).c_str() : "", v.t, v.text.c_str());
      if (std::find(rules.begin(), rules.end(), v.rule) != rules.end()) continue;
      rules.push_back(v.rule);
      // Moves later than the finding cannot have caused it. This list is what gets printed when
      // nothing is shrunk; shrink itself is handed all the moves and the finding.
      std::vector<Move> before;
      for (const auto& m : moves)
        if (m.t <= v.t) before.push_back(m);
      if (shrinkMinutes <= 0 || (!shrinkRules.empty() && shrinkRules.find("," + v.rule + ",") == std::string::npos)) {
        std::printf("  moves before it (%zu, not shrunk): quillary_adversary --seed %llu --moves %s%s\n", before.size(),
                    (unsigned long long)seed, shellQuoted(movesText(before)).c_str(), programArgs.c_str());
        continue;
      }
      std::printf("  shrinking %zu moves (at most %.0f minutes):\n", before.size(), shrinkMinutes);
      std::fflush(stdout);
      RunOptions s = o;
      // The rule in the name, as in seed-7-pair, keeps the shrinking runs apart from the seed's
      // own folder.
      s.dir = base / ("seed-" + std::to_string(seed) + "-" + v.rule);
      // The budget goes over in seconds: the default 30 minutes become 1800.
      Shrunk shrunk = shrink(moves, v, s, seed, shrinkMinutes * 60);
      const char* state = !shrunk.reproduced ? "not reproduced; the moves before it"
                          : shrunk.complete  ? "shrunk"
                                             : "partly shrunk (out of time)";
      std::printf("  %s %s, %zu moves after %d runs:\n", v.rule.c_str(), state, shrunk.moves.size(), shrunk.runs);
      for (const auto& m : shrunk.moves) std::printf("    %s\n", m.text().c_str());
      std::printf("  replay: quillary_adversary --seed %llu --moves %s%s\n", (unsigned long long)seed,
                  shellQuoted(movesText(shrunk.moves)).c_str(), programArgs.c_str());
      std::fflush(stdout);
    }
  }
  // After a finding the folders stay for study, as they do with --keep. The error code keeps a
  // failed removal from throwing, so it cannot change the exit status.
  if (!o.keep && status == 0) {
    std::error_code ec;
    if (ownBase)
      fs::remove_all(base, ec);
    else
      fs::remove(base, ec);  // only if empty: each seed's folder went with its run
  }
  return status;
}
