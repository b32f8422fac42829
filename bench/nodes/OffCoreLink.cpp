/*
 * Builds a veth pair between two fresh network namespaces, with receive processing steered to a
 * different processor from the one set aside for sending. The factory picks the processors, makes
 * the namespaces, moves the calling thread into the senders' one and configures both ends through
 * shell commands, which inherit that thread's namespace. The destructor moves its thread back, so
 * the link should be destroyed on the thread that made it.
 */
#include "OffCoreLink.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// A new network namespace, made by a thread of its own (the caller's stays where it is); the
// descriptor that holds it, or -1.
int newNetworkNamespace() {
  int fd = -1;
  std::thread([&fd] {
    // Unsharing affects this thread alone, so the path must be thread-self; the open descriptor
    // keeps the namespace alive after the thread ends.
    if (::unshare(CLONE_NEWNET) == 0) fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  }).join();
  return fd;
}

// Runs a command through the shell, quietly; whether it succeeded.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

cpu_set_t callerAffinity() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  return set;
}

}  // namespace

bool OffCoreLink::pin(int tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

std::variant<std::unique_ptr<OffCoreLink>, std::string> OffCoreLink::make() {
  // Only processors this thread may use count: an allowed set of 2, 5 and 6 gives 2 for sending
  // and 5 for receiving.
  const cpu_set_t allowed = callerAffinity();
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  if (cpus.size() < 2) return std::string("needs two processors to run on (the sender's and the receivers')");
  if (!run("command -v ip") || !run("command -v ethtool")) return std::string("needs ip and ethtool");

  std::unique_ptr<OffCoreLink> link(new OffCoreLink);
  link->sendCpu_ = cpus[0];
  link->receiveCpu_ = cpus[1];
  link->original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  link->senders_ = newNetworkNamespace();
  link->receivers_ = newNetworkNamespace();
  if (link->original_ < 0 || link->senders_ < 0 || link->receivers_ < 0)
    return std::string("cannot make network namespaces (run it as root)");
  // From here an early return destroys the link, which puts the thread back in its original
  // namespace.
  if (::setns(link->senders_, CLONE_NEWNET) != 0) return std::string("cannot enter its own network namespace");

  // The ip command is another process and the descriptor is close-on-exec, so it reaches the
  // namespace through this process's /proc entry.
  const std::string receivers = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(link->receivers_);
  char mask[32];
  // The kernel reads rps_cpus as a hexadecimal bitmap: processor 5 becomes 20.
  std::snprintf(mask, sizeof mask, "%llx", 1ull << link->receiveCpu_);
  bool ok = run("ip link set lo up") &&
            run("ip link add qbs numtxqueues 1 numrxqueues 1 type veth peer name qbr numtxqueues 1 numrxqueues 1 netns " +
                receivers) &&
            run("ip addr add 10.203.1.1/24 dev qbs") && run("ip link set qbs up") &&
            // A card without UDP segmentation offload: the sender's kernel cuts each run.
            run("ethtool -K qbs tx-udp-segmentation off");
  link->inReceiverNamespace([&] {
    ok = ok && run("ip link set lo up") && run(std::string("ip addr add ") + kReceiverAddress + "/24 dev qbr") &&
         run("ip link set qbr up") &&
         // The namespace's own view of its devices, in a mount namespace of the command's own.
         run(std::string("unshare -m sh -c 'mount -t sysfs sysfs /sys && echo ") + mask +
             " > /sys/class/net/qbr/queues/rx-0/rps_cpus'");
  });
  if (!ok) return std::string("could not set up the veth pair and its receive steering (run it as root)");
  return link;
}

void OffCoreLink::inReceiverNamespace(const std::function<void()>& fn) const {
  ::setns(receivers_, CLONE_NEWNET);
  fn();
  ::setns(senders_, CLONE_NEWNET);
}

OffCoreLink::~OffCoreLink() {
  if (original_ >= 0) {
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
  }
  if (senders_ >= 0) ::close(senders_);
  if (receivers_ >= 0) ::close(receivers_);
}
