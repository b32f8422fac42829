#pragma once
// NodeServer: the quillary-node program as an object. It binds the audio port (a busy port is
// the one fatal error), the interface-map and window-stream ports (a failure there is only a
// warning), loads the keys, and runs its threads: the receive thread, which answers every
// datagram on its ports within the node's answer budget (audio into the deadline buffer,
// "TIMQ"/"TIMS" with "TIMR", "STAT"/"STAS" with the status line, "IFS2"/"IFS3" with the
// interface map, window-stream datagrams into the mirror output; each reply leaves from the
// address the request reached); the output's thread, which plays the buffer through NodePlayer;
// the watch thread, which looks for other sockets on the audio port and for changes of the
// node's own addresses; when asked, the return-audio sender; and, when a hello was asked for or a
// keyed node kept the host's link, the hello thread. The hello thread says hello once the port
// serves (a slow host never holds the node's start), says it again, backing off from
// kHelloRetrySeconds to kHelloRetryMaxSeconds, while the host does not answer (or, for a keyed
// node, nothing answered that proved it holds the node's key), and says it again at once when the
// node's own addresses change. A key a first pairing brings is handed to the receive thread; a
// keyed node never takes one from an answer. Only a refusal that counts ends the node with
// NodeExit::kRefused: a keyed node's refusal its host proved, or a refusal of a node without a
// key. make/start/stop on the main thread.
#include <poll.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nodeprog/AnswerRateLimit.hpp"
#include "nodeprog/DatagramBatch.hpp"
#include "nodeprog/DeadlineBuffer.hpp"
#include "nodeprog/NodeHello.hpp"
#include "nodeprog/InterfaceMap.hpp"
#include "nodeprog/NodeClock.hpp"
#include "nodeprog/NodeClockDeparture.hpp"
#include "nodeprog/NodeMirror.hpp"
#include "nodeprog/NodeOptions.hpp"
#include "nodeprog/NodeOutput.hpp"
#include "nodeprog/NodePlayer.hpp"
#include "nodeprog/NodeReceiver.hpp"
#include "nodeprog/NodeReturnAudio.hpp"
#include "nodeprog/NodeStatus.hpp"
#include "nodes/trust/Keys.hpp"
#include "platform/HmacSha256.hpp"
#include "platform/UdpPacketInfo.hpp"
#include "platform/UdpPortWatch.hpp"
#include "platform/UdpSocket.hpp"

class NodeServer {
 public:
  // The first wait before a hello is said again, doubled after each one up to the longest.
  static constexpr int kHelloRetrySeconds = 5;
  static constexpr int kHelloRetryMaxSeconds = 60;
  static constexpr int kWatchSeconds = 1;
  // While a stream comes in, the receive thread wakes once per gather time and takes what
  // gathered, up to kBatchDatagrams per call: kMaxGatherUs at most, and at most a third of the
  // time a packet has between its arrival and the output (the playout delay less the pipeline
  // after the device). Time and status requests have a socket of their own on the audio port
  // and are answered the moment they land. On a system that cannot split the port they wait in
  // the audio's socket for the gather, which is then held to kMaxGatherUnsplitUs (the longest
  // gather of an unsplit port) and a sixth of that time. After kIdleAfterNs without an audio
  // datagram the thread waits for the next one again.
  static constexpr double kMaxGatherUs = 20000;
  static constexpr double kMaxGatherUnsplitUs = 10000;
  static constexpr uint64_t kIdleAfterNs = 200'000'000;
  static constexpr int kBatchDatagrams = 32;
  // Batches taken from a socket in one turn: the audio's (a stream brings 2 or 3 batches per
  // gather at most), and the requests' (the host asks a few a second; a flood of requests is
  // left in the socket, whose overflow the kernel drops, so it never holds off the gather).
  static constexpr int kAudioBatchesPerTurn = 16;
  static constexpr int kRequestBatchesPerTurn = 2;
  // Interface-map queries taken in one turn.
  static constexpr int kRequestsPerTurn = 64;
  // How long a hello waits for its answer (a stop waits for it at most that long): the first
  // of a run longer, since a first pairing's answer lost to the time-out would leave the host
  // holding a key the node never got.
  static constexpr double kHelloTimeoutSeconds = 10;
  static constexpr double kHelloRetryTimeoutSeconds = 3;

  // Loads keys and binds the ports. None with a sentence in error (bad key file, busy port) and
  // the program's exit status for it (NodeExit) in exitStatus when given.
  static std::unique_ptr<NodeServer> make(const NodeOptions& options, std::string* error, int* exitStatus = nullptr);
  ~NodeServer();

  bool start(std::string* error);
  void stop();

  // The exit status the node asks for when it stopped itself (a refused hello on a retry), else
  // NodeExit::kStopped.
  int endStatus() const { return endStatus_.load(); }

  // The one line printed when the node has started: what it serves with at start (a first
  // pairing's key comes later, with the hello's answer).
  std::string startLine() const;
  UdpAddress audioAddress() const { return audioAddress_; }
  std::optional<UdpAddress> ifsAddress() const { return ifsAddress_; }
  std::optional<UdpAddress> mirrorAddress() const { return mirrorAddress_; }
  const NodeStatus& status() const { return *status_; }

 private:
  NodeServer() = default;
  // The steps of make, in order; each false with a sentence in error and the exit status in
  // status.
  void takeOptions(const NodeOptions& options);
  bool loadInterfaceMapKey(std::string* error, int* status);
  bool bindPorts(std::string* error, int* status);
  bool bindAudioPort(const UdpAddress& bindIp, std::string* error);
  void bindSidePorts(const UdpAddress& bindIp);
  bool makeReturnAudio(std::string* error);
  bool makeOutput(std::string* error);
  bool loadStartKey(std::optional<NetNode::KeyBytes>* key, std::string* error, int* status);
  bool prepareHello(const std::optional<NetNode::KeyBytes>& key, std::string* error, int* status);
  void makeReceiverAndPlayer(const std::optional<NetNode::KeyBytes>& key);
  // The statics the pairing kept beside the key file (KEY.noise, owner-only); none (the statics
  // derived from the key) when there is no such file or it does not hold them.
  std::optional<NodeSession::Statics> keptStatics() const;
  // The key a key file holds; none with a sentence when it cannot be read or parsed.
  static std::optional<NetNode::KeyBytes> loadKey(const std::string& path, std::string* error);

  void receiveLoop();
  // The steps of receiveLoop.
  // The sockets a turn watches: the audio port and the wake first, then whichever of the
  // request, interface and mirror sockets are open (their places, −1 when not).
  struct WatchedPorts {
    pollfd fds[5]{};
    nfds_t count = 0;
    int requestsAt = -1, ifsAt = -1, mirrorAt = -1;
  };
  WatchedPorts watchedPorts() const;
  // While a stream comes in: waits for the next tick (answering requests as they land), then
  // looks at what gathered. Otherwise: waits for the next datagram (tickNs is then now). The
  // ports ready (below 0 on an error).
  int waitForTick(WatchedPorts& ports, uint64_t& tickNs);
  int waitForDatagram(WatchedPorts& ports, uint64_t& tickNs);
  // Installs a key the hello thread took, between two turns.
  void takePendingKey();
  // Takes and answers what is ready on each port; the audio datagrams taken.
  int serviceReadyPorts(const WatchedPorts& ports);
  // NodeServerHello.cpp: the hello thread, and the watch's look at the node's own addresses.
  void helloLoop();
  // Says hello once and acts on the outcome; false when the node ends (a refusal that counts).
  // again tells whether the host must be asked again (after nextWaitSeconds, as it says).
  bool sayHello(NodeHello::Request& request, bool first, int nextWaitSeconds, bool* again);
  // Takes a key a first pairing (or --pair-afresh) wrote: the receive thread installs it, and
  // the hellos after it are keyed.
  void takeIssuedKey(NodeHello::Request& request);
  // Called by the watch thread every kWatchSeconds: wakes the hello thread when the node's own
  // addresses changed.
  void lookAtOwnAddresses();
  // Looks every kWatchSeconds for another socket bound to the audio port, and says so once each.
  void watchLoop();
  // What the watch says of another socket on the audio port.
  std::string watchSentence(const UdpPortWatch::Listener& other) const;
  // Takes and answers what waits on one of the audio port's sockets, at most maxBatches batches;
  // the datagrams it took.
  int serviceAudioPort(int fd, int maxBatches);
  // Until the host clock reaches untilNs (or a stop), answers the requests on their own socket
  // as they land.
  void answerRequestsUntil(uint64_t untilNs);
  // One datagram that came on fd; a reply leaves from fd.
  void answerAudioPort(int fd, const UdpPacketInfo::Received& got, std::span<uint8_t> bytes,
                       std::span<uint8_t> reply);
  // Sends a time reply, and learns from the kernel's send stamp how long it took to leave.
  void sendTimeReply(int fd, const UdpPacketInfo::Received& got, std::span<const uint8_t> reply, uint64_t readHostNs);
  // A host's return-routability check of this node's move ("HELC", NetNodeHelloCheck): answered
  // only when its host proved it for this node's uid and the place it came to. No allocation.
  void answerHelloCheck(int fd, const UdpPacketInfo::Received& got, std::span<const uint8_t> bytes);
  void serviceIfsPort();
  void serviceMirrorPort();

  NodeOptions options_;
  NodeClock clock_;
  std::unique_ptr<NodeStatus> status_;
  std::unique_ptr<DeadlineBuffer> buffer_;
  std::unique_ptr<NodeReceiver> receiver_;
  std::unique_ptr<NodePlayer> player_;
  std::unique_ptr<NodeOutput> output_;
  std::unique_ptr<NodeOutput::Renderer> renderer_;
  std::optional<std::vector<uint8_t>> netinfoKey_;
  UdpSocket audio_;
  // The audio port's time and status requests, steered here by the kernel (not open when the
  // system could not split the port: they then come on audio_).
  UdpSocket requests_;
  std::string splitWhy_;  // why the port could not be split (empty when it was)
  std::unique_ptr<DatagramBatch> batch_;
  uint64_t gatherNs_ = 0;
  UdpSocket ifs_;
  UdpAddress audioAddress_;
  std::optional<UdpAddress> ifsAddress_;
  UdpSocket mirrorSocket_;
  std::optional<UdpAddress> mirrorAddress_;
  std::unique_ptr<NodeMirror> mirror_;
  std::unique_ptr<NodeReturnAudio> returnAudio_;
  NodeBudget budget_;
  // Status, time and interface-map answers per source address (receive thread only).
  AnswerRateLimit answers_;
  // The time replies' delay from their clock read to leaving, and the wall-to-host shift their
  // send stamps are moved by (receive thread only).
  NodeClockDeparture departure_;
  UdpPacketInfo::WallLeadKeeper replyWallLead_;
  // The hello (the hello thread's once it runs), and a key it brought for the receive thread,
  // under helloMutex_.
  std::optional<NodeHello::Request> hello_;
  std::optional<NodeHello::HostLink> linkToKeep_;  // a link from the command line, kept once answered
  std::string lastHelloLine_;                       // the hello thread's last line said
  // The node's own addresses as the watch last saw them (the watch thread's), and whether they
  // changed since the hello thread last looked (under helloMutex_).
  std::vector<std::string> ownAddresses_;
  bool addressesChanged_ = false;
  std::thread helloThread_;
  std::thread watchThread_;
  std::mutex helloMutex_;
  std::condition_variable helloCv_;
  std::optional<NetNode::KeyBytes> pendingKey_;
  // The long-term key and the uid the node's hellos name, for move checks (the receive thread's;
  // a first pairing's key comes through pendingKey_ under helloMutex_).
  std::optional<HmacSha256Key> checkKey_;
  std::string checkUid_;
  // The move checks answered last (each challenge once; receive thread).
  std::array<std::array<uint8_t, 16>, 64> answeredChecks_{};
  std::size_t answeredChecksNext_ = 0;
  std::atomic<bool> keyPending_{false};
  std::atomic<int> endStatus_{0};
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread receiveThread_;
  bool started_ = false;
  bool startKeyed_ = false;
};
