#include "adversary/World.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/Spawn.hpp"
#include "support/AudioFileWriting.hpp"

namespace adv {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr double kUnitRestartS = 1.0;     // the unit waits 10 s; a second keeps runs short
constexpr double kUserRestartS = 10.0;    // a node the unit left stopped, started again by the user
constexpr uintmax_t kOutputCap = 4u << 20;  // a program's captured output is cut back beyond this
constexpr double kStartPressEveryS = 5.0;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string Entry::text() const {
  return host + ":" + std::to_string(port) + " \"" + name + "\" zone=" + (zone ? "true" : "false") + " lag=" + zoneLag +
         " jitter=" + jitterSet;
}

bool Entry::sameAsked(const Entry& o) const {
  return host == o.host && port == o.port && name == o.name && zone == o.zone && zoneLag == o.zoneLag &&
         jitterSet == o.jitterSet;
}

World::World(Programs programs, fs::path dir, int nodes) : programs_(std::move(programs)), dir_(std::move(dir)) {
  for (int i = 0; i < nodes; ++i) nodes_.push_back(std::make_unique<Node>());
}

World::~World() { stop(); }

NodeRelay& World::relay(int i) { return *nodes_[size_t(i)]->relay; }
pid_t World::nodePid(int i) const { return nodes_[size_t(i)]->proc.pid; }
bool World::nodeDown(int i) const { return nodes_[size_t(i)]->endedForGood; }
double World::nodeStartedS(int i) const { return nodes_[size_t(i)]->proc.startedS; }
double World::lastHeard(int i) const { return nodes_[size_t(i)]->heardS.load(); }

fs::path World::keyPath(int i) const { return dir_ / ("node" + std::to_string(i + 1)) / "node.key"; }

pid_t World::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out) {
  // The variables go through env(1), so the platform's spawn (an empty signal mask, default
  // dispositions) starts every program.
  std::vector<std::string> line = {"env"};
  line.insert(line.end(), env.begin(), env.end());
  line.insert(line.end(), argv.begin(), argv.end());
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const pid_t pid = platform::spawnProcess(line, {fd, fd});
  if (fd >= 0) ::close(fd);
  return pid;
}

void World::writeTone() {
  // One second of a 440 Hz tone at half scale, 48 kHz stereo, looped by the tap.
  const int rate = 48000;
  std::vector<float> tone(static_cast<size_t>(rate));
  for (int f = 0; f < rate; ++f) tone[size_t(f)] = 0.5f * float(std::sin(2 * M_PI * 440.0 * f / rate));
  AudioFileWriting::writeWav16((dir_ / "tone.wav").string(), rate, {tone, tone});
}

bool World::start(std::string* error) {
  fs::create_directories(dir_);
  writeTone();
  for (int n = -1; n < nodes(); ++n) {
    const fs::path file = dir_ / (n < 0 ? "host.clock" : "node" + std::to_string(n + 1) + ".clock");
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 8) != 0) {
      *error = "cannot make " + file.string();
      return false;
    }
    void* m = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (m == MAP_FAILED) {
      *error = "cannot map " + file.string();
      return false;
    }
    clocks_[n] = static_cast<int*>(m);
  }
  for (int i = 0; i < nodes(); ++i) {
    Node& n = *nodes_[size_t(i)];
    n.ip = ipOf(1, 0, i + 1);
    const std::string hostSide = ipOf(2, 0, i + 1), nodeSide = ipOf(3, 0, i + 1);
    n.port = freeUdpPort({n.ip, nodeSide});
    n.httpPort = freeTcpPort(hostSide);
    n.relay = std::make_unique<NodeRelay>(n.ip, hostSide, nodeSide, n.port, n.httpPort);
    n.relay->keyFile = keyPath(i);
    if (!n.relay->start()) {
      *error = "the relay of node " + std::to_string(i + 1) + " cannot bind";
      return false;
    }
    const fs::path folder = dir_ / ("node" + std::to_string(i + 1));
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const fs::path fifo = folder / "sound.fifo";
    ::mkfifo(fifo.c_str(), 0600);
    // Read and written by this process too, so it never reads an end of file between two runs
    // of the node.
    n.fifo = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    n.tokenFile = folder / "token";
    std::ofstream(n.tokenFile, std::ios::trunc) << "\n";
    ::chmod(n.tokenFile.c_str(), 0600);
  }
  // The host's port is picked once the relays hold theirs: the host listens on every address, so
  // its port must be free on all of them.
  remotePort_ = freeTcpPort("0.0.0.0");
  for (auto& n : nodes_) n->relay->hostRemotePort = remotePort_;
  if (!startHost(error)) return false;
  for (auto& n : nodes_) std::ofstream(n->tokenFile, std::ios::trunc) << token_ << "\n";
  ears_ = std::thread([this] { listen(); });
  for (int i = 0; i < nodes(); ++i) startNode(i);
  // Paired: each key file written, the array live, every node heard.
  const double deadline = nowS() + 180;
  for (;;) {
    tick();
    bool ready = true;
    for (int i = 0; i < nodes(); ++i)
      if (!fs::exists(keyPath(i)) || nowS() - lastHeard(i) > 1.0) ready = false;
    if (ready) return true;
    if (nowS() > deadline) {
      *error = "the world did not come up in 180 s (keys written and every node heard); see " + dir_.string();
      return false;
    }
    ::usleep(100'000);
  }
}

namespace {

std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < in.size() ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? abc[v & 63] : '=';
  }
  return out;
}

// A device as the user set it up: its two channels carry front left and right.
json routedDevice() {
  return {{"$data", base64(R"({"rolesV2":{"1":["L"],"2":["R"]},"trims":{"1":0,"2":0},"preset":"Movie","loud":1,"bass":0.7,)"
                           R"("exciter":0.5,"bleed":0,"xover":120,"delay":8})")}};
}

}  // namespace

bool World::startHost(std::string* error) {
  // What went to the nodes so far belongs to the host's previous run (the oldrun move's).
  for (auto& n : nodes_)
    if (n->relay) n->relay->markHostRun();
  const fs::path h = dir_ / "host";
  for (const char* sub : {"config", "data", "home", "runtime"}) fs::create_directories(h / sub);
  const fs::path settings = h / "config/quillary/defaults.json";
  if (!fs::exists(settings)) {
    // The user's setup, made beforehand: each node's two channels carry front left and right, so
    // the array starts with the nodes in it once they are paired.
    // A node on loopback rides the render clock of a local speaker: the simulated built-in
    // speakers play too.
    json doc = {{"setupDone", true}};
    std::vector<std::string> ids = {"BuiltInSpeakerDevice"};
    for (int i = 0; i < nodes(); ++i) ids.push_back(uid(i));
    for (const auto& id : ids) doc["dev:" + id] = routedDevice();
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << doc.dump(1) << "\n";
  }
  ::chmod((h / "runtime").c_str(), 0700);
  host_.out = dir_ / "host.out";
  const std::string before = readText(host_.out);
  host_.pid = spawn({programs_.host},
                    {"XDG_CONFIG_HOME=" + (h / "config").string(), "XDG_DATA_HOME=" + (h / "data").string(),
                     "HOME=" + (h / "home").string(), "XDG_RUNTIME_DIR=" + (h / "runtime").string(),
                     "QT_QPA_PLATFORM=offscreen", "QUILLARY_AUDIO=sim",
                     "QUILLARY_REMOTE_PORT=" + std::to_string(remotePort_), "QUILLARY_RETURN_PORT=0",
                     "QUILLARY_SIM_TAP_WAV=" + (dir_ / "tone.wav").string(),
                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent",
                     "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "LD_PRELOAD=" + programs_.shim,
                     "QUILLARY_ADV_CLOCK_FILE=" + (dir_ / "host.clock").string()},
                    host_.out);
  host_.startedS = nowS();
  host_.stopping = false;
  if (host_.pid < 0) {
    *error = "cannot start " + programs_.host;
    return false;
  }
  if (!token_.empty()) return true;
  // Generous: a loaded machine starts a Qt program slowly.
  const double deadline = nowS() + 120;
  while (nowS() < deadline) {
    const std::string text = readText(host_.out).substr(before.size());
    const auto at = text.find("/#t=");
    if (at != std::string::npos) {
      size_t end = at + 4;
      while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
      token_ = text.substr(at + 4, end - at - 4);
      return true;
    }
    ::usleep(100'000);
  }
  *error = "the host printed no phone remote link in 120 s; see " + host_.out.string();
  return false;
}

void World::startNode(int i) {
  Node& n = *nodes_[size_t(i)];
  const fs::path folder = dir_ / ("node" + std::to_string(i + 1));
  n.proc.out = dir_ / ("node" + std::to_string(i + 1) + ".out");
  std::vector<std::string> argv = {programs_.node, "--port", std::to_string(n.port), "--bind", n.ip, "--no-ifs",
                                   "--no-mirror", "--output", "capture", "--capture", (folder / "sound.fifo").string(),
                                   "--playout-ms", "150", "--key", keyPath(i).string(), "--hello",
                                   "http://" + n.relay->hostSide + ":" + std::to_string(n.httpPort), "--uid", uid(i),
                                   "--name", "Node " + std::to_string(i + 1), "--token-file",
                                   (folder / "token").string()};
  if (n.pairAfresh) argv.push_back("--pair-afresh");
  n.proc.pid = spawn(argv,
                     {"LD_PRELOAD=" + programs_.shim,
                      "QUILLARY_ADV_CLOCK_FILE=" + (dir_ / ("node" + std::to_string(i + 1) + ".clock")).string()},
                     n.proc.out);
  n.proc.startedS = nowS();
  n.proc.stopping = false;
  n.proc.restartAtS = 0;
  n.relay->nodeStartedS = n.proc.startedS;
}

void World::stopProc(Proc& p, int sig) {
  if (p.pid <= 0) return;
  p.stopping = true;
  ::kill(p.pid, sig);
  for (int k = 0; k < 100; ++k) {
    int status = 0;
    if (::waitpid(p.pid, &status, WNOHANG) == p.pid) {
      p.pid = -1;
      return;
    }
    ::usleep(50'000);
  }
  ::kill(p.pid, SIGKILL);
  ::waitpid(p.pid, nullptr, 0);
  p.pid = -1;
}

void World::restartHost(int sig) {
  stopProc(host_, sig);
  std::string error;
  startHost(&error);
}

void World::restartNode(int i, int sig) {
  Node& n = *nodes_[size_t(i)];
  if (n.endedForGood) return;
  stopProc(n.proc, sig);
  startNode(i);
}

bool World::pairAfresh(int i) {
  Node& n = *nodes_[size_t(i)];
  if (n.endedForGood || n.pairAfresh) return false;
  const json body = {{"op", "nodeforget"}, {"id", uid(i)}};
  const HttpAnswer a = httpExchange("", "127.0.0.1", remotePort_, signedRequest("POST", "/cmd", body.dump()), 5);
  if (a.status / 100 != 2) return false;
  n.keyBefore = readText(keyPath(i));
  n.pairAfresh = true;
  stopProc(n.proc, SIGTERM);
  startNode(i);
  return true;
}

void World::routeAgain() {
  // The user quits the host (it saves what it holds), gives the nodes back their roles in its
  // settings as Tune saves them, and starts it again.
  stopProc(host_, SIGTERM);
  const fs::path settings = hostConfig() / "quillary/defaults.json";
  json doc = json::parse(readText(settings), nullptr, false);
  std::vector<Node*> routed;
  for (int i = 0; i < nodes(); ++i) {
    Node& n = *nodes_[size_t(i)];
    if (!n.routeDue) continue;
    n.routeDue = false;
    routed.push_back(&n);
    if (doc.is_object()) doc["dev:" + uid(i)] = routedDevice();
  }
  if (doc.is_object()) {
    const fs::path part = settings.string() + ".adv";
    std::ofstream(part, std::ios::trunc) << doc.dump(1) << "\n";
    fs::rename(part, settings);
  } else {
    std::fprintf(stderr, "adversary: the host's settings %s do not parse; no node routed again\n", settings.c_str());
  }
  std::string error;
  startHost(&error);
  for (Node* n : routed) n->routedAgainS = host_.startedS;
}

void World::setClockOffset(int node, double offsetS) {
  auto it = clocks_.find(node);
  if (it == clocks_.end()) return;
  reinterpret_cast<std::atomic<int64_t>*>(it->second)->store(int64_t(offsetS * 1e9));
}

void World::stop() {
  stopEars_ = true;
  if (ears_.joinable()) ears_.join();
  for (auto& n : nodes_) stopProc(n->proc, SIGTERM);
  stopProc(host_, SIGTERM);
  for (auto& n : nodes_) {
    if (n->relay) n->relay->stop();
    if (n->fifo >= 0) ::close(n->fifo);
    n->fifo = -1;
  }
  for (auto& [_, cell] : clocks_) ::munmap(cell, 8);
  clocks_.clear();
}

void World::listen() {
  // The capture records are mostly 32-bit floats: a block of a playing node is mostly nonzero
  // bytes, one of silence mostly zero. Counting bytes needs no alignment with the records, so a
  // node killed mid-record changes nothing.
  std::vector<uint8_t> buf(1 << 16);
  while (!stopEars_.load()) {
    std::vector<pollfd> fds;
    for (auto& n : nodes_) fds.push_back({n->fifo, POLLIN, 0});
    ::poll(fds.data(), fds.size(), 100);
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 2048) continue;
      size_t nonzero = 0;
      for (ssize_t k = 0; k < got; ++k) nonzero += buf[size_t(k)] != 0;
      if (nonzero * 2 > size_t(got)) nodes_[i]->heardS = nowS();
    }
  }
}

std::vector<Ending> World::tick() {
  std::vector<Ending> ended;
  const double now = nowS();
  auto reap = [&](Proc& p, int node) {
    if (p.pid <= 0) return;
    int status = 0;
    if (::waitpid(p.pid, &status, WNOHANG) != p.pid) return;
    p.pid = -1;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    ended.push_back({node, code, now});
    if (node < 0) {
      std::string error;
      startHost(&error);
      return;
    }
    bool forGood = false;
    for (int s : kNoRestart) forGood |= code == s;
    nodes_[size_t(node)]->endedForGood = forGood;
    // A node ended for good is told once ("ends"); then the user starts it again, so the rest of
    // the run goes on searching with every node.
    p.restartAtS = now + (forGood ? kUserRestartS : kUnitRestartS);
  };
  reap(host_, -1);
  for (int i = 0; i < nodes(); ++i) {
    Node& n = *nodes_[size_t(i)];
    reap(n.proc, i);
    if (n.pairAfresh) {
      // The pairing afresh is done once the key file holds another key (the node keeps the old
      // one beside it).
      const std::string key = readText(keyPath(i));
      if (!key.empty() && key != n.keyBefore) {
        n.pairAfresh = false;
        n.pairedAfreshS = now;
        n.routeDue = true;
      }
    }
    if (n.proc.pid < 0 && n.proc.restartAtS > 0 && now >= n.proc.restartAtS) {
      n.endedForGood = false;
      startNode(i);
    }
  }
  // The programs' own output: cut back whole when it passes the cap (they write it appending).
  std::vector<fs::path> outs = {host_.out};
  for (auto& n : nodes_) outs.push_back(n->proc.out);
  for (const auto& p : outs) {
    std::error_code ec;
    if (!p.empty() && fs::file_size(p, ec) > kOutputCap) fs::resize_file(p, 0, ec);
  }
  // A node back unrouted after its pairing afresh gets its roles once the phone lists it again.
  bool routeDue = false;
  for (auto& n : nodes_) routeDue |= n->routeDue;
  if (routeDue && host_.pid > 0) {
    const HostView v = view();
    bool listed = v.ok;
    for (int i = 0; i < nodes(); ++i) listed &= !nodes_[size_t(i)]->routeDue || v.nodes.count(uid(i)) > 0;
    if (listed) routeAgain();
  }
  // The user presses Start when the array is not playing.
  if (now - lastStartPressS_ > kStartPressEveryS && host_.pid > 0) {
    HostView v = view();
    if (v.ok && !v.live && !v.starting && v.canStart) {
      lastStartPressS_ = now;
      httpExchange("", "127.0.0.1", remotePort_,
                   signedRequest("POST", "/cmd", R"({"op":"startstop"})"), 5);
    }
  }
  return ended;
}

std::string World::signedRequest(const std::string& method, const std::string& path, const std::string& body) {
  // Signed by the host's own clock, which the adversary's clock steps move.
  HttpAnswer clock = httpExchange("", "127.0.0.1", remotePort_, httpRequest("GET", "/time", ""), 3);
  json t = json::parse(clock.body(), nullptr, false);
  const int64_t now = t.is_object() && t.contains("now") && t["now"].is_number_integer() ? t["now"].get<int64_t>() : 0;
  return signedHttpRequest(token_, now, method, path, body);
}

HostView World::view() {
  HostView v;
  const double asked = nowS();
  HttpAnswer a = httpExchange("", "127.0.0.1", remotePort_, signedRequest("GET", "/state", ""), 3);
  if (a.status != 200) return v;
  if (hostReadyS_ < host_.startedS) hostReadyS_ = asked;
  json doc = json::parse(a.body(), nullptr, false);
  if (!doc.is_object()) return v;
  v.ok = true;
  v.live = doc.value("live", false);
  v.canStart = doc.value("canStart", false);
  v.starting = doc.value("starting", false);
  if (doc.contains("nodes") && doc["nodes"].is_array()) {
    for (const auto& n : doc["nodes"]) {
      if (!n.is_object() || !n.contains("id")) continue;
      Entry e;
      e.host = n.value("host", std::string());
      e.port = n.value("port", 0);
      e.name = n.value("name", std::string());
      e.zone = n.value("zone", false);
      e.playing = n.value("playing", false);
      e.zoneLag = n.contains("zone_lag_set_ms") ? n["zone_lag_set_ms"].dump() : "null";
      // A node that asks no margin of its own is on the automatic one, which the host moves by
      // itself (the link, a busy host, learned stalls): what the node asked is "auto".
      e.jitterSet = n.value("jitter_auto", false) ? std::string("auto")
                    : n.contains("jitter_set_ms") ? n["jitter_set_ms"].dump()
                                                  : "null";
      v.nodes[n["id"].get<std::string>()] = e;
    }
  }
  return v;
}

long World::rssKiB(pid_t pid) {
  if (pid <= 0) return 0;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace adv
