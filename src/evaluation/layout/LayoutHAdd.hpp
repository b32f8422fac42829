#pragma once
// LayoutHAdd: the additivity instrument of the layout renderer. When devices join, fail over or
// heal, a device that was already playing must keep the loudness of every kernel leg of the
// programme (the one declared exception: the phantom feed of an array without a centre retires
// when a centre joins). Per device and leg it compares BS.1770 integrated loudness before and
// after a topology change; per configuration it checks that the render of the whole programme
// is the sample-wise sum of the renders of its legs; per device it follows a death/heal path
// (one render with the plan rebuilt failed over and healed) against fresh plans.
//
// Synchronous on the caller's thread; renders only through the offline render driver (or the
// render function a caller passes in). Nothing persists between runs.
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/layout/LayoutRenderDriver.hpp"
#include "evaluation/layout/LayoutTypes.hpp"

namespace LayoutHAdd {

using Lanes = std::vector<std::vector<float>>;

// One offline render: devices, input, separation, failed set, ambience, leg, schedule and the
// additive law; skip 24,000, discrete input not pinned, default options.
using Hook = std::function<HarnessSelfTest::LayoutRenderResult(
    const std::vector<LayoutDev>&, const LayoutInput&, double separation, const std::set<std::string>& failed,
    double ambience, LayoutLeg, const std::vector<HarnessSelfTest::LayoutScheduleEntry>&, bool additive)>;

// The production render driver with the arguments above.
HarnessSelfTest::LayoutRenderResult hookRender(const std::vector<LayoutDev>& devs, const LayoutInput& input,
                                               double separation, const std::set<std::string>& failed,
                                               double ambience, LayoutLeg leg,
                                               const std::vector<HarnessSelfTest::LayoutScheduleEntry>& schedule,
                                               bool additive);

// The renders of one run, cached by configuration and never evicted.
class Renders {
 public:
  Renders(LayoutInput input, bool additive, Hook hook = hookRender);

  // One lane per output channel, devices in order, each device's channels in order.
  const Lanes& get(const std::vector<LayoutDev>& devices, const std::set<std::string>& failed, LayoutLeg leg,
                   double separation, double ambience);

  const LayoutInput input;
  const bool additive;
  bool finite = true;  // cleared by any NaN or infinite sample
  int count = 0;       // renders made (cache misses)
  std::map<std::string, float> limiter;  // the smallest limiter gain of each cached render
  const Hook hook;

  // The configuration key (uids, sorted failed set, leg, separation, ambience).
  static std::string key(const std::vector<LayoutDev>& devices, const std::set<std::string>& failed,
                         LayoutLeg leg, double separation, double ambience);

 private:
  std::map<std::string, Lanes> cache_;
};

struct Cell {
  std::string text;
  std::optional<double> delta;  // after − before in LU; absent when either side is silent
  bool gone = false;            // audible before, silent after
};

struct Topology {
  std::string id;
  std::string title;
  std::vector<LayoutDev> base;
  std::vector<LayoutDev> join;
  double ambience = 0;
};

struct Result {
  std::vector<std::string> lines;
  std::vector<std::string> headline;
  bool finite = true;
  int renders = 0;
  double worstDrop = 0;
  std::string worstWhere = "none";
  int dropsOver = 0;
  int cfRetired = 0;
  int otherGone = 0;
  int allFallsAtCf = 0;
  int allFallsOther = 0;
  double seatWorst = 0;
  std::string seatWhere = "none";
  int seatCfEvents = 0;
  int seatOutside = 0;
  double pathWorst = 0;
  std::string programme;
  std::array<double, 2> legSumWorst{0, 0};
  int legSumChecked = 0;
  float limiterMin = 1;
  bool additive = true;
};

struct Programme {
  LayoutInput input;
  std::string name;
};

// The non-discrete golden programmes concatenated per channel ("dlg+spsc+pan"), or dlg alone.
Programme programme(bool full);

// The six topology events T1 ... T6.
const std::vector<Topology>& topologies();

// The legs rendered at a separation, all first; velvet appended when the ambience is above 0.
std::vector<LayoutLeg> legsOf(double separation, double ambience);
// "all", "bed", "sl/sr", "sc", "cf", "bass", "velvet".
std::string columnName(LayoutLeg leg);

Cell cell(double before, double after);

// The energy of the sample-wise sum of the lanes in dB; −160 without lanes, for an empty lane
// or for silence.
double seatDB(const Lanes& lanes);

// The lanes of the device `uid` within a render of `devices`, cut to [range.first, range.second).
Lanes lanesOf(const std::vector<LayoutDev>& devices, const std::string& uid, const Lanes& lanes,
              std::optional<std::pair<int, int>> range = std::nullopt);

// Largest |Σ legs − all| over the configuration's samples; 0 when nothing is compared.
double legSumResidual(Renders& renders, const std::vector<LayoutDev>& devices, const std::set<std::string>& failed,
                      double separation, double ambience);

// The death/heal windows [Mk − 29,568 − H/6, Mk − 29,568) of a programme of H frames.
std::array<std::pair<int, int>, 3> pathWindows(int frames);

// The section C table and summary.
Result run(bool full, bool additive);
Result run(const Programme& prog, const std::vector<Topology>& tops, bool additive, const Hook& hook);

// Two uncached renders of T2's joined devices over dlg (legs all and phantom) hash alike.
bool deterministic();
bool deterministic(const Hook& hook);

// Leg linearity is exact: both separations within 1e-6 over at least one configuration.
bool legsExact(const std::array<double, 2>& legSumWorst, int legSumChecked);
bool verdict(bool deterministic, bool finite, bool h17, bool h18, const std::array<double, 2>& legSumWorst,
             int legSumChecked);

struct Case {
  bool pass = false;
  std::string detail;
  std::vector<std::string> table;
};
Case harnessCase(bool h17, bool h18);
// The case of a finished run and determinism check.
Case caseOf(const Result& r, bool deterministic, bool h17, bool h18);

}  // namespace LayoutHAdd
