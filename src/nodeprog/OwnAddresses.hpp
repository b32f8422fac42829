#pragma once
// OwnAddresses: the node's own IPv4 addresses, each as "interface address" (e.g. "eth0
// 192.168.1.20"), for the interfaces that are up, loopback left out, sorted. The node compares
// two readings to learn that its addresses changed (a new lease, a link that came or went): the
// host takes a node's address from its hello, so the node says hello again then.
// Any normal thread (it asks the kernel: not for real-time threads).
#include <string>
#include <vector>

namespace OwnAddresses {

std::vector<std::string> read();

// The addresses as one line: "eth0 192.168.1.20, wlan0 192.168.1.21", or "none".
std::string describe(const std::vector<std::string>& addresses);

}  // namespace OwnAddresses
