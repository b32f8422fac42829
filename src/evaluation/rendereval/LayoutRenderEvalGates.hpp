#pragma once
// The switch-on golden gates of the layout renderer and its harness case. Turning the layout
// switch on must change nothing for the rooms it does not engage: every recorded plan
// fingerprint (G-ID) and every recorded golden lane (G-REG) is reproduced with the switch on,
// and so are the drawn rooms within 2° of a golden room's canonical angles, under that room's
// recorded keys. The harness case runs both gates with the pass rules of the report's sections
// B, B2, C, S, T, D and F2 into one verdict, a one-paragraph detail and a table.
//
// Any control thread; everything renders synchronously on the calling thread.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "evaluation/layout/LayoutGoldenLanes.hpp"
#include "evaluation/layout/LayoutPlanSensitivity.hpp"
#include "evaluation/rendereval/LayoutRenderEvalAdditive.hpp"
#include "evaluation/rendereval/LayoutRenderEvalContinuity.hpp"
#include "evaluation/rendereval/LayoutRenderEvalConversion.hpp"
#include "evaluation/rendereval/LayoutRenderEvalGDir.hpp"
#include "evaluation/rendereval/LayoutRenderEvalJoinLive.hpp"
#include "evaluation/rendereval/LayoutRenderEvalZipper.hpp"
#include "model/LayoutRenderStatus.hpp"

namespace LayoutRenderEval {

struct GIDOn {
  int total = 0;
  int fullMatch = 0;
  int oldMatch = 0;
  int notEngaged = 0;
  int drawnTotal = 0;
  int drawnMatch = 0;
  std::optional<std::string> firstMiss;
};

struct GREGOn {
  int total = 0;
  int matched = 0;
  int drawnTotal = 0;
  int drawnMatched = 0;
  bool anyEngaged = false;
  std::optional<std::string> firstMiss;
};

// G-ID with the switch on against the given recorded maps (the regular and the extra block).
GIDOn gIDOn(const std::map<std::string, std::string>& recorded, const std::map<std::string, std::string>& extra);
// Against the recorded plan blocks.
GIDOn gIDOn();

// Counts one render's figures into `into` against the switch-off figures by key: a match is the
// same hash and the same energy bits. `drawnId` set: the drawn counters, and a first miss reads
// drawnId + " vs " + key.
void tally(GREGOn& into, const std::map<std::string, LayoutGolden::LaneFig>& golden,
           const std::vector<LayoutGolden::LaneFig>& figs, const std::optional<std::string>& drawnId);

// The switch-off figures of a golden run, by key (a later figure replaces an earlier one).
std::map<std::string, LayoutGolden::LaneFig> goldenFigures(const std::vector<LayoutGolden::CaseRun>& runs);

// G-REG with the switch on, against LayoutGolden::lastRun, or a fresh run without metrics (not
// kept) when none is kept.
GREGOn gREGOn();

// Everything the harness case judges.
struct GateInputs {
  GIDOn gid;
  GREGOn greg;
  AddRows add;
  JoinLive b2;
  Cont cont;
  int pairsClosed = 0;
  int pairsTotal = 6;
  LayoutRenderStatus r5, r4, t3;
  HarnessSelfTest::LayoutLfSensitivity lf;
  GDir gdir;
  std::vector<Carried> carried;
  std::vector<Glide> glides;
  Conv conv;
};

struct GateResult {
  bool pass = false;
  std::string detail;
  std::vector<std::string> table;
};

// The verdict, the twelve detail segments and the table of the given records.
GateResult judge(const GateInputs& in);

// Computes every input in order (G-ID, G-REG, B, B2 without the full set, C, the fresh
// decisions, the LF sensitivity of R5, G-DIR at separation 1, T, F2, S) and judges them.
GateResult harnessCase();

}  // namespace LayoutRenderEval
