// NodeServer's hello thread: the hello said once the port serves, said again while the host does
// not answer and whenever the node's own addresses change; and the watch's look at those
// addresses.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "nodeprog/NodeExit.hpp"
#include "nodeprog/NodeServer.hpp"
#include "nodeprog/OwnAddresses.hpp"
#include "platform/Log.hpp"
#include "platform/PathEntry.hpp"
#include "platform/Text.hpp"

void NodeServer::helloLoop() {
  pthread_setname_np(pthread_self(), "node.hello");
  NodeHello::Request request = *hello_;
  // Backs off while nothing it can take answers: whatever holds the host's address is not asked
  // every few seconds for ever, and the host is found again within a minute of its return. A
  // change of the node's addresses is told at once, and starts the backing off afresh.
  int waitSeconds = kHelloRetrySeconds;
  for (bool first = true;; first = false) {
    bool again = false;
    if (!sayHello(request, first, waitSeconds, &again)) return;
    if (!again) waitSeconds = kHelloRetrySeconds;
    std::unique_lock<std::mutex> lock(helloMutex_);
    const auto woken = [this] { return stop_.load() || addressesChanged_; };
    if (again) helloCv_.wait_for(lock, std::chrono::seconds(waitSeconds), woken);
    else helloCv_.wait(lock, woken);
    if (stop_.load()) return;
    if (addressesChanged_) {
      addressesChanged_ = false;
      waitSeconds = kHelloRetrySeconds;
    } else {
      waitSeconds = std::min(2 * waitSeconds, kHelloRetryMaxSeconds);
    }
  }
}

bool NodeServer::sayHello(NodeHello::Request& request, bool first, int nextWaitSeconds, bool* again) {
  request.timeoutSeconds = first ? kHelloTimeoutSeconds : kHelloRetryTimeoutSeconds;
  const auto outcome = NodeHello::announce(request);
  if (outcome.kind == NodeHello::Outcome::Kind::failed || outcome.kind == NodeHello::Outcome::Kind::unproven) {
    // Served with the key it has (or unpaired until the host answers), saying hello again until
    // the host does; said when it says something new (a stand-in's refusal after the host's
    // silence).
    *again = true;
    if (first)
      Log::line("node", outcome.line + Text::format(request.key ? "; it plays with its key and says hello again in %d s"
                                                                : "; it runs unpaired until the host answers and says "
                                                                  "hello again in %d s",
                                                    nextWaitSeconds));
    else if (outcome.line != lastHelloLine_)
      Log::line("node", outcome.line + Text::format("; says hello again in %d s", nextWaitSeconds));
    lastHelloLine_ = outcome.line;
    return true;
  }
  if (outcome.kind == NodeHello::Outcome::Kind::refused) {
    // A refusal that counts (a node without a key that the host refuses can never pair by
    // waiting; a keyed node's host proved its refusal): the node ends, and the service does not
    // start it again.
    Log::line("node", outcome.line + " (the node stops)");
    endStatus_.store(NodeExit::kRefused);
    ::kill(::getpid(), SIGTERM);
    return false;
  }
  Log::line("node", outcome.line);
  lastHelloLine_.clear();
  // Only an answer the node can take keeps the link: never one it could not prove.
  std::string why;
  if (linkToKeep_) {
    if (NodeHello::saveLink(request.keyPath, *linkToKeep_, &why)) linkToKeep_.reset();
    else Log::line("node", "warning: " + why);
  }
  if (outcome.kind == NodeHello::Outcome::Kind::keyWritten || outcome.kind == NodeHello::Outcome::Kind::keyReplaced)
    takeIssuedKey(request);
  // --pair-afresh and the upgrade are one act each: the hellos after a taken answer prove the key
  // the node holds.
  request.pairAfresh = false;
  request.upgrade = false;
  // Without a key file the node runs unpaired, as it would without the hello, and says so.
  if (!request.key && !PathEntry::exists(request.keyPath))
    Log::line("node", "runs unpaired: no key at " + request.keyPath + ", so its stream is unsigned");
  return true;
}

void NodeServer::takeIssuedKey(NodeHello::Request& request) {
  // The first pairing (or the user's --pair-afresh) brought a key: the node takes only the
  // stream signed with it from now on.
  std::string why;
  auto key = loadKey(request.keyPath, &why);
  if (!key) {
    Log::line("node", "warning: " + why);
    return;
  }
  request.key = *key;
  std::lock_guard<std::mutex> lock(helloMutex_);
  pendingKey_ = *key;
  keyPending_.store(true);
}

void NodeServer::lookAtOwnAddresses() {
  auto now = OwnAddresses::read();
  if (now == ownAddresses_) return;
  const std::string was = OwnAddresses::describe(ownAddresses_);
  ownAddresses_ = std::move(now);
  if (!hello_) return;
  // The host takes the node's address from its hello: a node whose addresses changed tells it.
  Log::line("node", "its addresses changed (" + was + " to " + OwnAddresses::describe(ownAddresses_) +
                        "): it says hello again");
  std::lock_guard<std::mutex> lock(helloMutex_);
  addressesChanged_ = true;
  helloCv_.notify_all();
}
