/*
 * Runs the check groups one after another on a single Report and returns its text. Each group
 * appends lines through add(), which also counts the passes, so the call order in run() is the
 * order of the printed lines. The overload without arguments supplies an in-memory Settings, which
 * only the tune group receives.
 */
#include "diagnostics/measurement/MeasurementSelfTest.hpp"
#include "diagnostics/measurement/MeasurementSelfTestKit.hpp"

#include <string>

#include "measure/XorShift.hpp"
#include "platform/Settings.hpp"
#include "platform/Text.hpp"

namespace MeasurementSelfTest {

namespace {
// Number of checks, not the highest check number: numbers go up to 27, but 12 is not used. It must
// change whenever a check is added or removed, or the result line can no longer read PASS.
constexpr int kTotal = 26;
}  // namespace

void Report::add(int number, const std::string& title, bool pass, const std::string& detail) {
  lines.push_back("[" + std::to_string(number) + "] " + Text::padRight(title, 26) + " " +
                  (pass ? "PASS" : "FAIL") + "  (" + detail + ")");
  if (pass) ++passed;
}

std::string Report::text() const {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  out += "RESULT: " + std::to_string(passed) + "/" + std::to_string(kTotal) +
         (passed == kTotal ? " PASS" : " — FAILURES ABOVE");
  return out;
}

Signal noise(std::size_t n, uint64_t seed, float amplitude) {
  MeasureDSP::XorShift rng{seed};
  Signal x(n);
  for (auto& v : x) v = amplitude * rng.bipolar();
  return x;
}

void addAt(Signal& x, const Signal& t, std::size_t m, float g) {
  for (std::size_t k = 0; k < t.size() && m + k < x.size(); ++k) x[m + k] += g * t[k];
}

std::string run() {
  auto privateDomain = Settings::inMemory();
  return run(*privateDomain);
}

std::string run(const Settings& settings) {
  Report r;
  responseChecks(r);
  syncChecks(r);
  sweepChecks(r);
  tuneChecks(r, settings);
  arrayChecks(r);
  return r.text();
}

}  // namespace MeasurementSelfTest
