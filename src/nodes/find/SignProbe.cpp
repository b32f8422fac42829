// The host's signing key for one node, chosen from what that node's probe last heard from it.
// Apart from the rest of the signing code, which the node program links too: the probe (and the
// address look-ups it brings) belongs to the host.
#include "nodes/find/Probe.hpp"
#include "nodes/trust/Sign.hpp"

namespace NetNodeSign {

Key signingKey(const Key& longTerm, const std::string& uid) {
  auto telemetry = NetNodeProbe::forNode(uid)->telemetry();
  std::optional<int> sig;
  if (telemetry.sig) sig = int(*telemetry.sig);
  return signingKey(longTerm, sig, telemetry.nonce);
}

}  // namespace NetNodeSign
