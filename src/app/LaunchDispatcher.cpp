#include "app/LaunchDispatcher.hpp"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/RealEngineSelfTest.hpp"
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
    // Rows are added here, in the dispatcher's fixed order, as their runners are built:
    // DISCOVERY_DUMP, TAP_PLAN, AGG_TEST, ENGINE_TEST, EXTRACT_DIAG, SEP_EVAL, SECTOR_EVAL,
    // LAYOUT_EVAL, RENDER_EVAL, DIFFUSE_EVAL, TOPO2, TOPO_DIAG, LENS_DIAG, ARRAYSUM_DIAG,
    // SEPLENS_DIAG, ARRANGE_TEST, HARNESS_TEST, UPDATER_TEST, FACE_SMOKE, NODE_LOOP_TEST,
    // HARNESS_EXPORT, PILOT_DIAG, ENGINE_SMOKE, SNAPSHOT.
    // ENGINE_TEST: the render-core self-test, then the extraction-bus and measurement
    // self-tests (each report printed as it is returned).
    t.push_back(presenceMode("ENGINE_TEST", [](const Environment&) {
      printLine(RealEngineSelfTest::run());
      return 0;
    }));
    // EXTRACT_DIAG: the extraction-bus diagnosis (figures only).
    t.push_back(printedMode("EXTRACT_DIAG", [] { return ExtractionSelfTest::diag(); }));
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
