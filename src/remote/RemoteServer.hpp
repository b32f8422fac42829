#pragma once
// RemoteServer: the web remote's HTTP/1.1 server for phones, the TV face page, network nodes
// and the companion apps on the local network. It reads exactly one request per connection,
// hands it to the route table and writes one response (or keeps the connection as an event
// stream). The store owns it and is held weakly; every store call hops to the main queue.
//
// Threads: make(), start(), stop(), regenerateToken(), pairingURL() and faceURL() run on the
// main thread; everything about connections runs on the server's own queue ("twk.remote").
// token() and port() may be read from any thread. The static helpers keep no state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/image/Image.hpp"
#include "platform/net/EventLoop.hpp"
#include "platform/net/InterfaceAddresses.hpp"
#include "platform/net/TcpConnection.hpp"
#include "remote/FaceHost.hpp"
#include "remote/HttpLimits.hpp"
#include "remote/HelloRefusals.hpp"
#include "remote/HttpRequest.hpp"
#include "remote/RemoteAdmission.hpp"
#include "remote/RequestReader.hpp"
#include "remote/RemoteStore.hpp"
#include "remote/SignatureReplay.hpp"
#include "nodes/trust/Pairing.hpp"

namespace NoiseProto {
class Handshake;
}
namespace RemoteNodeBodies {
struct Hello;
}

namespace RouteTable {
enum class Row;
}
using RouteTableRow = RouteTable::Row;
class DnsSdAdvertiser;
class SerialQueue;
class TcpListener;

// What a server is built with besides its store and port. The times default to HttpLimits;
// tests shorten them, bind loopback and never advertise.
struct RemoteServerOptions {
  std::string bindAddress;  // numeric address to listen on; empty = every interface
  bool advertise = true;    // publish the DNS-SD service while started
  double linger = HttpLimits::kLinger;
  double packageLinger = HttpLimits::kPackageLinger;
  double heartbeat = HttpLimits::kHeartbeat;
  double headDeadline = HttpLimits::kHeadDeadline;
  double bodyIdle = HttpLimits::kBodyIdle;
  double wrongTokenPause = HttpLimits::kWrongTokenPause;
  double calBeginWait = HttpLimits::kCalBeginWait;
  double calUploadWait = HttpLimits::kCalUploadWait;
  // Where the pairing token's bytes come from; false means the source failed.
  std::function<bool(uint8_t* out, std::size_t size)> randomSource;  // empty: the system's
  // The face assets' folder; none: FaceAssets::root(), chosen once per process. Tests give a
  // folder of their own.
  std::optional<std::filesystem::path> faceAssetsRoot;
  // Where the companion packages are looked for: the two package variables (none: the process
  // environment) and the resource folder (none: Paths::resourceDir()). Tests give their own.
  std::optional<std::map<std::string, std::string>> companionEnvironment;
  std::optional<std::filesystem::path> companionResources;
  // The peer's IPv4 address as a node registration sees it; empty: remoteIPv4 of the peer.
  // Tests stand in addresses that loopback cannot produce.
  std::function<std::optional<std::string>(const Endpoint& peer)> peerIPv4;
  // Hears every send the server issues, in issue order, on the server queue: the connection's
  // id and the bytes (a response head, or a stream frame). Tests record the send order with it.
  std::function<void(uint64_t connection, std::string_view bytes)> sendObserver;
  // Whether a request may still carry the token itself ("?t=" or "Authorization: Bearer")
  // instead of signing; none: the setting "remote.bearerTokens" (off when absent).
  std::optional<bool> bearerTokens;
  // The host's clock in Unix milliseconds, as signatures are judged by it; empty: the system's.
  std::function<int64_t()> wallClockMs;
};

class RemoteServer : public std::enable_shared_from_this<RemoteServer> {
 public:
  using Options = RemoteServerOptions;
  using Request = HttpRequest;
  using Connection = std::shared_ptr<TcpConnection>;
  using Body = TcpConnection::Body;

  // Builds a server on port (0: a free port, chosen at the first start and kept). Picks the
  // pairing token; does not listen. Main thread.
  static std::shared_ptr<RemoteServer> make(std::weak_ptr<RemoteStore> store, uint16_t port,
                                            Options options = {});
  virtual ~RemoteServer();
  RemoteServer(const RemoteServer&) = delete;
  RemoteServer& operator=(const RemoteServer&) = delete;

  // Opens the listener, advertises the service and starts the heartbeat; nothing while a
  // listener is present (also a failed one). Main thread.
  virtual void start();
  // Closes the listener and the heartbeat and ends every event stream. Main thread.
  virtual void stop();
  // Pushes the state document to the /events streams when it changed (or always with force).
  virtual void broadcastIfChanged(bool force);
  // Sends one meters event to every TV face stream.
  virtual void pushFaceMeters(double voice, double left, double right, double ride, double master);

  // Whether the last start() opened the listener (false again after stop()). Main thread.
  bool listening() const { return listening_; }
  // Why the last start() could not listen ("bind: Address already in use"); empty when it
  // listens or was never started. Main thread.
  const std::string& listenFailure() const { return listenFailure_; }
  // The port listened on: the one asked for, or the one the first start got for port 0.
  uint16_t port() const { return port_.load(); }
  // The current pairing token; empty when no secure random source could make one.
  std::string token() const;
  const Options& options() const { return options_; }

  // Replaces the token with a fresh one, stores it and ends every open stream. Main thread.
  void regenerateToken();

  // "http://" + LAN address + ":" + port + "/#t=" + token; none without a LAN address. The
  // token rides in the fragment, which a browser keeps to itself.
  std::optional<std::string> pairingURL() const;
  // The phone's link on address: "http://" + address + ":" + port + "/#t=" + token.
  static std::string pairingLink(std::string_view address, uint16_t port, std::string_view token);
  // "http://" + LAN address + ":" + port + "/face#t=" + the face's credential; none without a
  // LAN address.
  std::optional<std::string> faceURL() const;
  // The TV face's own credential (RequestSignature::faceCredential of the token): it opens the
  // face's routes only. Any thread.
  std::string faceCredential() const;

  // What a request's proof of the token came to.
  struct TokenCheck {
    enum class Kind {
      proven,         // a fresh signature (or, where still allowed, the token itself)
      stale,          // a right signature that is replayed or out of its time window
      bearerRefused,  // the token carried in the request, which is no longer taken
      wrong,          // no proof, or a wrong one
    };
    Kind kind = Kind::wrong;
    // For a signature: the body digest it covers, which the body must match.
    std::string bodyDigest;
  };
  // Judges a request's proof (RequestSignature): a signature by the token that is fresh
  // (SignatureReplay, whose count it then takes), or by the face's credential on one of the
  // face's routes (RouteTable::faceReads), else the token carried as query "t" or
  // "Authorization: Bearer " when bearer forms are allowed, or always on the node's first
  // registration (POST /hello); compared in constant time. Never proven for an empty token.
  // Any thread.
  TokenCheck checkToken(const Request& request);
  // checkToken(request).kind == proven.
  bool authorized(const Request& request) { return checkToken(request).kind == TokenCheck::Kind::proven; }
  // Whether requests may carry the token itself (Options::bearerTokens).
  bool bearerTokensAllowed() const;
  // The host's clock in Unix milliseconds (Options::wallClockMs).
  int64_t wallNowMs() const;

  // Why a token cannot serve (the pages take 32 to 128 hex digits); none when it can.
  static std::optional<std::string> tokenProblem(std::string_view token);
  // 16 random bytes as 32 lower-case hexadecimal digits; none when the source fails.
  static std::optional<std::string> freshToken(const std::function<bool(uint8_t*, std::size_t)>& source = {});
  // This computer's LAN IPv4 address in dotted decimal, or none: the first up, non-loopback
  // IPv4 entry outside 169.254 of the best priority (0: the default-route interface,
  // 1: another physical interface, 2: the rest).
  static std::optional<std::string> lanIPv4();
  static std::optional<std::string> lanIPv4(const std::vector<InterfaceAddresses::Entry>& entries);
  // Whether a dotted-decimal IPv4 address lies in a local range.
  static bool isLAN(std::string_view address);
  // The peer's IPv4 address in dotted decimal (also of an IPv4-mapped IPv6 peer); none for
  // other IPv6 peers and for host names.
  static std::optional<std::string> remoteIPv4(const Endpoint& endpoint);
  // A QR code of text's UTF-8 bytes (level M) with a white quiet zone, scaled by nearest
  // neighbour to px by px pixels; none when no code can be made.
  static std::optional<Image> qrImage(const std::string& text, int px);

  // The response head: status line, Content-Type, Cache-Control (cache or "no-store"),
  // "Access-Control-Allow-Origin: *", with close Content-Length and "Connection: close", then
  // extra, then the blank line.
  static std::string responseHead(int status, const std::string& type, uint64_t bodyLength, bool close,
                                  const std::vector<std::string>& extra, const std::optional<std::string>& cache);
  static const char* reasonPhrase(int status);
  // The peer's address without its port (an IPv4-mapped IPv6 peer as its IPv4 address): what
  // the per-address limits count by.
  static std::string peerAddress(const Endpoint& peer);

  // The server's queue ("twk.remote").
  EventLoop& queue() { return *loop_; }

  // The home-screen icon as PNG: drawn on the first call, then the same bytes; null when the
  // drawing failed (nothing is cached then, so the next call draws again). Server queue.
  std::shared_ptr<const std::vector<uint8_t>> icon();
  // How many times icon() has drawn (any thread).
  int iconDrawCount() const { return iconDraws_.load(); }
  // The web-app manifest; its start_url is "/" (the page finds its token in its storage).
  static std::string manifestJSON();
  // The state document's text: compact JSON with sorted keys, a byte that is not UTF-8 written
  // as U+FFFD; none when it cannot be written.
  static std::optional<std::string> stateText(const nlohmann::json& document);
  // The meters event: "event: meters\ndata: " + the five levels as JSON + "\n\n", formatted in
  // the C locale.
  static std::string metersFrame(double voice, double left, double right, double ride, double master);

 protected:
  // For make() and for test stand-ins that record calls and open nothing.
  RemoteServer(std::weak_ptr<RemoteStore> store, uint16_t port, Options options);

  // Writes one response (server queue). close: a complete final message, and the connection
  // is cancelled linger seconds (none: options().linger) after its send completed, whatever the
  // outcome; otherwise the head of a stream, which stays open.
  void respond(const Connection& conn, int status, const std::string& type, Body body, bool close = true,
               const std::vector<std::string>& extra = {}, const std::optional<std::string>& cache = std::nullopt,
               std::optional<double> linger = std::nullopt);
  // The 401 reply (server queue). After a wrong token from the same peer address, it waits until
  // options().wrongTokenPause after that address's previous 401, or, when too many wait already,
  // the connection is closed without one (WrongTokenPacing). A bearer form that is no longer
  // taken is paced the same way, with a body that says what to do instead. A stale signature
  // (which only a token holder can make) is answered at once with the host's clock, so the
  // page can sign again.
  void unauthorized(const Connection& conn, TokenCheck::Kind why = TokenCheck::Kind::wrong);
  // A 401 with body, paced as a wrong token's is (server queue): a pairing that does not prove
  // the token too.
  void pacedUnauthorized(const Connection& conn, std::string body);
  // The route table (server queue): called exactly once per routed connection, which it then
  // owns, after the request reader has checked the token of a protected row; runs the row's
  // handler (RouteTable).
  virtual void route(const Request& request, std::vector<uint8_t> body, const Connection& conn);
  // The heartbeat tick (server queue), every options().heartbeat seconds while started: a
  // comment frame to every /events stream, then to every /face/events stream.
  virtual void heartbeat();

  // A document source for the first frame of a new stream: it calls its completion on the
  // server queue with the document's JSON text (or never, when the server went away).
  using FirstFrame = std::function<void(std::function<void(std::string json)> completion)>;
  // Starts an event stream on conn (server queue): the stream head, the connection joins
  // faceSubscribers_ (face) or subscribers_, and the first document goes to it alone.
  void openStream(const Connection& conn, bool face, FirstFrame first);
  // The first document of a new /events stream (server queue): one state document (as
  // snapshotJSON(false)) serves every stream that opened while it was being made.
  void firstStateFrame(std::function<void(std::string json)> done);
  // The state document's text for includeScene (server queue): taken on the main queue
  // ({"live":false} without a store), written here ("{}" when it cannot be); completion runs on
  // the server queue, never when the server went away.
  void snapshotJSON(bool includeScene, std::function<void(std::string json)> completion);
  // The whole current face snapshot's text (server queue): the store's face input and media,
  // taken on the main queue (the defaults without a store), are offered to the face cache (which
  // may already write to every face stream), then a fresh snapshot of the cache's last input and
  // ledger is written ("{}" when it cannot be). Never called back when the server went away.
  void faceSnapshotJSON(std::function<void(std::string json)> completion);
  // The face's three images from the face cache, with an ETag of this launch's session and the
  // image's version, and 304 for a matching If-None-Match (server queue).
  void serveFaceMedia(const Request& request, const Connection& conn, RouteTableRow row);
  // One static face asset, read on the utility pool (server queue).
  void serveAsset(const std::string& rel, const Connection& conn);
  // A face page's log line into the lifecycle log (server queue).
  void faceLog(const std::vector<uint8_t>& body, const Connection& conn);
  // A node's registration (server queue): checks, then the node list and the store's notices on
  // the main queue, a forced broadcast, and the answer.
  // tokenShown: the hello came on the route that needs the token (it lists a node but pairs none),
  // or inside a pairing handshake that proved the token (paired: the handshake, whose key the
  // node is paired with and under which the answer is sealed).
  void nodeHello(const std::vector<uint8_t>& body, const Connection& conn, bool tokenShown,
                 std::shared_ptr<const NoiseProto::Handshake> paired = nullptr);
  // A node's pairing handshake (NetNodePairing), its two requests (server queue, then main).
  void nodePair(const std::vector<uint8_t>& body, const Connection& conn);
  // Its steps (main thread): message 1 on the desk (a full desk, or an address holding its
  // share, answers "busy" and its node tries again), message 3 read under the token's key or an
  // upgrade's, and the refusal of one that reads nothing.
  void openPairing(const Connection& conn, const std::vector<uint8_t>& message1, const std::string& ip);
  void finishPairing(const Connection& conn, const std::string& id, const std::vector<uint8_t>& message3,
                     const std::string& ip);
  void refusePairing(const Connection& conn, NetNode::Pairing::Desk::Failure why, const std::string& ip);
  // A keyed node's proven move (main queue): asks the node at its new place on a worker, and takes
  // the move on the main queue once it answers there with its key (the newest ask per uid only).
  void confirmMove(const RemoteNodeBodies::Hello& hello, const std::string& ip, const std::string& uid);
  // A phone's calibration begin and upload (server queue); the waits run on the user-initiated
  // pool, bounded by options().calBeginWait and calUploadWait.
  void calBegin(const std::vector<uint8_t>& body, const Connection& conn);
  void calUpload(const Request& request, std::vector<uint8_t> body, const Connection& conn);
  // The companion package manifest and the two package downloads, looked up afresh on the
  // utility pool (server queue).
  void serveCompanion(RouteTableRow row, const Connection& conn);
  // Offers input and media to the face cache and writes a face frame to every face stream when
  // it answers with a snapshot (server queue).
  void pushFace(const FaceInput& input, const FaceMedia& media, bool force);
  // pushFace with the cache's last input and media, not forced (server queue).
  void replayFace();
  // One frame to every stream of a list, in subscription order (server queue).
  void writeAll(const std::string& frame);
  void writeFaces(const std::string& frame);
  // Removes conn from both lists and cancels it (server queue).
  void drop(const Connection& conn);
  // Runs work on the main queue with the store (null when it is gone), holding the server
  // weakly: nothing runs when the server is gone by then.
  void onMain(std::function<void(RemoteServer& self, const std::shared_ptr<RemoteStore>& store)> work);
  // Runs work on the server queue while the server lives.
  void onQueue(std::function<void(RemoteServer& self)> work);
  // The face cache (server queue).
  FaceHost& faceHost() { return *faceHost_; }
  // The state text last broadcast (server queue).
  const std::string& lastPushedText() const { return lastPushed_; }
  // Cancels and forgets every event stream (server queue).
  void cancelSubscribers();
  // Writes one frame to an event stream (server queue). A stream whose unsent bytes would pass
  // HttpLimits::kStreamBacklog counts as a failed send: it is cancelled and leaves both lists,
  // and the answer is false.
  bool writeFrame(const Connection& conn, const std::string& frame);

  std::weak_ptr<RemoteStore> store() const { return store_; }

  // Server queue only: the open /events and /face/events streams.
  std::vector<Connection> subscribers_;
  std::vector<Connection> faceSubscribers_;
  // Whether an /events or a /face/events stream is open, for the main thread: with no state
  // stream a broadcast skips making the state document, and with no face stream the meter tick
  // posts no meters. Set on the server queue whenever either list changes.
  std::atomic<bool> stateStreams_{false};
  std::atomic<bool> faceStreams_{false};
  void countStreams() {
    stateStreams_.store(!subscribers_.empty());
    faceStreams_.store(!faceSubscribers_.empty());
  }

 private:
  struct ReadState;
  using Phase = RemoteAdmission::Phase;
  void setToken(std::string token);
  // The phase of conn's slot, when it still has one (server queue).
  void setPhase(const Connection& conn, Phase phase);
  // The final answer on conn has gone out: it lingers, or closes at once when its peer is gone.
  void answered(const Connection& conn, double linger);
  // Makes room for one more stream from address: ends that address's oldest when it has
  // HttpLimits::kMaxStreamsPerAddress open, else, when HttpLimits::kMaxStreams are open in all,
  // one stream of the others: among the addresses that have not shown the token on a request
  // lately (all of them, when every one has), the address holding the most gives up its oldest
  // when it alone holds the most, else the stream opened last among theirs goes.
  void capStreams(const std::string& address);
  void onListenerReady();
  // Takes a new socket (a second time when it leaves the lobby): reads what came with it, then
  // admits it by the rules of RemoteAdmission, puts it in the lobby, or closes it.
  void accept(int fd, const Endpoint& peer, bool fromLobby);
  // A socket that has sent nothing yet while every slot is held by token holders waits here,
  // holding no slot, for its first bytes (at most HttpLimits::kLobbyWait seconds).
  void toLobby(int fd, const Endpoint& peer);
  void leaveLobby(uint64_t turn, bool close);
  void read(const Connection& conn, const std::shared_ptr<ReadState>& state);
  void onReceive(const Connection& conn, const std::shared_ptr<ReadState>& state, const uint8_t* data,
                 std::size_t size, bool finished, int error);
  // Acts on what the reader made of the bytes just fed (hadHead: whether the head was in before).
  void onOutcome(const Connection& conn, const std::shared_ptr<ReadState>& state, RequestReader::Outcome outcome,
                 bool hadHead, std::size_t size);
  void armDeadline(const Connection& conn, const std::shared_ptr<ReadState>& state, double seconds);
  void closeListener();
  void teardown();

  std::atomic<uint16_t> port_;
  Options options_;
  std::weak_ptr<RemoteStore> store_;
  mutable std::mutex tokenMutex_;
  std::shared_ptr<const std::string> token_;
  // The signatures taken so far (checkToken); its own lock, as checkToken runs on any thread.
  std::mutex replayMutex_;
  SignatureReplay replay_;

  std::unique_ptr<EventLoop> loop_;
  // The face cache's image encodes ("twk.face.encode"); declared after loop_, so it finishes
  // (and hands its last result to the server queue) before the loop goes.
  std::unique_ptr<SerialQueue> encodeQueue_;
  std::shared_ptr<FaceHost> faceHost_;  // server queue only
  std::string lastPushed_;              // server queue only: the state text last broadcast
  std::shared_ptr<const std::vector<uint8_t>> iconPNG_;  // server queue only
  std::atomic<int> iconDraws_{0};
  // Main thread: the advertisement while started.
  std::unique_ptr<DnsSdAdvertiser> advertiser_;
  // Main thread: the face inputs last handed to the server queue. A broadcast whose inputs are
  // the same would make the same face, so a tick with no state stream open posts nothing.
  std::optional<std::pair<FaceInput, FaceMedia>> handedFace_;
  // Whether input and media differ from those last handed over; records them when they do.
  bool faceChanged(const std::shared_ptr<const FaceInput>& input, const std::shared_ptr<const FaceMedia>& media);
  // Server queue only.
  std::unique_ptr<TcpListener> listener_;
  bool listenerFailed_ = false;
  bool listening_ = false;          // main thread
  std::string listenFailure_;       // main thread
  EventLoop::TimerId heartbeatTimer_ = 0;
  EventLoop::TimerId acceptPauseTimer_ = 0;
  // Every open connection's slot, and the wrong tokens' turns (RemoteAdmission.hpp).
  RemoteAdmission admission_;
  WrongTokenPacing pacing_;
  // The hello refusals already said (HelloRefusals.hpp).
  HelloRefusals helloRefusals_;
  // The lobby, by turn (the oldest first).
  struct LobbySeat {
    int fd;
    Endpoint peer;
    EventLoop::TimerId timer;
  };
  std::map<uint64_t, LobbySeat> lobby_;
  uint64_t lobbyTurns_ = 0;
  // Server queue only: the new streams waiting for the state document on its way.
  std::vector<std::function<void(std::string)>> firstFrameWaiters_;
};
