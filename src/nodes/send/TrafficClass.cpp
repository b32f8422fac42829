#include "nodes/send/TrafficClass.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

// The type of service first: on some kernels setting it also sets the socket's priority from
// it, which the explicit priority then replaces.
bool mark(int fd, int tos, int priority) {
  const bool tosSet = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  const bool prioritySet = ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
  return tosSet && prioritySet;
}

}  // namespace

bool NodeTrafficClass::markAudio(int fd) { return mark(fd, kAudioTos, kAudioPriority); }
bool NodeTrafficClass::markTime(int fd) { return mark(fd, kTimeTos, kTimePriority); }
