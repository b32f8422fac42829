/*
 * Listens for the web remote's HTTP connections, checks the pairing token or a signature made with
 * it, and writes the answers and event streams. Connection work runs on loop_, which start and
 * stop reach through sync and async; the token and the replay record have mutexes of their own. A
 * refusal goes through unauthorized, and a wrong token also through pacing_, before respond sends
 * it; once a closing answer is out, answered lets the connection linger and marks its slot as the
 * first to give way. Callbacks given to the loop or a connection hold the server weakly, so they
 * do not keep it alive.
 */
#include "remote/RemoteServer.hpp"
#include "remote/ReplyBytes.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "model/LifecycleNote.hpp"
#include "platform/ConstantTime.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Settings.hpp"
#include "platform/net/DnsSdAdvertiser.hpp"
#include "platform/image/QrCode.hpp"
#include "platform/net/TcpListener.hpp"
#include "remote/FaceBeacon.hpp"
#include "remote/RequestReader.hpp"
#include "remote/RequestSignature.hpp"
#include "remote/RouteTable.hpp"

namespace {

// freshToken makes exactly this many digits, so its result passes tokenProblem when it is read
// back from the settings at the next start.
constexpr std::size_t kMinTokenLength = 32;
constexpr std::size_t kMaxTokenLength = 128;
constexpr const char* kTokenKey = "remote.token";
constexpr const char* kTokenEnv = "TWK_REMOTE_TOKEN";
constexpr const char* kBearerKey = "remote.bearerTokens";
// The newest signature time taken ahead of the host's clock (Unix milliseconds), kept so that a
// signature dated ahead is not taken again after a restart.
constexpr const char* kAheadKey = "remote.signedAhead";
constexpr const char* kServiceName = "Quillary";
constexpr const char* kServiceType = "_quillary._tcp";
constexpr int kQuietZoneModules = 4;

const char* const kUnauthorizedBody = R"({"error":"scan the QR code in Quillary"})";
const char* const kBearerRefusedBody =
    R"({"error":"this request carries the pairing token, which is no longer taken: sign the request )"
    R"((scripts/remote-sign.py signs for curl), or set remote.bearerTokens to true to take it for now"})";

// A request carried the token while that is allowed: said once per process.
std::once_flag gBearerNoted;

// The DNS-SD failure is said once per process, however often the server starts.
std::once_flag gNoAdvertisementNoted;

// A token the pages cannot take: said on standard error and in the lifecycle log (never the
// token itself).
void refuseToken(const std::string& why) {
  std::fprintf(stderr, "remote: %s\n", why.c_str());
  LifecycleNote::write("remote: " + why);
}

}  // namespace

// ---- construction, token ----

std::shared_ptr<RemoteServer> RemoteServer::make(std::weak_ptr<RemoteStore> store, uint16_t port, Options options) {
  // The object must be owned by a shared_ptr from the start, as start, respond and others call
  // weak_from_this.
  return std::shared_ptr<RemoteServer>(new RemoteServer(std::move(store), port, std::move(options)));
}

// Picks the token in order: environment, settings, then a fresh one. An unusable one is reported
// and the next source tried. replay_ starts from the stored ahead time, so signatures dated ahead
// and taken before a restart stay refused.
RemoteServer::RemoteServer(std::weak_ptr<RemoteStore> store, uint16_t port, Options options)
    : port_(port), options_(std::move(options)), store_(std::move(store)),
      replay_(options_.wallClockMs ? options_.wallClockMs() : SignatureReplay::wallNowMs(),
              SignatureReplay::kDefaultCapacity, Settings::standard().integerValue(kAheadKey).value_or(0)),
      loop_(std::make_unique<EventLoop>("twk.remote")),
      encodeQueue_(std::make_unique<SerialQueue>("twk.face.encode")),
      faceHost_(FaceHost::make()),
      pacing_(options_.wrongTokenPause) {
  if (const char* env = std::getenv(kTokenEnv); env && *env) {
    if (auto problem = tokenProblem(env)) {
      refuseToken(std::string(kTokenEnv) + " is not used: " + *problem);
    } else {
      setToken(env);  // never written anywhere
      return;
    }
  }
  Settings& settings = Settings::standard();
  if (auto stored = settings.stringValue(kTokenKey); stored && !stored->empty()) {
    if (auto problem = tokenProblem(*stored)) {
      refuseToken(std::string("the stored token (") + kTokenKey + ") is replaced: " + *problem);
    } else {
      setToken(*stored);
      return;
    }
  }
  // Without a secure random source there is no token: nothing is stored and nothing listens.
  if (auto fresh = freshToken(options_.randomSource)) {
    // Reached only when neither source gave a usable token; an unusable stored one is overwritten
    // here.
    settings.setString(kTokenKey, *fresh);
    setToken(*fresh);
  }
}

RemoteServer::~RemoteServer() {
  advertiser_.reset();
  // A loop callback that locks its weak pointer can turn out to be the last owner, so this
  // destructor may run on the loop itself. There teardown is called directly instead of being
  // queued and waited for.
  if (loop_->isCurrent()) {
    teardown();
  } else {
    loop_->sync([this] { teardown(); });
  }
}

void RemoteServer::teardown() {
  // Newcomers are shut out before the existing connections are ended. takeAll empties the
  // admission table before the first cancel, so whatever a cancel sets off finds no slots left.
  closeListener();
  if (heartbeatTimer_) loop_->cancel(heartbeatTimer_);
  heartbeatTimer_ = 0;
  subscribers_.clear();
  faceSubscribers_.clear();
  countStreams();
  for (auto& [id, conn] : admission_.takeAll()) conn->cancel();
}

std::optional<std::string> RemoteServer::tokenProblem(std::string_view token) {
  // Characters are checked before length, so the count in the second message is a count of hex
  // digits. An empty token passes this test and fails the next with 0. Neither message quotes the
  // token, since refuseToken writes it to the log.
  if (token.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return std::string("a token is 32 to 128 hex digits (0-9, a-f), and this one holds other characters");
  if (token.size() < kMinTokenLength || token.size() > kMaxTokenLength)
    return "a token is 32 to 128 hex digits (0-9, a-f), and this one has " + std::to_string(token.size());
  return std::nullopt;
}

// Derived from the token, so a regenerated token changes this credential too.
std::string RemoteServer::faceCredential() const { return RequestSignature::faceCredential(token()); }

std::string RemoteServer::token() const {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  return token_ ? *token_ : std::string();
}

void RemoteServer::setToken(std::string token) {
  // The new string is built outside the lock and only the pointer is swapped under it. checkToken
  // takes a copy of the pointer, so a check already under way finishes against the token it began
  // with.
  auto next = std::make_shared<const std::string>(std::move(token));
  std::lock_guard<std::mutex> lock(tokenMutex_);
  token_ = std::move(next);
}

void RemoteServer::regenerateToken() {
  auto fresh = freshToken(options_.randomSource);
  if (!fresh) return;  // keep the old token rather than make a guessable one
  // A usable token in the environment still wins at the next start, because the constructor looks
  // there first.
  Settings::standard().setString(kTokenKey, *fresh);
  setToken(*fresh);
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  // Streams were admitted under the old token, so they are ended. This is queued after setToken,
  // so a client that reconnects is checked against the new token.
  loop_->async([weak] {
    if (auto self = weak.lock()) self->cancelSubscribers();
  });
}

RemoteServer::TokenCheck RemoteServer::checkToken(const Request& request) {
  using Kind = TokenCheck::Kind;
  std::shared_ptr<const std::string> token;
  {
    std::lock_guard<std::mutex> lock(tokenMutex_);
    token = token_;
  }
  // The empty result stands for a wrong token, and is also given when there is no token to compare
  // with or the request carries no proof.
  if (!token || token->empty()) return {};
  const auto header = request.headers.find("authorization");
  const std::optional<std::string> authorization =
      header == request.headers.end() ? std::nullopt : std::optional<std::string>(header->second);

  if (auto proof = RequestSignature::read(request.target, authorization)) {
    // The face's credential signs too, but only on the face's own routes.
    if (!RequestSignature::verifies(*token, request.method, *proof) &&
        !(RouteTable::faceReads(RouteTable::match(request.method, request.path)) &&
          RequestSignature::verifies(RequestSignature::faceCredential(*token), request.method, *proof)))
      return {};
    // Only a proof whose signature verified reaches the replay record, so a forged one can neither
    // use up a page's count nor move the ahead time.
    const int64_t now = wallNowMs();
    // One lock covers the comparison before and after take as well as the write to the settings,
    // so two requests cannot store their ahead times in the wrong order.
    std::lock_guard<std::mutex> lock(replayMutex_);
    const int64_t aheadBefore = replay_.aheadTaken();
    if (replay_.take(proof->page, proof->count, proof->time, now) != SignatureReplay::Verdict::fresh)
      return {Kind::stale, {}};
    // Kept before the request is served: a restart right after it still refuses its replay.
    if (replay_.aheadTaken() != aheadBefore) Settings::standard().setInteger(kAheadKey, replay_.aheadTaken());
    // The body is not looked at here; the digest the signature covers goes back to the caller.
    return {Kind::proven, std::move(proof->bodyDigest)};
  }

  // The token itself, in the query or as a bearer header. Constant time: how long a wrong token
  // takes tells nothing about how much of it was right.
  const auto t = request.query.find("t");
  const bool bearer = authorization && authorization->starts_with("Bearer ");
  if (t == request.query.end() && !bearer) return {};
  const bool right = (t != request.query.end() && ConstantTime::equal(t->second, *token)) ||
                     (bearer && ConstantTime::equal(*authorization, "Bearer " + *token));
  // Comes before the test of right, so while bearer tokens are off the answer is the same for a
  // right and a wrong token and does not tell which it was.
  if (!bearerTokensAllowed()) return {Kind::bearerRefused, {}};
  if (!right) return {};
  std::call_once(gBearerNoted, [] {
    LifecycleNote::write("remote: a request carried the pairing token (remote.bearerTokens is on); sign requests "
                         "instead, as the token can be read off the network");
  });
  return {Kind::proven, {}};
}

bool RemoteServer::bearerTokensAllowed() const {
  // The option, when given, overrides the stored setting in both directions; with neither present,
  // bearer tokens are refused.
  if (options_.bearerTokens) return *options_.bearerTokens;
  return Settings::standard().boolValue(kBearerKey).value_or(false);
}

int64_t RemoteServer::wallNowMs() const {
  return options_.wallClockMs ? options_.wallClockMs() : SignatureReplay::wallNowMs();
}

std::optional<std::string> RemoteServer::freshToken(const std::function<bool(uint8_t*, std::size_t)>& source) {
  uint8_t bytes[16];
  const bool ok = source ? source(bytes, sizeof bytes) : SecureRandom::fill(bytes, sizeof bytes);
  if (!ok) return std::nullopt;
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  // Each byte gives two digits, high half first: 0xA7 becomes "a7", so 16 bytes make 32 digits.
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// ---- addresses ----

std::optional<std::string> RemoteServer::pairingURL() const {
  auto ip = lanIPv4();
  if (!ip) return std::nullopt;
  return pairingLink(*ip, port(), token());
}

std::string RemoteServer::pairingLink(std::string_view address, uint16_t port, std::string_view token) {
  // The token sits after the #, a part browsers keep to themselves, so opening the link does not
  // put it in the request line.
  return "http://" + std::string(address) + ":" + std::to_string(port) + "/#t=" + std::string(token);
}

std::optional<std::string> RemoteServer::faceURL() const {
  auto ip = lanIPv4();
  if (!ip) return std::nullopt;
  return FaceBeacon::url(*ip, port(), faceCredential());
}

std::optional<std::string> RemoteServer::lanIPv4() {
  auto entries = InterfaceAddresses::list();
  if (!entries) return std::nullopt;
  return lanIPv4(*entries);
}

std::optional<std::string> RemoteServer::lanIPv4(const std::vector<InterfaceAddresses::Entry>& entries) {
  std::optional<std::string> best;
  // One worse than the worst priority below, so the first usable entry is taken whatever its kind.
  int bestPriority = 3;
  for (const auto& e : entries) {
    if (e.family != AF_INET || !e.address || !e.up || e.loopback) continue;
    // Link-local addresses are passed over even when nothing else is found, so the result can be
    // none on a machine with a live interface.
    if (e.address->rfind("169.254", 0) == 0) continue;
    const int priority = e.defaultRoute ? 0 : e.physical ? 1 : 2;
    // Strictly less, so the first listed wins among equals. Example: a virtual interface (2)
    // listed first is replaced by a physical one (1), and that by the one with the default route
    // (0).
    if (priority < bestPriority) {
      bestPriority = priority;
      best = e.address;
    }
  }
  return best;
}

bool RemoteServer::isLAN(std::string_view address) {
  std::vector<int> numbers;
  std::size_t start = 0;
  // After the last piece start is size + 1, which ends the loop.
  while (start <= address.size()) {
    std::size_t end = address.find('.', start);
    if (end == std::string_view::npos) end = address.size();
    std::string_view piece = address.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    if (piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) continue;
    int value = 0;
    bool ok = true;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      value = value * 10 + (c - '0');
      // Stopping above 255 also keeps value from overflowing on a long run of digits: it is at
      // most 255 before each step, so it never passes 2559.
      if (value > 255) {
        ok = false;
        break;
      }
    }
    if (ok) numbers.push_back(value);
  }
  if (numbers.size() != 4) return false;
  switch (numbers[0]) {
    case 10:
    case 127:
      return true;
    case 169:
      // Link-local counts as local here, although lanIPv4 does not offer such an address for
      // pairing.
      return numbers[1] == 254;
    case 172:
      return numbers[1] >= 16 && numbers[1] <= 31;
    case 192:
      return numbers[1] == 168;
    default:
      return false;
  }
}

std::optional<std::string> RemoteServer::remoteIPv4(const Endpoint& endpoint) {
  auto bytes = endpoint.ipv4View();
  if (!bytes) return std::nullopt;
  return std::to_string((*bytes)[0]) + "." + std::to_string((*bytes)[1]) + "." + std::to_string((*bytes)[2]) + "." +
         std::to_string((*bytes)[3]);
}

std::optional<Image> RemoteServer::qrImage(const std::string& text, int px) {
  if (px <= 0) return std::nullopt;
  auto code = QrCode::encode(text, QrCode::Level::M);
  if (!code) return std::nullopt;
  const int modules = code->size + 2 * kQuietZoneModules;
  Image image(px, px, 0xFFFFFFFFu);
  for (int y = 0; y < px; ++y) {
    // Maps each pixel back to a module, so px need not be a multiple of the module count. Example:
    // a code of 21 modules has 29 with its margins; at 290 px, row 39 gives 3 - 4 = -1, still
    // margin, and row 40 gives 0, the first module row. The 64-bit product avoids overflow for
    // large images.
    const int my = static_cast<int>(static_cast<int64_t>(y) * modules / px) - kQuietZoneModules;
    for (int x = 0; x < px; ++x) {
      const int mx = static_cast<int>(static_cast<int64_t>(x) * modules / px) - kQuietZoneModules;
      if (mx < 0 || my < 0 || mx >= code->size || my >= code->size || !code->dark(mx, my)) continue;
      uint8_t* p = image.pixel(x, y);
      // Only three bytes go to zero; the rest of the pixel keeps the 0xFF of the fill.
      p[0] = p[1] = p[2] = 0;
    }
  }
  return image;
}

// ---- responses ----

const char* RemoteServer::reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

std::string RemoteServer::responseHead(int status, const std::string& type, uint64_t bodyLength, bool close,
                                       const std::vector<std::string>& extra,
                                       const std::optional<std::string>& cache) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  head += "Content-Type: " + type + "\r\n";
  head += "Cache-Control: " + cache.value_or("no-store") + "\r\n";
  head += "Access-Control-Allow-Origin: *\r\n";
  // A response that stays open, such as an event stream, has no length to announce, so both lines
  // are left out.
  if (close) {
    head += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    head += "Connection: close\r\n";
  }
  // The extra lines come without their line ends, which are added here; one that brought its own
  // would end the head early.
  for (const auto& line : extra) head += line + "\r\n";
  head += "\r\n";
  return head;
}

void RemoteServer::respond(const Connection& conn, int status, const std::string& type, Body body, bool close,
                           const std::vector<std::string>& extra, const std::optional<std::string>& cache,
                           std::optional<double> linger) {
  // Read before the body is moved into send, because the head has to announce it.
  uint64_t length = 0;
  if (auto* bytes = std::get_if<TcpConnection::Bytes>(&body)) {
    length = bytes->size();
  } else if (auto& file = std::get<std::shared_ptr<const TcpConnection::FileRegion>>(body)) {
    length = file->length;
  }
  const std::string headText = responseHead(status, type, length, close, extra, cache);
  if (options_.sendObserver) options_.sendObserver(conn->id(), headText);
  auto head = bytesOf(headText);
  // A connection kept open gets no completion step: no linger is started and its phase is left to
  // the caller.
  if (!close) {
    conn->send(std::move(head), std::move(body), false, {});
    return;
  }
  // The linger job keeps the connection alive until its cancel and holds no server.
  const double seconds = linger.value_or(options_.linger);
  EventLoop* loop = loop_.get();
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  conn->send(std::move(head), std::move(body), true, [weak, loop, conn, seconds](int) {
    // The send's error code is ignored, so a failed send takes the same way to its close as a
    // finished one.
    if (auto self = weak.lock()) {
      self->answered(conn, seconds);
    } else {
      loop->after(seconds, [conn] { conn->cancel(); });
    }
  });
}

void RemoteServer::answered(const Connection& conn, double linger) {
  // A peer that has already gone needs no linger: its slot is free at once.
  if (conn->peerFinished()) {
    conn->cancelAfterDraining();
    return;
  }
  // From here makeRoom picks this connection before any other. The timer's copy of conn keeps the
  // object alive until the cancel, even if its slot has been given away meanwhile.
  setPhase(conn, Phase::answered);
  loop_->after(linger, [conn] { conn->cancel(); });
}

void RemoteServer::setPhase(const Connection& conn, Phase phase) {
  admission_.setPhase(conn->id(), phase);
}

void RemoteServer::unauthorized(const Connection& conn, TokenCheck::Kind why) {
  if (why == TokenCheck::Kind::stale) {
    // Only a holder of the token signs rightly: no pacing, and the host's clock to sign by.
    setPhase(conn, Phase::routed);
    // The time is the host's own in Unix milliseconds, so a client whose clock is off can date its
    // next signature by it.
    respond(conn, 401, "application/json",
            bytesOf(R"({"error":"sign again","now":)" + std::to_string(wallNowMs()) + "}"), true, {},
            std::string("no-store"));
    return;
  }
  pacedUnauthorized(conn, why == TokenCheck::Kind::bearerRefused ? kBearerRefusedBody : kUnauthorizedBody);
}

void RemoteServer::pacedUnauthorized(const Connection& conn, std::string body) {
  // A wrong token from an address that just had one waits for its turn, so guessing from one
  // address runs at a few tries a second; beyond the few that may wait, it gets nothing.
  const auto turn = pacing_.take(peerAddress(conn->remote()), conn->id(), std::chrono::steady_clock::now());
  // Shared by the immediate and the delayed answer. The server is passed in and not captured,
  // because by the time a delayed answer runs it may be gone.
  auto reply = [body = std::move(body)](RemoteServer& self, const Connection& c) {
    // A waiter that gave way to a newer connection, or whose peer left, gets nothing.
    if (!c->isOpen()) return;
    self.setPhase(c, Phase::routed);
    self.respond(c, 401, "application/json", bytesOf(body), true, {}, std::string("no-store"));
  };
  switch (turn.kind) {
    case WrongTokenPacing::Turn::Kind::now:
      reply(*this, conn);
      return;
    case WrongTokenPacing::Turn::Kind::drop:
      conn->cancel();
      return;
    case WrongTokenPacing::Turn::Kind::wait:
      break;
  }
  // While it waits, the connection gives way to any newcomer when the slots run out, and a peer
  // that leaves ends it at once (see accept); either frees its place among the waiters and
  // cancels its timer, so nothing holds it.
  setPhase(conn, Phase::refusal);
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  const uint64_t id = conn->id();
  // take has already made the waiter, which setTimer needs to find. When the timer fires, release
  // runs before reply, so the place is freed even if the connection has closed and gets no answer;
  // the timer id it returns is not needed, as that timer is the one running.
  pacing_.setTimer(id, loop_->schedule(turn.delay, 0, [weak, conn, id, reply] {
    auto self = weak.lock();
    if (!self) return;
    self->pacing_.release(id);
    reply(*self, conn);
  }));
}

std::string RemoteServer::peerAddress(const Endpoint& peer) {
  // This text is the key for pacing, so one peer must always give the same form; the dotted IPv4
  // form is preferred wherever there is one.
  if (auto v4 = remoteIPv4(peer)) return *v4;
  return peer.hostText();
}

bool RemoteServer::writeFrame(const Connection& conn, const std::string& frame) {
  // A reader too slow to take its frames is dropped once the unsent bytes and this frame would
  // pass the limit, so memory per stream stays bounded. A false result means the connection has
  // already left both subscriber lists, so a caller must not be walking those lists directly.
  if (conn->isOpen() && conn->unsentBytes() + frame.size() <= HttpLimits::kStreamBacklog) {
    if (options_.sendObserver) options_.sendObserver(conn->id(), frame);
    std::weak_ptr<RemoteServer> weakServer = weak_from_this();
    // Held weakly so that a send still queued on the connection does not keep that same connection
    // alive.
    std::weak_ptr<TcpConnection> weakConn = conn;
    conn->send(bytesOf(frame), TcpConnection::Bytes{}, false, [weakServer, weakConn](int error) {
      if (error == 0) return;
      auto self = weakServer.lock();
      auto c = weakConn.lock();
      if (self && c) self->drop(c);
    });
    // Asked again because the send itself may have closed the connection.
    if (conn->isOpen()) return true;
  }
  drop(conn);
  return false;
}

void RemoteServer::drop(const Connection& conn) {
  // conn must not refer to an element of either list: the erases below would destroy it before the
  // cancel at the end.
  const auto isThis = [&](const Connection& other) { return other.get() == conn.get(); };
  std::erase_if(subscribers_, isThis);
  std::erase_if(faceSubscribers_, isThis);
  countStreams();
  conn->cancel();
}

void RemoteServer::cancelSubscribers() {
  // Both lists are moved out and the count brought up to date before the first cancel, so a drop
  // set off by a cancel finds them empty and cannot change the list being walked.
  auto streams = std::move(subscribers_);
  subscribers_.clear();
  auto faces = std::move(faceSubscribers_);
  faceSubscribers_.clear();
  countStreams();
  for (auto& conn : streams) conn->cancel();
  for (auto& conn : faces) conn->cancel();
}

// ---- start and stop ----

void RemoteServer::start() {
  bool present = false;
  // listener_ belongs to the loop, so it is read there; a second start while listening does
  // nothing.
  loop_->sync([&] { present = listener_ != nullptr; });
  if (present) return;
  // Empty only when the constructor found no usable token and the random source failed too.
  if (token().empty()) {
    listenFailure_ = "no secure random source";
    LifecycleNote::write("remote: cannot listen: " + listenFailure_);
    return;
  }
  std::string error;
  auto listener = TcpListener::open(options_.bindAddress, port(), &error);
  // Nothing has been handed to the loop yet, so after a failure start can simply be called again.
  if (!listener) {
    listenFailure_ = error.empty() ? "unknown error" : error;
    LifecycleNote::write("remote: cannot listen: " + listenFailure_);
    return;
  }
  listening_ = true;
  listenFailure_.clear();
  const uint16_t bound = listener->port();
  // Asked for port 0, the system chooses one; keeping the bound port makes the pairing and face
  // links name the real one.
  port_.store(bound);

  if (options_.advertise) {
    std::string reason;
    advertiser_ = DnsSdAdvertiser::publish(kServiceName, kServiceType, bound, &reason);
    // Not a failure: without the advertisement the server still listens and can be reached by its
    // link.
    if (!advertiser_)
      std::call_once(gNoAdvertisementNoted, [&] { LifecycleNote::write("remote: no DNS-SD advertisement: " + reason); });
  }

  std::weak_ptr<RemoteServer> weak = weak_from_this();
  loop_->sync([&] {
    // Moving from the local through the reference capture is sound because sync waits for this job
    // to finish.
    listener_ = std::move(listener);
    listenerFailed_ = false;
    const int fd = listener_->fd();
    // A strong pointer here would form a cycle, as the server owns the loop that keeps this
    // callback, and the destructor would never run.
    loop_->watch(fd, EPOLLIN, [weak](uint32_t) {
      if (auto self = weak.lock()) self->onListenerReady();
    });
    const double every = options_.heartbeat;
    heartbeatTimer_ = loop_->schedule(every, every, [weak] {
      if (auto self = weak.lock()) self->heartbeat();
    });
  });
  LifecycleNote::write("remote: listening on :" + std::to_string(bound));
}

void RemoteServer::stop() {
  listening_ = false;
  advertiser_.reset();
  // Only the listener, the lobby, the heartbeat and, just after, the streams are ended. Ordinary
  // requests already admitted may still finish their answers.
  loop_->sync([this] {
    closeListener();
    if (heartbeatTimer_) loop_->cancel(heartbeatTimer_);
    // Zero means no timer, so teardown after a stop does not cancel the same one twice.
    heartbeatTimer_ = 0;
  });
  std::weak_ptr<RemoteServer> weak = weak_from_this();
  loop_->async([weak] {
    if (auto self = weak.lock()) self->cancelSubscribers();
  });
}

// Shared by stop and teardown, and harmless when nothing was started, since each step checks
// first. The lobby loop ends only because leaveLobby removes the entry it is given. The descriptor
// is unwatched while listener_ still holds it, before the reset lets it go.
void RemoteServer::closeListener() {
  while (!lobby_.empty()) leaveLobby(lobby_.begin()->first, true);
  if (acceptPauseTimer_) loop_->cancel(acceptPauseTimer_);
  acceptPauseTimer_ = 0;
  if (listener_) loop_->unwatch(listener_->fd());
  listener_.reset();
  listenerFailed_ = false;
}
