#pragma once
// The PipeWire backend's private parts, shared by its files: PipeWireAudioSystem::Impl (the
// daemon connection, the registry cache of nodes, ports, devices and metadata, our arrays,
// streams and taps) and the small text helpers they all use.
// Threads: every member is touched under the thread loop's lock (Impl::Lock) on a normal
// thread or the loop's own thread; only the process callbacks run on the daemon's data thread.
#include <pipewire/extensions/metadata.h>
#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <pipewire/stream.h>
#include <spa/pod/builder.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/SerialQueue.hpp"
#include "platform/audio/GraphCycleGap.hpp"
#include "platform/audio/PipeWireAudioSystem.hpp"
#include "platform/audio/TapNodeProperties.hpp"

namespace pwaudio {

// Frames per IO cycle our nodes ask for, and the most a cycle may carry.
constexpr uint32_t kBufferFrames = 512;
constexpr uint32_t kMaxFrames = 8192;
constexpr double kGraphRate = 48000;
// How long a call waits for the daemon to answer.
constexpr auto kDaemonWait = std::chrono::seconds(3);
// How long a start waits for the session manager to configure the tap's front and make it the
// default output, and a default change for the session manager to follow it: on a loaded machine
// that takes seconds, and a start that waits plays where one that gave up would fail.
constexpr auto kSessionManagerWait = std::chrono::seconds(10);
// How long a wait on the "default" metadata waits before it first reads the metadata afresh,
// while what it waits for is not there; each later read waits twice as long (Impl::waitForMetadata).
constexpr auto kMetadataReread = std::chrono::seconds(1);
// After the daemon connection is lost, a new connection is tried this often.
constexpr time_t kReconnectSeconds = 1;
// Attempts to make the tap's front again after the daemon came back, a second apart.
constexpr int kFrontRetries = 10;
// How often a wait on the daemon looks again at what it waits for, whatever the events.
constexpr long kWaitTickNanos = 100'000'000;
// How often each connection is asked for a round trip that shows the daemon still answers: one
// unanswered for the daemon wait (counted in ticks of the loop, so a loop held up by a lock
// still reads the answer before it counts) is a lost daemon.
constexpr long kLivenessNanos = 500'000'000;
constexpr int kLivenessTicks = int(std::chrono::nanoseconds(kDaemonWait).count() / kLivenessNanos);
// How often the driver of each array's graph is looked at.
constexpr long kDriverWatchNanos = 250'000'000;
// Most channels a device's volume list carries.
constexpr uint32_t kMaxVolumeChannels = 64;

constexpr const char* kTapProp = "quillary.tap";
constexpr const char* kArrayProp = "quillary.array";
constexpr const char* kOwnerProp = "quillary.owner";
constexpr const char* kLatencyKey = "quillary.tap.latency";
// The tap's front: a sink of ours that players reach the tap through while it is the default
// (PipeWireTapFront.cpp). Its node name is the prefix and the tap's uid, which is how the registry
// (it tells a node's name, not our own properties) knows it.
constexpr const char* kFrontPrefix = "QuillaryFront.";
// The front's own properties, which tell it apart from any node named like it: the uid of the tap
// it feeds, and the node name of the output the array stands in for (the user's own device, the
// default before the array took it; empty when the program could not tell).
constexpr const char* kFrontTapProp = "quillary.front.tap";
constexpr const char* kFrontForProp = "quillary.front.for";
// The node name of our playback streams on a single device: another program's stream of that
// name linked into the array's input is a node program on this computer playing what the array
// sends it back into it (our own streams are told by their client, never by this name).
constexpr const char* kDevicePlaybackName = "quillary.playback";
// The stereo step: a stereo null sink of ours that players pass through on their way from a mono
// device to the tap (PipeWireDevices.cpp), and how long the session manager is given to move
// them onto it or off it.
constexpr const char* kStereoStepName = "QuillaryStereoStep";
constexpr auto kStereoStepWait = std::chrono::seconds(2);

using Props = std::map<std::string, std::string>;

inline Props propsOf(const spa_dict* dict) {
  Props p;
  if (!dict) return p;
  const spa_dict_item* item;
  spa_dict_for_each(item, dict) {
    if (item->key && item->value) p[item->key] = item->value;
  }
  return p;
}

inline std::string get(const Props& p, const std::string& key, const std::string& fallback = "") {
  auto it = p.find(key);
  return it == p.end() ? fallback : it->second;
}

inline bool truthy(const std::string& v) { return v == "true" || v == "1"; }

// A node's device name: a tap's own name (its description says what it is in output lists), else
// its description, its nick or its node name.
inline std::string deviceNameOf(const Props& p, const std::string& nodeName) {
  return get(p, TapNodeProperties::kNameKey, get(p, PW_KEY_NODE_DESCRIPTION, get(p, PW_KEY_NODE_NICK, nodeName)));
}

// pw_properties from a text map (ownership goes to the caller or the call it is handed to).
inline pw_properties* makeProperties(const Props& p) {
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  for (const auto& [k, v] : p) pw_properties_set(props, k.c_str(), v.c_str());
  return props;
}

using Impl = PipeWireAudioSystem::Impl;

}  // namespace pwaudio

struct PipeWireAudioSystem::Impl {
  struct Node {
    Impl* impl = nullptr;
    uint32_t global = 0;
    pwaudio::Props props;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::vector<float> volumes;  // linear, per channel
    bool haveVolume = false;
    bool mute = false;
    bool haveMute = false;
    uint32_t processLatencyFrames = 0;  // the node's own latency: frames plus time
    float processQuantums = 0;          // the part that scales with the quantum, in quanta
    // Our uid for the node: its node name, or for a later node of a name already listed (two
    // identical devices, a user's copy) the name and "#2", "#3"... (uidForNew).
    std::string uid;

    std::string name() const { return pwaudio::get(props, PW_KEY_NODE_NAME); }
    std::string mediaClass() const { return pwaudio::get(props, PW_KEY_MEDIA_CLASS); }
    bool isSink() const { return mediaClass() == "Audio/Sink"; }
    bool isSource() const { return mediaClass().rfind("Audio/Source", 0) == 0; }
    bool isTap() const { return isSink() && pwaudio::truthy(pwaudio::get(props, pwaudio::kTapProp)); }
    bool isForeignArray(const std::string& owner) const {
      return pwaudio::truthy(pwaudio::get(props, pwaudio::kArrayProp)) && pwaudio::get(props, pwaudio::kOwnerProp) != owner;
    }
  };

  struct Port {
    Impl* impl = nullptr;
    uint32_t global = 0;
    uint32_t node = 0;
    uint32_t index = 0;
    bool output = false;
    bool monitor = false;
    std::string name;
    // The device side's latency, watched on a device's own playback or capture ports.
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    bool haveLatency = false;
    uint32_t latencyFrames = 0;  // fixed part: frames plus time, at the graph rate
    float latencyQuantums = 0;   // the part that scales with the quantum, in quanta
  };

  // One member of an array and the daemon ports its channels use.
  struct Part {
    std::string uid;
    uint32_t node = 0;
    std::vector<uint32_t> inPorts;   // ports that feed our input (monitor or capture)
    std::vector<uint32_t> outPorts;  // playback ports our output feeds; empty for placeholders
    uint32_t inChannels = 0;
    uint32_t outChannels = 0;
  };

  struct Array {
    Impl* impl = nullptr;
    AudioDeviceId id = 0;
    AudioArrayDescription desc;
    std::string main;
    std::vector<Part> parts;
    pw_filter* filter = nullptr;
    spa_hook listener{};
    pw_filter_state state = PW_FILTER_STATE_UNCONNECTED;
    std::vector<void*> inPorts, outPorts;
    std::vector<std::pair<uint32_t, uint32_t>> inMap, outMap;  // port -> (buffer, channel)
    std::vector<pw_proxy*> links;
    std::vector<float> inStorage, outStorage;
    std::vector<AudioBuffer> inBufs, outBufs;
    AudioProcessCallback callback;
    AudioProcessHandle proc = 0;
    std::atomic<bool> enabled{false};
    std::atomic<int> inCallback{0};
    bool started = false;
    // The last cycle's graph time (processing thread only): a cycle the graph runs again at the
    // same time is given the next cycle's time, so host times always rise.
    uint64_t lastCycleNs = 0;
    // The driver's cycles our filter was left out of (processing thread only), and the frames of
    // the last cycle the graph woke it too late for, told with the next cycle's.
    GraphCycleGap gap;
    uint64_t wokeTooLate = 0;
    // The node driving the graph our filter runs in: the processing thread writes it each
    // cycle; the driver watch compares it with the one it saw last (SPA_ID_INVALID: none yet).
    std::atomic<uint32_t> driver{SPA_ID_INVALID};
    uint32_t seenDriver = SPA_ID_INVALID;
    // The last cycle's length in frames (the graph's quantum); 0 before the first cycle.
    std::atomic<uint32_t> quantum{0};
    uint32_t seenQuantum = 0;  // the driver watch's last look at it

    uint32_t outChannels() const {
      uint32_t n = 0;
      for (const auto& p : parts) n += p.outChannels;
      return n;
    }
    uint32_t inChannels() const {
      uint32_t n = 0;
      for (const auto& p : parts) n += p.inChannels;
      return n;
    }
  };

  // The tap's front while the tap is the default output: a sink node of this connection (a
  // capture stream with a sink's media class, so the session manager gives it the tap's ports
  // and a monitor) whose input ports report the published latency to the players linked to them
  // and whose monitor ports feed the tap's playback ports in the same cycle. It goes with our
  // connection, so a crash leaves no default output behind that nobody reads.
  struct Front {
    Impl* impl = nullptr;
    std::string tapUID;
    std::string name;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    pw_stream_state state = PW_STREAM_STATE_UNCONNECTED;
    std::vector<pw_proxy*> links;
    // Players found on the tap itself and moved to the front (their move is taken back when the
    // front goes, so they return to what they asked for).
    std::set<uint32_t> moved;
    std::optional<uint32_t> latencyFrames;  // on its input ports now
    // The tap's volume and mute as last shown on the front: a front volume that differs was set
    // by someone else and goes to the tap.
    std::vector<float> shownVolumes;
    bool shownMute = false;
    bool shown = false;  // nothing is sent to the tap before the front first shows the tap's
    // The session manager has set the front's format: before it, the front's converter is not
    // configured, and what it reports is its own, never a client's.
    bool formatSet = false;
    // From a format change until the front reports what we showed (or a client sets a volume of
    // its own): the converter may reset its channels to full volume, unmuted, meanwhile, which
    // must not reach the tap.
    bool settling = true;
  };

  // An IO callback on a single device: a capture stream from a source, a playback stream into
  // a sink (the tap included).
  struct Stream {
    Impl* impl = nullptr;
    AudioDeviceId device = 0;
    AudioProcessHandle proc = 0;
    bool capture = false;
    uint32_t channels = 0;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    AudioProcessCallback callback;
    AudioBuffer buffer{};
    std::atomic<bool> enabled{false};
    std::atomic<int> inCallback{0};
    bool started = false;
  };

  struct Listener {
    AudioObjectId object;
    AudioProperty property;
    std::function<void()> callback;
  };

  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  spa_hook coreListener{};
  spa_hook registryListener{};
  int waitSeq = -1;
  int doneSeq = -1;
  // Errors the daemon told on each connection: a write whose round trip came back with one more
  // was refused.
  int errors = 0;
  int metadataErrors = 0;
  // A round trip asked of the main connection only to see that the daemon still answers (seq -1:
  // none out), and the liveness ticks it has been out for. Its answer is not a wait's: doneSeq
  // does not move.
  struct Liveness {
    int seq = -1;
    int ticks = 0;
  };
  Liveness liveness;
  spa_source* livenessTimer = nullptr;
  std::string owner;
  // The daemon went away (its socket closed): the proxies are dropped and a new connection is
  // tried every kReconnectSeconds; once the new registry is read, serviceRestarted fires.
  bool connectionLost = false;
  spa_source* reconnectTimer = nullptr;
  // Wakes the threads in waitFor every kWaitTickNanos; armed only while one waits.
  spa_source* waitTimer = nullptr;
  int waiters = 0;
  // Looks every kDriverWatchNanos for a driver change under each array; armed only while there
  // is an array (a process that only plays streams, like the node, is not woken by it).
  spa_source* driverTimer = nullptr;
  // The reconnection's round trips still to wait for (restartSeq names the one in flight); the
  // audio system counts as running again only when none is left.
  int restartSeq = -1;
  int restartRounds = 0;
  // A default the session manager set while the connection was being made again: told after
  // serviceRestarted, so a listener hears of the restart before it hears of a default it moved
  // (the array's guard would take it for the user's switch).
  bool defaultOutputMoved = false;
  bool defaultInputMoved = false;

  std::map<uint32_t, std::unique_ptr<Node>> nodes;  // by global id
  std::vector<uint32_t> order;                      // device nodes in arrival order
  std::map<uint32_t, Port> ports;
  std::map<uint32_t, pwaudio::Props> devices;  // device globals' properties
  std::map<uint32_t, std::string> modules;      // module globals' names
  // Every link of the graph (whoever made it), and the nodes of other programs' players (audio
  // output streams): enough to see where the session manager has linked a player.
  struct GraphLink {
    uint32_t outNode = 0;
    uint32_t inNode = 0;
    uint32_t inPort = 0;
  };
  std::map<uint32_t, GraphLink> graphLinks;
  std::set<uint32_t> players;
  std::map<uint32_t, pwaudio::Props> playerProps;  // the players' node properties
  // Nodes named as a stereo step (ours or another instance's): never listed as devices.
  std::set<uint32_t> stereoSteps;
  // Nodes that carry a tap's front's properties (ours or another instance's), by global id: never
  // listed as devices.
  struct SeenFront {
    std::string name;
    std::string tapUID;
    std::string standsFor;
  };
  std::map<uint32_t, SeenFront> fronts;
  // Our stereo step while it exists: its handle and global id (PipeWireDevices.cpp).
  pw_proxy* stereoStep = nullptr;
  uint32_t stereoStepGlobal = SPA_ID_INVALID;

  // The default metadata is bound on a connection of its own, which owns no node. The daemon
  // holds back every further request of a client that binds the metadata until the session
  // manager has answered the binding, and every further request of the session manager once it
  // sets a parameter on a node of ours until we have answered: on one connection, a binding made
  // while the session manager configured our tap's front left each waiting on the other for good
  // (the array never played again, no graph tool was answered). Every other object the session
  // manager serves is bound there too (a card, for its profile), and every wait on one.
  pw_core* metadataCore = nullptr;
  pw_registry* metadataRegistry = nullptr;
  spa_hook metadataCoreListener{};
  spa_hook metadataRegistryListener{};
  int metadataDoneSeq = -1;
  // The reconnection's last two round trips, on the metadata's connection: the default
  // metadata announced (and bound), then what binding it brought.
  int metadataRestartSeq = -1;
  int metadataRestartRounds = 0;
  // A write naming a node (a player's move, the tap's latency) goes out on the metadata's
  // connection after a round trip there: the daemon refuses one naming a node that connection
  // has not been told of yet, and the main connection hears of a new node first.
  struct NodeWrite {
    uint32_t subject = 0;
    std::string key;
    std::optional<std::pair<std::string, std::string>> typeAndValue;  // none: the key goes
  };
  std::vector<NodeWrite> nodeWrites;
  int nodeWritesSeq = -1;
  void writeNodeProperty(uint32_t subject, const char* key, const char* type, const char* value);
  pw_proxy* metadata = nullptr;
  spa_hook metadataListener{};
  uint32_t metadataGlobal = 0;
  std::string defaultSink, defaultSource;
  // While the metadata is read afresh: the values the fresh binding has sent (subject, key).
  std::optional<std::set<std::pair<uint32_t, std::string>>> reread;
  uint64_t metadataReads = 0;  // counts the fresh reads begun
  // The user's configured default output (none = chosen by the session manager) and, while our
  // tap is made the default, what it was before, so that moving away writes it back.
  std::optional<std::string> configuredSink;
  bool configuredSeen = false;
  struct SavedDefault {
    std::optional<std::string> configured;
    std::string effective;
  };
  std::optional<SavedDefault> beforeTap;
  std::map<uint32_t, uint32_t> tapLatency;  // node global -> frames
  std::unique_ptr<Front> front;  // the tap's front while the tap is the default output
  // Counts the fronts made and dropped: a wait that let go of the lock knows by it whether the
  // front it made is still the one (a new one may reuse the old one's memory).
  uint64_t frontSerial = 0;
  // The connection went while the front was the default: it is taken back (takeBackFront). A
  // connection to a daemon that goes again before the front is back keeps it lost.
  bool frontLost = false;
  // A front the daemon did not make in time after it came back (its session manager starting on
  // a busy machine, or its tap or restored default not listed yet) is tried again by this timer,
  // up to kFrontRetries times per outage.
  spa_source* frontRetryTimer = nullptr;
  int frontRetries = 0;
  // The tap watch (PipeWireTapWatch.cpp) while our tap is the default in place of the user's
  // device: our end of its socket and its process id.
  int tapWatchFd = -1;
  pid_t tapWatchPid = -1;

  std::map<std::string, AudioDeviceId> ids;  // uid -> our id (stable for the process)
  AudioDeviceId nextId = 100;
  std::map<AudioDeviceId, std::unique_ptr<Array>> arrays;
  std::map<AudioProcessHandle, std::unique_ptr<Stream>> streams;
  std::map<std::string, pw_proxy*> ownTaps;  // taps we created, by uid
  std::map<AudioListenerID, Listener> listeners;
  AudioListenerID nextListener = 1;
  AudioProcessHandle nextProc = 1;
  SerialQueue notify{"pw.audio.notify"};

  // ---- Locking and waiting ----
  struct Lock {
    Impl& impl;
    explicit Lock(Impl& i) : impl(i) { pw_thread_loop_lock(impl.loop); }
    ~Lock() { pw_thread_loop_unlock(impl.loop); }
  };

  // Waits (lock held) until pred holds or the wait (the daemon wait unless given) passes.
  // The thread loop's own timed wait ends at a wall-clock time: a wall clock stepped back
  // meanwhile (a time sync) would hold it that much longer, until some event of the graph woke
  // it, and a start would hang on a quiet graph. So a wait sleeps untimed and the wait timer,
  // on the monotonic clock, wakes every waiter each kWaitTickNanos while any waits.
  template <class Pred>
  bool waitFor(Pred pred, std::chrono::steady_clock::duration wait = pwaudio::kDaemonWait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The loop's own thread cannot be woken by a timer it runs itself.
    const bool ticked = waitTimer && !pw_thread_loop_in_thread(loop);
    struct Ticking {
      Impl& impl;
      bool on;
      Ticking(Impl& i, bool ticked) : impl(i), on(ticked) {
        if (on && impl.waiters++ == 0) impl.tickWaiters(true);
      }
      ~Ticking() {
        if (on && --impl.waiters == 0) impl.tickWaiters(false);
      }
    } ticking(*this, ticked);
    bool held = pred();
    while (!held && std::chrono::steady_clock::now() < deadline) {
      if (ticked) {
        pw_thread_loop_wait(loop);
      } else {
        pw_thread_loop_timed_wait(loop, 1);
      }
      held = pred();
    }
    return held;
  }

  // waitFor on a state of the "default" metadata (the defaults it holds), reading the metadata
  // afresh while the state is not there: after kMetadataReread, then after twice as long each
  // time. The daemon holds back the metadata's changes from the clients bound to it while a
  // client that has just bound it waits for the session manager's answer, and it keeps holding
  // them back for good when such a client goes before the answer came (until the daemon
  // restarts): a change missed that way is never told again, not even one of our own writes. A
  // fresh binding is sent every value. Each read is such a binding, during which other clients
  // miss changes in turn: the reads grow sparse.
  template <class Pred>
  bool waitForMetadata(Pred pred, std::chrono::steady_clock::duration wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::chrono::steady_clock::duration step = pwaudio::kMetadataReread;
    for (;;) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (waitFor(pred, std::min(left, step))) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      rereadMetadata();
      step *= 2;
    }
  }

  // A round trip to the daemon: every event it sent before is handled when this returns.
  bool sync(std::chrono::steady_clock::duration wait = pwaudio::kDaemonWait) {
    if (!core) return false;  // waiting for a daemon that never answered yet
    int seq = pw_core_sync(core, PW_ID_CORE, 0);
    waitSeq = seq;
    return waitFor([&] { return doneSeq == seq; }, wait);
  }
  // A round trip on the metadata's connection: it ends after the session manager's answer to
  // a binding of the metadata made before it, and so after every value that binding brought.
  bool syncMetadata(std::chrono::steady_clock::duration wait = pwaudio::kDaemonWait) {
    if (!metadataCore) return false;
    int seq = pw_core_sync(metadataCore, PW_ID_CORE, 0);
    return waitFor([&] { return metadataDoneSeq == seq; }, wait);
  }

  AudioDeviceId idFor(const std::string& uid) {
    auto it = ids.find(uid);
    if (it != ids.end()) return it->second;
    AudioDeviceId id = nextId++;
    ids[uid] = id;
    return id;
  }

  void fire(AudioObjectId object, AudioProperty property) {
    for (auto& [id, l] : listeners) {
      if (l.object == object && l.property == property) notify.async(l.callback);
    }
  }

  // The uid a node newly listed under `name` gets: the name itself while no listed node holds
  // it, else the name and the first free "#k" from 2, so two outputs of one node name are two
  // devices with ids of their own. A uid is kept for as long as its node is listed.
  std::string uidForNew(const std::string& name) const {
    auto taken = [&](const std::string& uid) {
      for (const auto& [g, n] : nodes) {
        if (n->uid == uid) return true;
      }
      return false;
    };
    if (!taken(name)) return name;
    for (int k = 2;; ++k) {
      std::string uid = name + "#" + std::to_string(k);
      if (!taken(uid)) return uid;
    }
  }

  // What a stream names as its target: the node name, or for a node that shares its name the
  // node's serial, which PipeWire takes in the same property.
  std::string targetOf(const Node& n) const {
    return n.uid == n.name() ? n.name() : pwaudio::get(n.props, PW_KEY_OBJECT_SERIAL, n.name());
  }

  // The name a node is shown by: deviceNameOf, and for a later node of a shared node name whose
  // description is also another's, the uid's number after it ("Speaker (2)"), so the two read
  // apart in every list.
  std::string shownNameOf(const Node& n) const {
    std::string shown = pwaudio::deviceNameOf(n.props, n.name());
    if (n.uid == n.name()) return shown;
    for (const auto& [g, other] : nodes) {
      if (other.get() != &n && other->name() == n.name() && pwaudio::deviceNameOf(other->props, other->name()) == shown)
        return shown + " (" + n.uid.substr(n.name().size() + 1) + ")";
    }
    return shown;
  }

  Node* nodeByUID(const std::string& uid) {
    for (uint32_t g : order) {
      auto it = nodes.find(g);
      if (it != nodes.end() && it->second->uid == uid) return it->second.get();
    }
    return nullptr;
  }

  Node* nodeByID(AudioDeviceId id) {
    for (uint32_t g : order) {
      auto it = nodes.find(g);
      if (it == nodes.end()) continue;
      auto known = ids.find(it->second->uid);
      if (known != ids.end() && known->second == id) return it->second.get();
    }
    return nullptr;
  }

  Array* arrayByID(AudioDeviceId id) {
    auto it = arrays.find(id);
    return it == arrays.end() ? nullptr : it->second.get();
  }

  // ---- Registry (PipeWireRegistry.cpp) ----
  // The node's ports of one kind, in port order.
  std::vector<uint32_t> portsOf(uint32_t node, bool output, bool monitor);
  uint32_t channelsOf(const Node& n);
  // What the device list says of a node (its name and channel count): a change of it is a
  // change of the device list.
  using Description = std::pair<std::string, uint32_t>;
  Description descriptionOf(const Node& n);
  // The largest latency among the node's device-side ports: (fixed, quantum-scaled) frames.
  std::pair<uint32_t, uint32_t> latencyOf(const Node& n);
  // The graph's quantum in frames as our arrays last ran it (the largest when several run);
  // the quantum our nodes ask for while none has run a cycle.
  uint32_t graphQuantum() const;
  // A latency part given in quanta, in frames at the graph's quantum.
  uint32_t quantumFrames(float quantums) const { return uint32_t(quantums * float(graphQuantum()) + 0.5f); }
  AudioTransport transportOf(const Node& n);
  // The properties of the node's device (empty when it names none the registry knows).
  pwaudio::Props devicePropsOf(const Node& n);
  // Forgets a port; announce: a port the daemon removed, whose node's description may change.
  void dropPort(uint32_t id, bool announce = false);
  static void onGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict);
  static void onMetadataGlobal(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* dict);
  static void onMetadataGlobalRemove(void* data, uint32_t id);
  // Drops our binding of the default metadata (its global went, or the connection did).
  void forgetMetadata();
  static void onGlobalRemove(void* data, uint32_t id);
  static void onNodeInfo(void* data, const pw_node_info* info);
  static void onNodeParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param);
  static void onPortParam(void* data, int, uint32_t id, uint32_t, uint32_t, const spa_pod* param);

  // ---- Connection (PipeWireAudioSystem.cpp) ----
  static void onCoreDone(void* data, uint32_t id, int seq);
  static void onCoreError(void* data, uint32_t id, int, int res, const char*);
  static void onMetadataCoreDone(void* data, uint32_t id, int seq);
  static void onMetadataCoreError(void* data, uint32_t id, int, int res, const char*);
  // The reconnection's round trips are all back: the audio system runs again.
  void finishRestart();
  // The daemon is lost: every connection is made again (next turn of the loop), and the restart
  // told once the new one has read the registry. Nothing when it is already counted lost.
  void loseConnection(const char* why);
  // Each liveness tick: a round trip out on the main connection, and one out for too long is a
  // lost daemon. An error on the core sends one at once (probeLiveness).
  static void onLivenessTimer(void* data, uint64_t);
  void probeLiveness();
  // Whether the round trip `seq` that came back was the liveness one (which then is back).
  bool livenessAnswered(int seq);
  // Losing and regaining the daemon (loop thread, or lock held).
  void armReconnect(time_t seconds);
  // The loop's timers (reconnect, driver watch, front retry, waits), made once the loop runs.
  void addTimers();
  void tickWaiters(bool on);
  static void onWaitTimer(void* data, uint64_t);
  static void onReconnectTimer(void* data, uint64_t);
  // Drops every proxy of the dead connection; the devices it listed are gone. The core object
  // stays until a new one connects, so calls made meanwhile fail instead of crashing.
  void dropConnection();
  // Connects a new core with its registry, replacing a dead one.
  bool connectCore();
  // Asks the daemon's factory for an object with these properties; null when refused at once.
  pw_proxy* createObject(const char* factory, const char* type, uint32_t version, const pwaudio::Props& props);
  ~Impl();

  // ---- Default devices (PipeWireDevices.cpp) ----
  static int onMetadataProperty(void* data, uint32_t subject, const char* key, const char* type, const char* value);
  // Writes a configured default (key "default.configured.audio.sink" or ".source": a node name)
  // into the "default" metadata.
  void configureDefault(const char* key, const std::string& name);
  // Binds the "default" metadata (global `id`); its properties arrive as events.
  void bindMetadata(uint32_t id);
  // Binds the metadata afresh and takes the round trip that brings all its properties: the
  // cached defaults and published latencies are then the daemon's own, a value it no longer
  // holds taken out.
  void rereadMetadata();
  // The players linked into node `sink`, and how many of its input ports a player feeds.
  std::set<uint32_t> playersFeeding(uint32_t sink) const;
  size_t portsFed(uint32_t player, uint32_t sink) const;
  // The default output leaves mono device `from` for the tap: players linked to `from` are made
  // to pass through a stereo step first (made here, the default while they move), so that they
  // reach the tap in stereo. Does nothing when no player needs it; when the step cannot be made,
  // the move to the tap is a direct one.
  void enterStereoStep(const Node& from);
  // Once the tap is the default: waits for the players to leave the step, then removes it.
  void leaveStereoStep();
  // Drops our handle on the step (the daemon removes the step with it).
  void dropStereoStep();
  // A node name that is ours: the stereo step's (listed or gone), one of our taps or arrays.
  bool isOurNodeName(const std::string& name);
  // The configured default output as a user's choice: none when it names a node of ours.
  std::optional<std::string> userConfiguredSink();
  // A configured default output that names a stereo step or a tap's front no one holds (an
  // earlier run ended inside the switch to the tap, or while the tap was the default) is taken
  // out: the session manager chooses the output again.
  void repairConfiguredDefault();

  // ---- The tap watch (PipeWireTapWatch.cpp) ----
  // Starts a process that, should this one end without dismissing it, configures userOutput
  // (none: no configured default) as the default output again and takes the published latency
  // off tap node `tapGlobal`. An earlier watch is dismissed first.
  void armTapWatch(const std::optional<std::string>& userOutput, uint32_t tapGlobal);
  // Ends the watch without its doing anything; nothing when none runs.
  void dismissTapWatch();

  // ---- Volume and mute (PipeWireVolume.cpp) ----
  // Sends a Props param built by build(builder) to the node and waits for the daemon.
  AudioStatus setNodeProps(Node& n, const std::function<void(spa_pod_builder&)>& build);

  // ---- The tap (PipeWireTap.cpp) ----
  pw_proxy* createTapNode(const std::string& uid, const std::string& name, uint32_t channels,
                          const std::vector<uint32_t>& labels, bool linger);
  // Removes the tap node named uid (global id `global`): our own handle, else through the
  // registry. Answers whether it went within the daemon wait.
  bool dropTapNode(const std::string& uid, uint32_t global);
  // Waits until the tap node named uid is listed with its playback and monitor ports: an array
  // made before they appear would hear nothing.
  bool waitForTap(const std::string& uid, uint32_t channels);

  // ---- The tap's front (PipeWireTapFront.cpp) ----
  // Makes the front of tap node `tapUID`, linked to the tap and carrying its published latency;
  // false (and no front) when the daemon refuses it.
  bool makeFront(const std::string& tapUID);
  // Removes the front; nothing when there is none.
  void dropFront();
  // After the daemon came back (the front was lost with the connection): when the configured
  // default output still names our front of a tap that is listed again, the front is made again, so players return to the tap and not to
  // whatever the session manager would fall back on while the array restarts.
  void takeBackFront();
  // takeBackFront off the loop's thread (the making waits on the loop), after what is queued.
  void takeBackFrontLater();
  static void onFrontRetryTimer(void* data, uint64_t);
  // The node name of our front of that tap; empty when there is none.
  std::string frontName(const std::string& tapUID) const;
  // Writes the tap's published latency (its metadata key, 0 without it) onto the front's inputs.
  void frontLatencyFollows();
  // Links the front's monitor to the tap's playback ports, channel by channel.
  void relinkFront();
  // A player linked to the tap itself while the front stands for it (a user who picked the tap in
  // a list, a player that names it) is moved to the front: the tap's ports tell it no latency,
  // the front's tell it the array's. Loop thread or under the lock.
  void movePlayerOffTap(uint32_t player, uint32_t inNode);
  // A node went (a player among them): the front forgets it, and a write naming it that has not
  // gone out yet never goes, so the next node the daemon gives that id is not moved by it.
  void forgetPlayer(uint32_t player);
  // A node its info showed to be a tap's front leaves the device list (it stays in fronts).
  void unlistFront(uint32_t global);
  // Whether a node's global is one of this connection's own (its client is ours): the daemon
  // sets a node's client id, which no other program can give its own.
  bool ownNode(const pwaudio::Props& props) const;
  // When the tap node `tap` is the input of a speaker array on this computer: the node name of
  // the output that array stands in for (empty when unknown).
  std::optional<std::string> arrayInputStandsFor(const Node& tap) const;
  // A link into our front or our tap from what the array plays (a sink of one of our arrays, or
  // a node program's stream): the array hears itself. Told once per link, as a feedback notice
  // on the tap (AudioProperty::feedback).
  void lookForFeedback(const GraphLink& link);
  // What plays back into the array's input now, one name per path (for the notice).
  std::vector<std::string> feedbackInto(const std::string& tapUID);
  // The tap's volume and mute as the front's own, so players and volume keys read them there.
  void frontVolumeFollows();
  // Sets the tap's channel volumes (none: as they are) and mute without waiting (loop thread).
  void setTapVolume(Node& tap, const std::vector<float>& volumes, bool mute);
  static void onFrontProcess(void* data);
  static void onFrontState(void* data, pw_stream_state, pw_stream_state state, const char*);
  static void onFrontParam(void* data, uint32_t id, const spa_pod* param);

  // ---- The array (PipeWireArray.cpp) ----
  // Real-time: called once per graph cycle on the data thread. Allocates nothing, locks nothing.
  static void onFilterState(void* data, pw_filter_state, pw_filter_state state, const char*);
  static void onFilterProcess(void* data, spa_io_position* position);
  void destroyArray(Array& a);
  // The driver watch (loop thread): the graph chose another driver for an array's filter. The
  // driver the array first runs under is its clock; a later one is reported as the array's
  // main member (mainMember fires). The array's latency fires at its first cycle and
  // whenever the driver or the quantum changes: what a player meets is known only then.
  static void onDriverTimer(void* data, uint64_t);
  // Arms that watch when there are arrays, disarms it when there are none (lock held).
  void watchDrivers();
  void driverCheck(Array& a);
  // The node name of the driver an array runs under now; none before its first cycle.
  std::optional<std::string> driverOf(const Array& a);
  pw_proxy* createLink(uint32_t outNode, uint32_t outPort, uint32_t inNode, uint32_t inPort);
  // The global id of our filter node's port with that name; 0 while it is not listed.
  uint32_t filterPort(const Array& a, const std::string& name);
  // Removes the links that feed the array's input from member `part` (its tap is about to
  // be made again), and links the member's current node to that input again. Links of a
  // part sit in a.links in part order: its input links, then its output links.
  void unlinkPartInput(Array& a, size_t part);
  bool linkPartInput(Array& a, size_t part);
  // Links our output ports of member `part` to its device's playback ports afresh: the device
  // left (its links went with it) and a device of its uid is listed again. False when that
  // device has not as many playback ports, or the daemon refuses a link.
  bool linkPartOutput(Array& a, size_t part);

  // ---- Single-device streams and IO (PipeWireStreams.cpp) ----
  // Real-time: one buffer of a single-device stream. Allocates nothing, locks nothing.
  static void onStreamProcess(void* data);
  void destroyStream(Stream& st);
  // The stream of process callback `proc` when it runs on device `id`.
  Stream* streamFor(AudioDeviceId id, AudioProcessHandle proc);

  // Stops the callback of an Array or a Stream; when this returns it no longer runs.
  template <class IO>
  static void quiesce(IO& io) {
    io.enabled.store(false);
    while (io.inCallback.load() > 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

  // Takes a stream or filter of ours off the graph: when this returns the data thread runs its
  // process callback no more. Its listener may only go after that. Removing the listener clears
  // the callback and its data that the data thread reads each cycle, two loads apart: a cycle
  // that read the one before the clearing and the other after it called the callback with no
  // data (a crash, on a default output switched while the graph runs).
  static void takeOffGraph(pw_stream* stream) { pw_stream_disconnect(stream); }
  static void takeOffGraph(pw_filter* filter) { pw_filter_disconnect(filter); }

  // A filter or stream dropped with a lost daemon connection cannot run again.
  static int setActive(Array& a, bool active) { return a.filter ? pw_filter_set_active(a.filter, active) : -EPIPE; }
  static int setActive(Stream& st, bool active) { return st.stream ? pw_stream_set_active(st.stream, active) : -EPIPE; }

  // Starts the callback of an Array or a Stream: enabled before the graph runs it, taken back when
  // the graph refuses. Starting a started one does nothing.
  template <class IO>
  static AudioStatus startProcess(IO& io) {
    if (io.started) return AudioError::ok;
    io.enabled.store(true);
    if (setActive(io, true) < 0) {
      io.enabled.store(false);
      return AudioError::illegalOperation;
    }
    io.started = true;
    return AudioError::ok;
  }

  template <class IO>
  static void stopProcess(IO& io) {
    if (io.started) setActive(io, false);
    io.started = false;
    quiesce(io);
  }
};
