#pragma once
// The control chain of one start of a node stream: where the node is, what its status allows,
// and which notices were already given. Made by NetNodeSender::start and owned by the chain of
// control ticks on the sender's control queue (one thread at a time).
#include <cstdint>
#include <string>

#include "nodes/send/RefusalWatch.hpp"

struct NetNodeSenderControl {
  std::string host;
  uint16_t port = 0;
  uint64_t addrEpoch = 0;
  bool resolved = false;
  int attempts = 0;
  bool reachComplained = false;
  bool firmwareComplained = false;
  bool needKeyComplained = false;
  bool prePairingComplained = false;
  bool mismatchComplained = false;
  bool staleComplained = false;
  bool unpairedComplained = false;
  bool v1Complained = false;
  bool rtComplained = false;
  bool congestedComplained = false;  // during the current spell of congestion
  bool linkDownComplained = false;   // while the node's link is down
  bool lossComplained = false;       // during the current spell of a path that loses packets
  double lastLossUs = -1;            // when the node last reported losses (host µs)
  double lastRefusedSpellUs = -1;    // when the link was last congested or down (host µs)
  NetNodeSenderRefusalWatch rejAuthWatch;
  NetNodeSenderRefusalWatch rejStaleWatch;
  bool wideOK = false;
  bool dupOK = true;
  bool oldFirmware = false;
  uint8_t moveSeq = 0;
  uint32_t ip = 0;       // network byte order
  uint16_t portNet = 0;  // network byte order

  // The destination word this control publishes.
  uint64_t destinationWord() const;
};
