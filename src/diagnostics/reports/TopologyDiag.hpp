#pragma once
// diagnostics/reports: the diagnostic reports over offline renders: topology (TOPO_DIAG, TOPO2),
// lens, array sum, separation lens, pilot and the harness export.
//
// The topology report (TOPO_DIAG): the synthetic corpus rendered through three fixed speaker
// topologies at separation 0 and 1, with per-lane energy, least-squares projection on the
// stereo input and colouration, then the array sum, the array's left/right balance and the
// listener's cue drift. Figures only. Its render, lane sum, projection, ear mix and line writer
// serve the device-count bisect and lens reports too.
//
// Threads: synchronous on the calling thread; keeps nothing between calls; allocates freely.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics/rendercore/HarnessRender.hpp"
#include "model/DSPParams.hpp"
#include "model/Role.hpp"

namespace TopologyDiag {

// One channel of a fixture device; its output index is its position in the device.
struct Chan {
  std::vector<Role> roles;
  double trimDB = 0;
};

struct Dev {
  std::string uid;
  std::vector<Chan> chans;
  DSPParams dsp;
  bool builtin = false;
};

// The fixture voicing of every topology device: loud 0.7596273506637168, bass 1.5, exciter
// 0.7079761246312685, bleed 0, xover 119.976723820059, delay 8, centre 0.55.
DSPParams fixtureVoicing();

// The user's three devices (a stereo bar, a portable speaker on the left rear, the built-in
// speakers on the right); only the built-in speaker's loudness varies.
std::vector<Dev> userTopology(double builtinLoud);
// Five one-channel devices "clean_L", "clean_R", "clean_C", "clean_RL", "clean_RR".
std::vector<Dev> cleanTopology();

struct Rendered {
  HarnessSelfTest::RenderLanes lanes;  // one per channel, device by device
  std::vector<std::string> names;      // uid#k[roles]t+trim, k counted from 1
};

// The harness render over the fixture devices with the leveler off. With TOPO_VERBOSE in the
// environment, one "raw lane" line per lane goes to standard error before trimming.
Rendered renderTopology(const std::vector<Dev>& devs, const std::vector<float>& l, const std::vector<float>& r,
                        double separation, int skip);

struct Projection {
  double gL = 0, gR = 0, expl = 0;
};
// Least-squares weights of y on A and B over their common length and the share of y's energy
// they explain (0...1); (0, 0, 0) when the references are degenerate or y is silent.
Projection project(const std::vector<float>& y, const std::vector<float>& A, const std::vector<float>& B);
// The same over n samples from the given starts.
Projection projectSpan(const float* y, const float* A, const float* B, size_t n);

// The sample-wise sum of the lanes (shortest length; empty without lanes).
std::vector<float> sum(const HarnessSelfTest::RenderLanes& lanes);

// Each lane panned to its azimuth (degrees, negative left) into a left and right ear by
// cos/sin of (a + 90) / 180 * pi / 2, over the shortest lane's length.
std::pair<std::vector<float>, std::vector<float>> earMix(const HarnessSelfTest::RenderLanes& lanes,
                                                         const std::vector<double>& azimuths);

// Listening azimuths per lane: exactly three devices -30, 30, -110, -110, 20, 20; otherwise
// -30, 30, 0, -110, 110.
std::vector<double> azimuthsFor(size_t deviceCount);

// Energy in dB: the single-precision mean square's level (-160 dB for silence).
double energyDB(const std::vector<float>& x);

// The array's left/right balance from summed projection weights:
// 20 * log10(max(|sumGL|, 1e-9) / max(|sumGR|, 1e-9)) dB.
double balanceDB(double sumGL, double sumGR);

// x without its first n samples (empty when it is no longer).
std::vector<float> dropFirst(const std::vector<float>& x, size_t n);

// The reports' line writer: keeps every line for the returned text and writes each line the
// moment it is made, with a line feed, to its stream (standard output by default).
class LineWriter {
 public:
  explicit LineWriter(std::FILE* out = stdout) : out_(out) {}
  // Appends and writes the line.
  void operator()(const std::string& line);
  // Appends the line without writing it.
  void keep(const std::string& line) { lines_.push_back(line); }
  // Every kept line joined by line feeds, none after the last.
  std::string text() const;

 private:
  std::FILE* out_;
  std::vector<std::string> lines_;
};

// The report; every line is written live as it is made and the whole text returned.
std::string run();

}  // namespace TopologyDiag
