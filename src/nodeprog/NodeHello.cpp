#include "nodeprog/NodeHello.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <charconv>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "nodeprog/OwnerOnlyFile.hpp"
#include "nodes/hello/HelloClaim.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/trust/Pairing.hpp"
#include "platform/PathEntry.hpp"
#include "platform/Paths.hpp"
#include "platform/SecureRandom.hpp"
#include "platform/UdpSocket.hpp"
#include "platform/UnixTime.hpp"
#include "platform/http/HttpClient.hpp"

namespace NodeHello {

NetNode::HelloFields fields(const Request& request) {
  NetNode::HelloFields f;
  f.uid = request.uid;
  f.name = request.name;
  f.port = request.port;
  f.lanes = request.lanes;
  return f;
}

std::string body(const Request& request) {
  nlohmann::json j = {{"uid", request.uid}, {"name", request.name}, {"port", request.port}, {"lanes", request.lanes}};
  if (request.key && request.time) {
    NetNode::HelloProof proof;
    proof.version = NetNode::kHelloVersion;
    proof.time = *request.time;
    proof.nonce = request.nonce;
    proof.challenge = request.challenge;
    proof.to = request.to;
    proof.from = request.from;
    j["hello_v"] = NetNode::kHelloVersion;
    j["hello_time"] = *request.time;
    j["hello_nonce"] = request.nonce;
    j["hello_to"] = request.to;
    j["hello_from"] = request.from;
    j["key_tag"] = NetNode::helloKeyTag(*request.key, fields(request), proof);
    if (!request.challenge.empty()) j["hello_challenge"] = request.challenge;
  }
  return j.dump();
}

bool writeKeyFile(const std::string& path, const std::string& keyHex, std::string* error) {
  std::filesystem::path file(path);
  if (file.has_parent_path() && !std::filesystem::exists(file.parent_path())) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
      *error = "cannot make the key folder " + file.parent_path().string() + ": " + ec.message();
      return false;
    }
    ::chmod(file.parent_path().c_str(), 0700);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot create the key file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string text = keyHex + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = Paths::flushToDisk(fd) && ok;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    *error = "cannot write the key file " + path;
  }
  return ok;
}

bool replaceKeyFile(const std::string& path, const std::string& keyHex, std::string* error) {
  const std::string fresh = path + ".new";
  const std::string old = path + ".old";
  ::unlink(fresh.c_str());
  if (!writeKeyFile(fresh, keyHex, error)) return false;
  // The old key stays under its own name until the new one is in place: a hard link keeps it
  // as KEY.old without a byte of new space.
  ::unlink(old.c_str());
  if (::link(path.c_str(), old.c_str()) != 0) {
    *error = "cannot keep the old key file as " + old + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    *error = "cannot put the new key file in place at " + path + ": " + std::strerror(errno);
    ::unlink(fresh.c_str());
    return false;
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    Paths::flushToDisk(dir);
    ::close(dir);
  }
  return true;
}

namespace {

// A fresh proof for the next hello: the node's clock and a new nonce.
bool stamp(Request& request) {
  std::array<uint8_t, 16> nonce{};
  if (!SecureRandom::fill(nonce.data(), nonce.size())) return false;
  request.time = UnixTime::seconds();
  request.nonce = NetNode::hexLower(nonce);
  return true;
}

// The host and port of "http://HOST[:PORT][/...]"; none for another form.
std::optional<std::pair<std::string, uint16_t>> hostAndPort(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  url = url.substr(0, url.find_first_of("/?#"));
  uint16_t port = 80;
  if (const auto colon = url.find(':'); colon != std::string_view::npos) {
    unsigned value = 0;
    const auto digits = url.substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 65535) return std::nullopt;
    port = uint16_t(value);
    url = url.substr(0, colon);
  }
  if (url.empty()) return std::nullopt;
  return std::pair<std::string, uint16_t>(std::string(url), port);
}

// The host's IPv4 address and port the hello goes to (a name resolved once, so that the hello
// reaches the address it names) and the node's own address on the route there.
bool findRoute(Request& request, const std::string& base, std::string* url, std::string* why) {
  const auto hp = hostAndPort(base);
  if (!hp) {
    *why = "the host's address is not http://HOST[:PORT]";
    return false;
  }
  auto address = UdpAddress::parse(hp->first, hp->second);
  if (!address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(hp->first.c_str(), nullptr, &hints, &found) != 0 || !found) {
      *why = "cannot find the address of " + hp->first;
      return false;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address = UdpAddress{ntohl(in->sin_addr.s_addr), hp->second};
    ::freeaddrinfo(found);
  }
  // The system's route to the host names the node's own address on it (nothing is sent). A node
  // bound to one address says hello from it (the HTTP client leaves from it), so the route is
  // asked from there too: the address the hello names is then the one it comes from.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && !request.localAddress.empty()) {
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    if (::inet_pton(AF_INET, request.localAddress.c_str(), &bound.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
      ::close(fd);
      *why = "cannot say hello from " + request.localAddress;
      return false;
    }
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(address->port);
  to.sin_addr.s_addr = htonl(address->ipv4);
  sockaddr_in own{};
  socklen_t length = sizeof own;
  const bool routed = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!routed) {
    *why = "no route to " + address->toString();
    return false;
  }
  request.to = address->toString();
  request.from = UdpAddress{ntohl(own.sin_addr.s_addr), 0}.dotted();
  *url = "http://" + request.to + std::string(base.substr(base.find('/', 7) == std::string::npos ? base.size()
                                                                                                   : base.find('/', 7)));
  return true;
}

// One POST of a JSON body: the status and the body, or a failed outcome's line.
struct Posted {
  int status = 0;
  std::string body;
  std::optional<std::string> failure;
};
Posted postJson(const Request& request, const std::string& url, const std::string& json, const std::string& prefix) {
  HttpClientRequest http;
  http.url = url;
  http.method = "POST";
  http.headers = {{"Content-Type", "application/json"}};
  http.body = json;
  http.timeoutSeconds = request.timeoutSeconds;
  http.localAddress = request.localAddress;
  HttpClient client(HttpClient::Options{"node.hello", 64 * 1024, 0});
  HttpResult result = client.data(http);
  if (!result.ok())
    return {0, {}, prefix + "no answer (" + (result.error ? result.error->message : std::string("no response")) + ")"};
  return {result.response->statusCode, result.data.value_or(""), std::nullopt};
}

Answer post(const Request& request, const std::string& url, const std::string& prefix) {
  const Posted posted = postJson(request, url, body(request), prefix);
  if (posted.failure) return {{Outcome::Kind::failed, *posted.failure}, {}};
  const bool keyed = request.key && request.time;
  return interpret(posted.status, posted.body, prefix, keyed ? &*request.key : nullptr, request.nonce);
}

// A text member of a JSON object; none otherwise.
std::optional<std::string> textOf(const nlohmann::json& j, const char* name) {
  if (!j.is_object() || !j.contains(name) || !j[name].is_string()) return std::nullopt;
  return j[name].get<std::string>();
}

// The first pairing (NetNodePairing): the token proven in the handshake, never sent; the answer
// read only when sealed under it, and the key made on both sides (keyHex) when the host issued it.
// The node's static pair and the host's static key come back in statics.
Answer pair(const Request& request, const std::string& url, const std::string& prefix, std::string* statics) {
  const bool upgrade = request.upgrade && request.key;
  NetNode::Pairing::Initiator initiator(std::nullopt, upgrade ? NetNode::Pairing::upgradePsk(*request.key, request.token)
                                                              : NetNode::Pairing::tokenPsk(request.token));
  const auto first = initiator.first();
  if (!first) return {{Outcome::Kind::failed, prefix + "the pairing handshake could not begin"}, {}};
  const Posted opened = postJson(request, url, nlohmann::json{{"noise", *first}}.dump(), prefix);
  if (opened.failure) return {{Outcome::Kind::failed, *opened.failure}, {}};
  const nlohmann::json answer1 = nlohmann::json::parse(opened.body, nullptr, false);
  const auto id = textOf(answer1, "pairing");
  const auto second = textOf(answer1, "noise");
  if (opened.status != 200 || !id || !second) {
    Answer a = interpret(opened.status == 200 ? 502 : opened.status, opened.body, prefix);
    a.keyHex.reset();
    return a;
  }
  std::string hello = body(request);
  if (upgrade) {
    nlohmann::json j = nlohmann::json::parse(hello);
    j["upgrade"] = true;
    hello = j.dump();
  }
  const auto third = initiator.third(*second, hello);
  if (!third) return {{Outcome::Kind::failed, prefix + "the host's pairing answer does not read (not the host?)"}, {}};
  const Posted finished = postJson(request, url, nlohmann::json{{"pairing", *id}, {"noise", *third}}.dump(), prefix);
  if (finished.failure) return {{Outcome::Kind::failed, *finished.failure}, {}};
  const nlohmann::json sealed = nlohmann::json::parse(finished.body, nullptr, false);
  const auto record = textOf(sealed, "sealed");
  const auto opened2 = record ? NetNode::Pairing::openAnswer(*initiator.handshake(), *record) : std::nullopt;
  if (!opened2) {
    // Unsealed: a refusal before the handshake finished (a wrong token), or not the host's.
    Answer a = interpret(finished.status, finished.body, prefix);
    a.keyHex.reset();
    if (a.outcome.kind == Outcome::Kind::noKey || a.outcome.kind == Outcome::Kind::keyWritten)
      a.outcome = {Outcome::Kind::failed, prefix + "the pairing's answer is not sealed under its handshake"};
    return a;
  }
  Answer a = interpret(finished.status, *opened2, prefix);
  a.proven = true;
  const nlohmann::json said = nlohmann::json::parse(*opened2, nullptr, false);
  const bool issued = said.is_object() && said.contains("key_issued") && said["key_issued"].is_boolean() &&
                      said["key_issued"].get<bool>();
  a.keyHex.reset();
  if (issued && a.outcome.kind == Outcome::Kind::noKey) {
    const auto key = NetNode::Pairing::pairingKey(*initiator.handshake());
    a.keyHex = NetNode::hexLower(key);
    a.outcome.kind = Outcome::Kind::keyWritten;
    const auto& host = initiator.handshake()->remoteStatic();
    if (host && initiator.ownStatic())
      *statics = NetNode::hexLower(initiator.ownStatic()->privateKey) + " " + NetNode::hexLower(*host) + "\n";
  }
  return a;
}

}  // namespace

namespace {

// How far the node's clock is from the host's, said when it is far.
std::string clockNote(const Request& request, const Answer& answer) {
  if (!answer.hostTime || !request.time) return {};
  const int64_t off = *request.time - *answer.hostTime;
  if (off >= -kClockFarSeconds && off <= kClockFarSeconds) return {};
  return "; this node's clock is " + std::to_string(off < 0 ? -off : off) + " s " + (off < 0 ? "behind" : "ahead of") +
         " the host's (set its time: the hello then needs a challenge at every start)";
}

// What an answer that no host holding this key proved says, in the node's terms.
Outcome unproven(const Request& request, const Answer& answer, const std::string& prefix) {
  const std::string notProven = " (the answer is not proven by this node's key: it may not come from the host)";
  if (answer.keyHex)
    return {Outcome::Kind::unproven, prefix + "the answer brings a new key; this node keeps its key at " +
                                         request.keyPath + " (to take the host's new key, start it once with "
                                         "--pair-afresh)"};
  if (answer.refusal == "key")
    return {Outcome::Kind::unproven, prefix + "the host holds another key for " + request.uid + " than " +
                                         request.keyPath + ": restore " + request.keyPath +
                                         ".old if it is there, or forget the node on the host and start it once "
                                         "with --pair-afresh" + notProven};
  if (answer.refusal == "token")
    return {Outcome::Kind::unproven, prefix + "the host holds no key for " + request.uid +
                                         " (it forgot this node): start it once with --pair-afresh to pair it "
                                         "again, which replaces " + request.keyPath + notProven};
  if (answer.outcome.kind == Outcome::Kind::failed) return answer.outcome;
  return {Outcome::Kind::unproven, answer.outcome.line + notProven};
}

}  // namespace

// The node's static pair and the host's static key, beside the key file (owner-only): what a
// later handshake with both statics known needs. A failure to keep them leaves the pairing key.
static void keepStatics(const std::string& keyPath, const std::string& text) {
  if (!text.empty()) Paths::writeFileAtomically(keyPath + ".noise", text, 0600);
}

Outcome announce(const Request& given) {
  Request request = given;
  std::string base = request.url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // A keyed node proves itself with its key: no token goes to whoever answers.
  const bool keyed = request.key && !request.pairAfresh && !request.upgrade;
  std::string url = base + (keyed ? "/hello/keyed" : "/hello/pair");
  std::string prefix = "hello to " + url + ": ";
  if (keyed) {
    std::string why;
    if (!findRoute(request, base, &url, &why)) return {Outcome::Kind::failed, prefix + why};
    url += "/hello/keyed";
    if (!request.time && !stamp(request)) return {Outcome::Kind::failed, prefix + "the random generator failed"};
  }
  std::string statics;
  Answer answer = keyed ? post(request, url, prefix) : pair(request, url, prefix, &statics);
  if (keyed) {
    // A proven host took the proof but not as fresh (this node's clock is off, or the host's
    // record of its last hello is gone): once more, signing the host's challenge. A challenge
    // from an answer that is not proven is never signed.
    if (answer.proven && answer.outcome.kind == Outcome::Kind::refused && answer.challenge &&
        request.challenge.empty()) {
      request.challenge = *answer.challenge;
      if (!stamp(request)) return {Outcome::Kind::failed, prefix + "the random generator failed"};
      answer = post(request, url, prefix);
    }
    if (!answer.proven || answer.keyHex) return unproven(request, answer, prefix);
    answer.outcome.line += clockNote(request, answer);
    // Not fresh even with the challenge signed (it was used up by then): asked again later.
    if (answer.outcome.kind == Outcome::Kind::refused && answer.refusal == "fresh")
      return {Outcome::Kind::failed, answer.outcome.line};
    return answer.outcome;
  }
  // A host that is starting or quitting: asked again.
  if (answer.outcome.kind == Outcome::Kind::refused && answer.refusal == "not_ready")
    return {Outcome::Kind::failed, answer.outcome.line};
  // A node pairing afresh holds a key: a refusal its pairing's handshake did not seal may come
  // from whatever holds the host's address, so it never ends the node, which keeps its key and
  // says hello again.
  if (request.pairAfresh && request.key && answer.outcome.kind == Outcome::Kind::refused && !answer.proven)
    return {Outcome::Kind::failed, answer.outcome.line + " (not sealed under the pairing's handshake: it may not come "
                                                         "from the host; this node keeps its key)"};
  // An upgrade not taken proves nothing against the key the node holds (whoever answers may not
  // be the host): the node keeps it and tries again at its next hello.
  if (request.upgrade && request.key && !answer.keyHex)
    return {Outcome::Kind::failed, answer.outcome.line + " (the upgrade of this node's pairing was not taken; it "
                                                         "keeps its key)"};
  if (!answer.keyHex && answer.outcome.kind == Outcome::Kind::noKey && answer.paired &&
      !PathEntry::exists(request.keyPath)) {
    // The host keeps the key it issued earlier and sends it only once: this node, without it,
    // would get a stream it cannot check.
    return {Outcome::Kind::refused, prefix + "the host already holds a key for " + request.uid +
                                        " and this node has none at " + request.keyPath +
                                        ": use that node's key file, or forget it on the host first"};
  }
  if (!answer.keyHex) return answer.outcome;
  std::string why;
  if (request.upgrade && request.key) {
    if (!replaceKeyFile(request.keyPath, *answer.keyHex, &why)) return {Outcome::Kind::failed, prefix + why};
    keepStatics(request.keyPath, statics);
    // The hello itself follows at once, proven with the new key: it tells the host where the
    // node listens.
    Request keyedHello = given;
    keyedHello.upgrade = false;
    keyedHello.key = NetNode::parseKeyHex(*answer.keyHex);
    keyedHello.time.reset();
    keyedHello.nonce.clear();
    keyedHello.challenge.clear();
    return {Outcome::Kind::keyReplaced,
            prefix + "upgraded this node's pairing once: " + request.keyPath +
                " holds a key that never crossed the network (the old one is kept at " + request.keyPath +
                ".old); pairing afresh (--pair-afresh) is advised if its first pairing may have been seen; " +
                announce(keyedHello).line};
  }
  if (PathEntry::exists(request.keyPath)) {
    const auto issued = NetNode::parseKeyHex(*answer.keyHex);
    if (request.key && issued == request.key) return {Outcome::Kind::keyKept, prefix + "kept the key file " + request.keyPath};
    // Only the user's --pair-afresh comes here with a key file in place.
    if (!replaceKeyFile(request.keyPath, *answer.keyHex, &why)) return {Outcome::Kind::failed, prefix + why};
    keepStatics(request.keyPath, statics);
    return {Outcome::Kind::keyReplaced, prefix + "the host paired this node afresh: " + request.keyPath +
                                            " holds the new key, the old one is kept at " + request.keyPath + ".old"};
  }
  if (!writeKeyFile(request.keyPath, *answer.keyHex, &why)) return {Outcome::Kind::failed, prefix + why};
  keepStatics(request.keyPath, statics);
  return answer.outcome;
}

std::string linkPath(const std::string& keyPath) { return keyPath + ".host"; }

std::optional<uint32_t> linkIPv4(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.substr(0, scheme.size()) != scheme) return std::nullopt;
  url.remove_prefix(scheme.size());
  const auto address = UdpAddress::parse(std::string(url.substr(0, url.find_first_of(":/?#"))), 0);
  if (!address) return std::nullopt;
  return address->ipv4;
}

bool saveLink(const std::string& keyPath, const HostLink& link, std::string* error) {
  const std::string path = linkPath(keyPath);
  const std::string temp = path + ".new";
  const std::string text =
      nlohmann::json{{"url", link.url}, {"uid", link.uid}, {"name", link.name}}.dump() + "\n";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot write the host link " + temp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ok = Paths::flushToDisk(fd) && ok;
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    *error = "cannot write the host link " + path;
    return false;
  }
  return true;
}

std::optional<HostLink> parseLink(std::string_view text) {
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto url = field("url"), uid = field("uid"), name = field("name");
  if (!url || !uid || url->rfind("http://", 0) != 0 || uid->empty()) return std::nullopt;
  return HostLink{*url, *uid, name.value_or("")};
}

std::optional<HostLink> loadLink(const std::string& keyPath, std::string* error) {
  const std::string path = linkPath(keyPath);
  if (!PathEntry::exists(path)) return std::nullopt;
  auto text = readOwnerOnlyFile(path, "host link", error);
  if (!text) return std::nullopt;
  auto link = parseLink(*text);
  if (!link) {
    *error = "the host link " + path + " does not hold a link (url, uid)";
    return link;
  }
  // An older version kept the phone remote's token here: the link is written again without it.
  const auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_object() && j.contains("token") && !saveLink(keyPath, *link, error))
    *error = "the host link " + path + " still holds the remote's token: " + *error;
  return link;
}

Answer interpretPlain(int status, const std::string& body, const std::string& prefix, bool keyed);

namespace {

// The host's "message" of an answer as one line for standard error: no control characters, and
// never the key (a message that quotes the issued key is dropped). Empty when there is none.
std::string hostMessage(const nlohmann::json& answer) {
  if (!answer.is_object()) return {};
  std::string message;
  if (auto m = answer.find("message"); m != answer.end() && m->is_string()) message = m->get<std::string>();
  for (char& c : message)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (auto key = answer.find("key_hex"); key != answer.end() && key->is_string() && !key->get<std::string>().empty() &&
                                         message.find(key->get<std::string>()) != std::string::npos)
    message.clear();
  return message;
}

}  // namespace

Answer interpret(int status, const std::string& body, const std::string& prefix, const std::vector<uint8_t>* key,
                 std::string_view nonce) {
  Answer a = interpretPlain(status, body, prefix, key != nullptr);
  if (!key) return a;
  // The host's proof: its tag over this hello's nonce and what the answer says.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return a;
  const auto tag = answer.find("host_tag");
  if (tag == answer.end() || !tag->is_string()) return a;
  NetNode::HelloResult said;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = answer.find(k);
    return it != answer.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  auto flag = [&](const char* k) {
    auto it = answer.find(k);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
  };
  said.ok = flag("ok");
  said.paired = flag("paired");
  said.refusal = text("refusal").value_or("");
  said.challenge = text("hello_challenge");
  said.message = text("message").value_or("");
  if (auto t = answer.find("host_time"); t != answer.end() && t->is_number_integer()) said.hostTime = t->get<int64_t>();
  const std::string expected = NetNode::helloAnswerTag(*key, nonce, said);
  const std::string& got = tag->get_ref<const std::string&>();
  unsigned char diff = got.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < got.size() && i < expected.size(); ++i) diff |= uint8_t(got[i] ^ expected[i]);
  // What the tag covers is what the node acts on: a proven "ok" must also be a 2xx answer.
  a.proven = diff == 0 && said.ok == (status >= 200 && status <= 299);
  if (a.proven) a.hostTime = said.hostTime;
  return a;
}

Answer interpretPlain(int status, const std::string& body, const std::string& prefix, bool keyed) {
  nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
  const std::string message = hostMessage(answer);
  const std::string saying = message.empty() ? "" : ": " + message;
  // Only a 401 is about the token; a 403 is the host refusing this node for the reason it gives.
  std::string about;
  std::optional<std::string> challenge;
  if (answer.is_object()) {
    if (auto r = answer.find("refusal"); r != answer.end() && r->is_string()) about = r->get<std::string>();
    if (auto c = answer.find("hello_challenge"); c != answer.end() && c->is_string() &&
                                                 NetNode::parseKeyHexLoose(c->get<std::string>(), 16))
      challenge = c->get<std::string>();
  }
  if (status == 401) {
    // Only a node that sent the token is told to check it.
    return {{Outcome::Kind::refused, prefix + (keyed ? "refused (HTTP 401)" + saying : "refused (HTTP 401): check the token")},
            {}, false, about};
  }
  if (status == 403) return {{Outcome::Kind::refused, prefix + "refused (HTTP 403)" + saying}, {}, false, about, challenge};
  if (status < 200 || status > 299) {
    return {{Outcome::Kind::failed, prefix + "HTTP " + std::to_string(status) + saying}, {}};
  }
  if (!answer.is_object()) return {{Outcome::Kind::failed, prefix + "the answer is not a JSON object"}, {}};
  auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean() || !ok->get<bool>()) {
    return {{Outcome::Kind::refused, prefix + "refused" + saying}, {}, false, about, challenge};
  }
  const auto pairedMember = answer.find("paired");
  const bool paired = pairedMember != answer.end() && pairedMember->is_boolean() && pairedMember->get<bool>();
  auto key = answer.find("key_hex");
  if (key == answer.end())
    return {{Outcome::Kind::noKey, prefix + (message.empty() ? "accepted" : message)}, {}, paired};
  if (!key->is_string() || !NetNode::parseKeyHex(key->get<std::string>())) {
    return {{Outcome::Kind::failed, prefix + "the issued key is not a key (hex digits)"}, {}};
  }
  return {{Outcome::Kind::keyWritten, prefix + (message.empty() ? "paired" : message)}, key->get<std::string>(), paired};
}

}  // namespace NodeHello
