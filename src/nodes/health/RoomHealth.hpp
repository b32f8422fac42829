#pragma once
// Room health: the values of the 30-minute record of how the host and every network node fared
// (samples, fixed-capacity rings, summaries) and the pure rules that summarise them: minutes
// per state, a strip of one-minute marks, delivery holes over 10 and 30 minutes, and the likely
// cause of the holes in one or two sentences. The recorder that holds the rings is in
// nodes/health/RoomHealthRecorder.hpp. Pure functions; any thread. Times are seconds on one clock (the store
// uses the main loop's steady clock: seconds since boot, counting time asleep).
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/GradeClass.hpp"

namespace RoomHealth {

constexpr double kWindowSeconds = 1800.0;      // the record's window: 30 minutes
constexpr double kShortWindowSeconds = 600.0;  // the recent holes: 10 minutes
constexpr double kMaxSampleSpanSeconds = 10.0;  // a sample covers at most this long
constexpr double kNowFreshSeconds = 10.0;       // a class older than this is not "now"

// The host's primary link in a sample.
enum class Uplink : std::uint8_t { unknown = 0, wifi = 1, ethernet = 2 };
// "Wi-Fi" → wifi, "Ethernet" → ethernet, anything else or none → unknown.
Uplink uplinkFromWord(const std::optional<std::string>& word);
// none, "Wi-Fi" or "Ethernet".
std::optional<std::string> label(Uplink uplink);

// A node's state class in a sample; a larger raw value counts as worse.
enum class Cls : std::uint8_t {
  array = 0,
  zone = 1,
  bestEffort = 2,
  steering = 3,
  held = 4,
  parked = 5,
  asleep = 6,
  unseen = 7,
  lost = 8
};
inline constexpr std::array<Cls, 9> allCls = {Cls::array,  Cls::zone,   Cls::bestEffort,
                                              Cls::steering, Cls::held, Cls::parked,
                                              Cls::asleep, Cls::unseen, Cls::lost};
// "array", "zone", "best_effort", "steering", "held", "parked", "asleep", "unseen", "lost".
std::string_view key(Cls cls);

// One one-minute bar of the strip.
enum class Mark : char { solid = 'a', faint = 's', hollow = 'o', none = '.' };
// array → solid; zone, bestEffort, steering, held, parked → faint; the rest → hollow.
Mark mark(Cls cls);

// The health class of a grade: lost and unseen become asleep while the node is asleep.
Cls cls(GradeClass grade, bool asleep);

// A fixed-capacity ring (capacity at least 1); storage is reserved when it is made, so appending
// never allocates.
template <class T>
class Ring {
 public:
  explicit Ring(int capacity) : capacity_(std::max(capacity, 1)) { buf_.reserve(std::size_t(capacity_)); }

  // Adds x, replacing the oldest element once full.
  void append(const T& x) {
    if (int(buf_.size()) < capacity_) {
      buf_.push_back(x);
    } else {
      buf_[std::size_t(head_)] = x;
      head_ = (head_ + 1) % capacity_;
    }
  }
  // The newest element.
  std::optional<T> last() const {
    if (buf_.empty()) return std::nullopt;
    if (int(buf_.size()) < capacity_) return buf_.back();
    return buf_[std::size_t((capacity_ + head_ - 1) % capacity_)];
  }
  // All elements, oldest first.
  std::vector<T> ordered() const {
    if (int(buf_.size()) < capacity_ || head_ == 0) return buf_;
    std::vector<T> out;
    out.reserve(buf_.size());
    out.insert(out.end(), buf_.begin() + head_, buf_.end());
    out.insert(out.end(), buf_.begin(), buf_.begin() + head_);
    return out;
  }
  int capacity() const { return capacity_; }
  int head() const { return head_; }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }

 private:
  int capacity_;
  std::vector<T> buf_;
  int head_ = 0;
};

struct HostSample {
  double t = 0;
  float load1 = 0;
  std::int16_t cores = 0;
  Uplink uplink = Uplink::unknown;
  float usedMbps = 0;
  float budgetMbps = 0;
  bool operator==(const HostSample&) const = default;
};

struct NodeSample {
  double t = 0;
  Cls cls = Cls::array;
  std::int32_t holes = 0;
  std::int32_t lastHoleMs = 0;
  std::int64_t skips = 0;
  bool wired = false;
  bool hostBusy = false;    // the host's last sample had a load above its core count
  bool hostOnWifi = false;  // the host's last sample was on Wi-Fi
  // The node's link was congested: this host's sends to it had been refused for longer than its
  // jitter margin (its sender drops its packets until the link drains).
  bool congested = false;
  // The node's link was down: this host's datagrams to it were refused as unreachable.
  bool linkDown = false;
  // How far the host's clock line for the node may be off (µs, one standard deviation); below 0
  // while its stream is not timed by a locked fit.
  float clockUs = -1;
  // The share (%) of its packets the node found missing at its last status reply; below 0 when
  // it did not say.
  float lossPct = -1;
  bool operator==(const NodeSample&) const = default;
};

// A node that finds this share (%) of its packets missing while every send to it went out is on
// a path that loses packets.
constexpr double kLossyPct = 1.0;

struct HostSummary {
  std::optional<std::string> uplink;
  double load1 = 0;
  int cores = 0;
  bool busy = false;
  double busyMinutes = 0;
  double usedMbps = 0;
  double budgetMbps = 0;
  bool operator==(const HostSummary&) const = default;
};

struct NodeSummary {
  std::string uid;
  std::string name;
  std::optional<Cls> now;
  std::map<Cls, double> minutes;
  std::int64_t holes10 = 0;
  std::int64_t holes30 = 0;
  std::optional<std::int64_t> lastHoleMs;
  std::optional<std::int64_t> worstHoleMs;
  std::int64_t skips30 = 0;
  std::int64_t holesWhileBusy = 0;
  std::int64_t holesOnHostWifi = 0;
  // Minutes the node's link was congested within the window, and the holes counted while it was
  // (or at the first sample after it was: the node's counter comes a poll later).
  double congestedMinutes = 0;
  std::int64_t holesWhileCongested = 0;
  // Minutes the node's link was down within the window, and the holes counted while it was.
  double linkDownMinutes = 0;
  std::int64_t holesWhileLinkDown = 0;
  // Holes counted while every send to the node went out (its link neither congested nor down
  // here): the packets were lost on the path beyond this host.
  std::int64_t holesWhileSent = 0;
  // Minutes the node found packets missing (kLossyPct or more) while every send to it went out,
  // the worst share of them in the window, and the share at the last sample (when fresh).
  double lossyMinutes = 0;
  double worstLossPct = 0;
  std::optional<double> lossPctNow;
  bool wired = false;
  std::vector<Mark> strip;
  // The clock line's uncertainty (µs): the last sample's, when it had one and is fresh, and the
  // widest in the window: the node the host knows least well is the loose one of the array.
  std::optional<double> clockUs;
  std::optional<double> worstClockUs;
  bool operator==(const NodeSummary&) const = default;
};

struct Summary {
  std::optional<HostSummary> mac;
  std::vector<NodeSummary> nodes;
  std::vector<std::string> causes;
  bool operator==(const Summary&) const = default;
};

// The seconds each sample (times oldest first) covers within [start, now]: until the next
// sample (or now), at most 10 s, clipped to the window.
std::vector<double> spans(const std::vector<double>& times, double start, double now);

std::optional<HostSummary> summarise(const std::vector<HostSample>& mac, double now, double window);
NodeSummary summarise(const std::string& uid, const std::string& name,
                      const std::vector<NodeSample>& samples, double now, double window,
                      double shortWindow);

// The cause sentences of the holes in the window: the host's Wi-Fi, the host being busy,
// congested node links, node links that were down (each when it holds half the holes or more),
// the paths that lose packets (nodes whose holes came while every send to them went out, when
// other nodes had none and they hold half the holes or more), else the network. Paths that lost
// packets while every send went out are told with their worst share even without holes (their
// gaps were healed or concealed); nothing else is told without holes. `fallbackCores` is the core count named when there is no host summary.
std::vector<std::string> likelyCauses(const std::vector<NodeSummary>& nodes,
                                      const std::optional<HostSummary>& mac, int fallbackCores);
// The same with this host's processor count as the fallback.
std::vector<std::string> likelyCauses(const std::vector<NodeSummary>& nodes,
                                      const std::optional<HostSummary>& mac);

// The summary as the web remote's dictionary (under "health" in its state document).
nlohmann::json stateDict(const Summary& summary);

// The host readings the store samples: the one-minute load average (none when the system gives
// none) and the primary link word (its own 30-second cache, no override).
std::optional<double> loadAverage1();
std::optional<std::string> hostUplink();

}  // namespace RoomHealth
