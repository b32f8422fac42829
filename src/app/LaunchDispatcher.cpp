#include "app/LaunchDispatcher.hpp"

#include <charconv>
#include <cstdio>

#include "app/EngineSmoke.hpp"
#include "app/FaceSmoke.hpp"
#include "app/SnapshotRenderer.hpp"
#include "appservices/Updater.hpp"
#include "diagnostics/arrange/ArrangeSelfTest.hpp"
#include "diagnostics/reports/ArraySumDiag.hpp"
#include "diagnostics/reports/HarnessExport.hpp"
#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "diagnostics/reports/LensDiag.hpp"
#include "diagnostics/measurement/MeasurementSelfTest.hpp"
#include "diagnostics/nodeloop/NodeLoopTest.hpp"
#include "diagnostics/reports/PilotDiag.hpp"
#include "diagnostics/rendercore/RealEngineSelfTest.hpp"
#include "diagnostics/reports/SepLensDiag.hpp"
#include "diagnostics/reports/TopologyDiag.hpp"
#include "diagnostics/reports/TopologyDiag2.hpp"
#include "evaluation/diffuse/DiffuseEval.hpp"
#include "evaluation/layout/LayoutEvalReport.hpp"
#include "evaluation/rendereval/LayoutRenderEvalReport.hpp"
#include "evaluation/sector/SectorEval.hpp"
#include "evaluation/separation/SeparationEval.hpp"
#include "evaluation/separation/SeparationODAQ.hpp"
#include "model/AggregateSelfTest.hpp"
#include "model/AudioSystemDiscovery.hpp"
#include "model/DiscoveryDump.hpp"
#include "model/TapInstaller.hpp"
#include "platform/ProcessEnvironment.hpp"
#include "render/ExtractionSelfTest.hpp"

namespace LaunchDispatcher {

namespace {

bool present(const Environment& env, const std::string& key) { return env.count(key) != 0; }

Mode presenceMode(const std::string& variable, std::function<int(const Context&)> run) {
  return Mode{variable, [variable](const Environment& env) { return present(env, variable); },
              std::move(run)};
}

// A mode that returns its whole report as text: printed here, then status 0.
Mode printedMode(const std::string& variable, std::function<std::string()> report) {
  return presenceMode(variable, [report](const Context&) {
    printLine(report());
    return 0;
  });
}


}  // namespace

std::optional<double> faceSmokeSeconds(const Environment& env) {
  auto it = env.find("FACE_SMOKE");
  if (it == env.end()) return std::nullopt;
  const std::string& v = it->second;
  const char* first = v.data();
  const char* last = v.data() + v.size();
  if (first != last && *first == '+') {  // a leading plus sign reads as a number
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  double seconds = 0;
  auto [end, ec] = std::from_chars(first, last, seconds);  // C locale; blanks are not skipped
  if (ec != std::errc() || end != last || !(seconds > 0)) return std::nullopt;
  return seconds;
}

const std::vector<Mode>& modes() {
  static const std::vector<Mode> table = [] {
    std::vector<Mode> t;
    // One row per mode, in the fixed test order.

    // 1. DISCOVERY_DUMP
    t.push_back(printedMode("DISCOVERY_DUMP", [] {
      AudioSystemDiscovery discovery;
      discovery.installDeviceListListener();
      return DiscoveryDump::report(discovery);
    }));

    // 2. TAP_PLAN: the tap installer's plan report; the runner prints, its status is the exit
    // status.
    t.push_back(presenceMode("TAP_PLAN", [](const Context&) {
      AudioSystemDiscovery discovery;
      return TapInstaller::planReport(discovery.tapName(), discovery.tapUID());
    }));

    // 3. AGG_TEST
    t.push_back(printedMode("AGG_TEST", [] { return AggregateSelfTest::run(); }));

    // 4. ENGINE_TEST: the render-core, extraction-bus and measurement self-tests, each report
    // printed as soon as it returns.
    t.push_back(presenceMode("ENGINE_TEST", [](const Context&) {
      printLine(RealEngineSelfTest::run());
      printLine(ExtractionSelfTest::run());
      printLine(MeasurementSelfTest::run());
      return 0;
    }));

    // 5. EXTRACT_DIAG
    t.push_back(printedMode("EXTRACT_DIAG", [] { return ExtractionSelfTest::diag(); }));

    // 6 to 13: the evaluations and diagnostics whose runners print their own reports (the
    // returned text is discarded), then status 0.
    // SEP_EVAL: with SEP_ODAQ present the listening-test validation on that dataset folder,
    // otherwise the separation report on the SEP_CORPUS material or the synthetic substitutes.
    t.push_back(presenceMode("SEP_EVAL", [](const Context& c) {
      if (auto odaq = c.env.find("SEP_ODAQ"); odaq != c.env.end()) {
        SepODAQ::report(odaq->second);
        return 0;
      }
      std::optional<std::string> corpus;
      if (auto it = c.env.find("SEP_CORPUS"); it != c.env.end()) corpus = it->second;
      SepEval::report(corpus, 10);
      return 0;
    }));
    t.push_back(presenceMode("SECTOR_EVAL", [](const Context&) {
      SectorEval::report(10);
      return 0;
    }));
    // LAYOUT_EVAL: with LAYOUT_RECORD present too, the record blocks follow the report.
    t.push_back(presenceMode("LAYOUT_EVAL", [](const Context& c) {
      LayoutEval::report(present(c.env, "LAYOUT_RECORD"));
      return 0;
    }));
    t.push_back(presenceMode("RENDER_EVAL", [](const Context&) {
      LayoutRenderEval::report();
      return 0;
    }));
    t.push_back(presenceMode("DIFFUSE_EVAL", [](const Context&) {
      DiffuseEval::report();
      return 0;
    }));
    t.push_back(presenceMode("TOPO2", [](const Context&) {
      TopologyDiag2::run();
      return 0;
    }));
    t.push_back(presenceMode("TOPO_DIAG", [](const Context&) {
      TopologyDiag::run();
      return 0;
    }));
    t.push_back(presenceMode("LENS_DIAG", [](const Context&) {
      LensDiag::run();
      return 0;
    }));

    // 14 to 17: harness and arrangement reports, printed here, then status 0.
    t.push_back(printedMode("ARRAYSUM_DIAG", [] { return HarnessSelfTest::arraySumDiag(); }));
    // SEPLENS_DIAG writes its lines as it goes and returns the empty text: one empty line ends it.
    t.push_back(printedMode("SEPLENS_DIAG", [] { return HarnessSelfTest::sepLensDiag(); }));
    t.push_back(printedMode("ARRANGE_TEST", [] { return ArrangeSelfTest::run(); }));
    t.push_back(printedMode("HARNESS_TEST", [] { return HarnessSelfTest::run(); }));

    // 18. UPDATER_TEST: the updater's self-test prints; its status is the exit status.
    t.push_back(presenceMode("UPDATER_TEST", [](const Context& c) { return int(Updater::selfTest(c.env)); }));

    // 19. FACE_SMOKE: counts only for a duration above 0 seconds.
    t.push_back(Mode{"FACE_SMOKE", [](const Environment& env) { return faceSmokeSeconds(env).has_value(); },
                     [](const Context& c) { return FaceSmoke::run(c); }});

    // 20. NODE_LOOP_TEST: the closed-loop node instrument writes its own lines; its status is
    // the exit status (0 pass, 1 fail, 2 configuration refused).
    t.push_back(presenceMode("NODE_LOOP_TEST", [](const Context& c) { return NodeLoopTest::run(c.env); }));

    // 21. HARNESS_EXPORT: the corpus written to the value's folder; the summary printed here,
    // then status 0.
    t.push_back(presenceMode("HARNESS_EXPORT", [](const Context& c) {
      printLine(HarnessSelfTest::exportTo(c.env.at("HARNESS_EXPORT")));
      return 0;
    }));

    // 22. PILOT_DIAG
    t.push_back(presenceMode("PILOT_DIAG", [](const Context&) {
      PilotDiag::run(printLine);
      return 0;
    }));

    // 23. ENGINE_SMOKE: the array on one device for a few seconds; 1 when no device matches,
    // else 0 (SMOKE_GATED: the device starts not audible and is applied audible, as the app does).
    t.push_back(presenceMode("ENGINE_SMOKE", [](const Context& c) { return EngineSmoke::run(c.env); }));

    // 24. SNAPSHOT: writes a PNG file, prints nothing, status 0.
    t.push_back(presenceMode("SNAPSHOT", [](const Context& c) { return SnapshotRenderer::run(c.env); }));

    return t;
  }();
  return table;
}

const Mode* select(const Environment& env) {
  for (const Mode& m : modes()) {
    if (m.counts(env)) return &m;
  }
  return nullptr;
}

Environment processEnvironment() { return ProcessEnvironment::snapshot(); }

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace LaunchDispatcher
