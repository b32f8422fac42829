#include "app/LaunchDispatcher.hpp"

#include "app/EngineSmoke.hpp"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/MeasurementSelfTest.hpp"
#include "diagnostics/NodeLoopTest.hpp"
#include "diagnostics/PilotDiag.hpp"
#include "diagnostics/RealEngineSelfTest.hpp"
#include "model/AggregateSelfTest.hpp"
#include "model/CoreAudioDiscovery.hpp"
#include "model/DiscoveryDump.hpp"
#include "render/ExtractionSelfTest.hpp"

extern char** environ;

namespace LaunchDispatcher {

namespace {

bool present(const Environment& env, const std::string& key) { return env.count(key) != 0; }

Mode presenceMode(const std::string& variable, std::function<int(const Environment&)> run) {
  return Mode{variable, [variable](const Environment& env) { return present(env, variable); },
              std::move(run)};
}

// A mode that returns its whole report as text: printed here, then status 0.
Mode printedMode(const std::string& variable, std::function<std::string()> report) {
  return presenceMode(variable, [report](const Environment&) {
    printLine(report());
    return 0;
  });
}

}  // namespace

const std::vector<Mode>& modes() {
  static const std::vector<Mode> table = [] {
    std::vector<Mode> t;
    // One row per mode, in the fixed test order; a mode not built yet has no row.

    // 1. DISCOVERY_DUMP
    t.push_back(printedMode("DISCOVERY_DUMP", [] {
      CoreAudioDiscovery discovery;
      discovery.installDeviceListListener();
      return DiscoveryDump::report(discovery);
    }));

    // 2. TAP_PLAN

    // 3. AGG_TEST
    t.push_back(printedMode("AGG_TEST", [] { return AggregateSelfTest::run(); }));

    // 4. ENGINE_TEST: the render-core, extraction-bus and measurement self-tests, each report
    // printed as soon as it returns.
    t.push_back(presenceMode("ENGINE_TEST", [](const Environment&) {
      printLine(RealEngineSelfTest::run());
      printLine(ExtractionSelfTest::run());
      printLine(MeasurementSelfTest::run());
      return 0;
    }));

    // 5. EXTRACT_DIAG
    t.push_back(printedMode("EXTRACT_DIAG", [] { return ExtractionSelfTest::diag(); }));

    // 6. SEP_EVAL

    // 7. SECTOR_EVAL

    // 8. LAYOUT_EVAL

    // 9. RENDER_EVAL

    // 10. DIFFUSE_EVAL

    // 11. TOPO2

    // 12. TOPO_DIAG

    // 13. LENS_DIAG

    // 14. ARRAYSUM_DIAG

    // 15. SEPLENS_DIAG

    // 16. ARRANGE_TEST

    // 17. HARNESS_TEST

    // 18. UPDATER_TEST

    // 19. FACE_SMOKE

    // 20. NODE_LOOP_TEST: the closed-loop node instrument writes its own lines; its status is
    // the exit status (0 pass, 1 fail, 2 configuration refused).
    t.push_back(presenceMode("NODE_LOOP_TEST",
                             [](const Environment& env) { return NodeLoopTest::run(env); }));

    // 21. HARNESS_EXPORT

    // 22. PILOT_DIAG
    t.push_back(presenceMode("PILOT_DIAG", [](const Environment&) {
      PilotDiag::run(printLine);
      return 0;
    }));

    // 23. ENGINE_SMOKE: the array on one device for a few seconds (its gated variant needs the
    // engine's apply, which is not built yet).
    t.push_back(presenceMode("ENGINE_SMOKE", [](const Environment& env) { return EngineSmoke::run(env); }));

    // 24. SNAPSHOT

    (void)printedMode;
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

Environment processEnvironment() {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) {
      env[entry] = "";
    } else {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  return env;
}

void printLine(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace LaunchDispatcher
