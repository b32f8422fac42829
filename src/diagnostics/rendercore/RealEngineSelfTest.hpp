#pragma once
// diagnostics/rendercore: the render core's own self-test (ENGINE_TEST's render report) and the
// offline renders the reports and checks drive the production core with.
//
// RealEngineSelfTest: the render core's offline self-test. It drives the production render core
// with no audio device (plans built with buildRenderPlan, rendered block by block with
// renderPlanBuffers into owned buffer lists, single kernels driven directly), compares each
// figure with a fixed bound and returns one text report: the header, one line per check in the
// fixed order of check numbers, and the RESULT line. Nothing survives the call; the only file
// it touches is one temporary file of the room-EQ loader round trip, removed again.
//
// Threads: any non-real-time thread; everything runs synchronously on the caller's thread.
#include <cstddef>
#include <string>
#include <string_view>

class RealEngineSelfTest {
 public:
  static constexpr std::string_view kHeader =
      "RealAudioEngine offline self-test (DSP kernels + routing plan)";
  static constexpr int kTitleWidth = 26;

  // Runs all checks and returns the report (lines joined by line feeds, none after the last).
  static std::string run();

  // Amplitude of freq (Hz) in n samples at 48 kHz (Goertzel, double precision).
  static double goertzelAmp(const float* samples, size_t n, double freq);

  // The title filled with blanks or cut from its end to exactly width UTF-16 units.
  static std::string fitTitle(std::string_view title, size_t width = kTitleWidth);
  // "[n] " + title brought to 26 UTF-16 units + " " + PASS|FAIL + "  (" + detail + ")".
  static std::string checkLine(int number, std::string_view title, bool ok,
                               std::string_view detail);
  // "RESULT: p/t" + " PASS" when every check passed, else " — FAILURES ABOVE".
  static std::string resultLine(int passed, int total);
};
