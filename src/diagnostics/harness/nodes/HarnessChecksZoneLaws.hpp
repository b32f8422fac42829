#pragma once
// The harness checks of whole-home zones' grades and delays: how a zone is graded, labelled and
// measured, that video mode never parks a zone and a zone that joins mid-film waits (H43), and
// that adding a zone never moves the array's delays or its published latency while the
// whole-home step moves the network members instead (H44). Pure functions; main thread (the
// harness run); one read of the standard settings, nothing written.
#include <functional>
#include <map>
#include <string>

#include "diagnostics/harness/HarnessSelfTest.hpp"
#include "nodes/clock/ZoneAlignment.hpp"

namespace HarnessChecks {

// H43 "phase5: zone grade + laws".
HarnessSelfTest::Outcome zoneGradeLaws();
// H44 "phase5: alignment identity": alignmentIdentityWith(the alignment law with no jitter
// margins and the "net:" uids as the network nodes).
HarnessSelfTest::Outcome alignmentIdentity();
// The alignment law H44 holds: ZoneAlignment::compute's bases, zone lags, trims, lip-sync trim
// and whole-home step, and its result.
using ZoneAligner = std::function<ZoneAlignment::Result(const std::map<std::string, double>& bases,
                                                        const std::map<std::string, int>& zoneLags,
                                                        const std::map<std::string, double>& trims, double lipMs,
                                                        int stepMs)>;
HarnessSelfTest::Outcome alignmentIdentityWith(const ZoneAligner& align);

}  // namespace HarnessChecks
