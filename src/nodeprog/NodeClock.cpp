/*
 * Reads the host's clock and converts it to node time.
 */
#include "nodeprog/NodeClock.hpp"

#include "platform/HostClock.hpp"

double NodeClock::nowUs() const { return fromHostNs(HostClock::now()); }
