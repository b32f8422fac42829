// Path upkeep after every poll: learn the node's wired and wireless addresses from its
// interface map, move back to the wired address whenever it answers, and fail over to the
// other address once the current one has missed three polls in a row. Runs on the probe's
// queue; the network waits happen without the probe's lock held.
#include <limits>

#include "model/LifecycleNote.hpp"
#include "nodes/find/Probe.hpp"
#include "platform/Settings.hpp"

namespace {

constexpr char kWireWhy[] = "wire answers \u2014 re-anchoring on ethernet";
constexpr char kFailoverWhy[] = "active path dead \u2014 failover";
constexpr char kNetinfoUnansweredNote[] =
    "node netinfo (IFS2) unanswered while STAT is alive \u2014 dual-path failover map unavailable; "
    "this node\u2019s software is out of date or the shared key differs";

// Seconds from a date to now; a date never set is the distant past.
double secondsSince(const std::optional<NetNodeProbe::Date>& at, NetNodeProbe::Date now) {
  if (!at) return std::numeric_limits<double>::infinity();
  return std::chrono::duration<double>(now - *at).count();
}

}  // namespace

void NetNodeProbe::setTransportForLocked(const std::string& ip) {
  if (ethIP_ && ip == *ethIP_) {
    transport_ = "Ethernet";
  } else if (wlanIP_ && ip == *wlanIP_) {
    transport_ = "Wi-Fi";
  }
}

void NetNodeProbe::pathMaintenance(bool gotReply, int misses, const OnChange& onChange) {
  const std::optional<std::string> cur = cachedIP(host_);

  if (gotReply) {
    bool query = false;
    {
      std::lock_guard<UnfairLock> l(lock_);
      if (ethIP_ && wlanIP_) {
        query = cur && secondsSince(lastNetinfoAt_, now()) > kNetinfoEverySeconds;
      } else {
        query = cur.has_value();
      }
    }
    if (query) {
      const auto session = sessionKeys();
      auto map = netinfo(*cur, session ? &*session : nullptr);
      bool complain = false;
      {
        std::lock_guard<UnfairLock> l(lock_);
        if (!map) {
          netinfoMissStreak_ += 1;
          if (netinfoMissStreak_ >= kNetinfoMissesBeforeNote && !netinfoComplained_) {
            netinfoComplained_ = true;
            complain = true;
          }
        } else {
          lastNetinfoAt_ = now();
          ethIP_ = map->eth;
          wlanIP_ = map->wlan;
          netinfoMissStreak_ = 0;
        }
      }
      if (complain) LifecycleNote::write(kNetinfoUnansweredNote);
    }

    std::optional<std::string> wireTry;
    {
      std::lock_guard<UnfairLock> l(lock_);
      if (cur) setTransportForLocked(*cur);
      const Date at = now();
      if (ethIP_ && (!cur || *cur != *ethIP_) && secondsSince(lastEthTryAt_, at) > kEthTryEverySeconds) {
        lastEthTryAt_ = at;
        wireTry = ethIP_;
      }
    }
    if (wireTry && answersAt(*wireTry, kWireTryTimeoutMs)) adopt(*wireTry, kWireWhy, onChange);
    return;
  }

  if (misses < kMissesBeforeSilent) return;
  std::optional<std::string> candidate;
  {
    std::lock_guard<UnfairLock> l(lock_);
    if (cur) {
      if (cur == ethIP_) {
        candidate = wlanIP_;
      } else if (cur == wlanIP_) {
        candidate = ethIP_;
      } else {
        return;
      }
    } else if (!ethIP_) {
      candidate = wlanIP_;
    } else if (wlanIP_) {
      return;
    } else {
      candidate = ethIP_;
    }
  }
  if (!candidate || candidate == cur) return;
  if (!answersAt(*candidate, kFailoverTryTimeoutMs)) return;

  const Date at = now();
  Settings::standard().setString(kAddressCachePrefix + host_, *candidate);
  confirmSwitch(host_, at);
  {
    std::lock_guard<UnfairLock> l(lock_);
    Adoption a;
    a.ip = *candidate;
    a.transport = (ethIP_ && *candidate == *ethIP_) ? "Ethernet" : "Wi-Fi";
    transport_ = a.transport;
    a.epoch = addrEpoch();  // lock_ before confirmLock
    a.at = at;
    a.why = kFailoverWhy;
    lastAdoption_ = std::move(a);
  }
  LifecycleNote::write(std::string("node path: ") + kFailoverWhy + " \u2192 " + *candidate);
}
