#include "nodeprog/NodeOptions.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/UdpSocket.hpp"

namespace {

bool parseInt(const std::string& s, long long lo, long long hi, long long& out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseDouble(const std::string& s, double lo, double hi, double& out) {
  if (s.empty()) return false;
  std::size_t used = 0;
  double v;
  try {
    v = std::stod(s, &used);
  } catch (...) {
    return false;
  }
  if (used != s.size() || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

}  // namespace

std::optional<NodeOptions> NodeOptions::parse(const std::vector<std::string>& args, std::string* error) {
  NodeOptions o;
  auto fail = [&](const std::string& why) -> std::optional<NodeOptions> {
    if (error) *error = why;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    if (a == "--no-ifs") {
      o.ifsPort.reset();
      continue;
    }
    if (a == "--no-mirror") {
      o.mirrorPort.reset();
      continue;
    }
    if (a.rfind("--", 0) != 0) return fail("unexpected argument \"" + a + "\"");
    if (i + 1 >= args.size()) return fail(a + " needs a value");
    const std::string& v = args[++i];
    long long n = 0;
    double d = 0;
    if (a == "--port") {
      if (!parseInt(v, 0, 65535, n)) return fail("--port takes a port number (0 to 65535), not \"" + v + "\"");
      o.port = uint16_t(n);
    } else if (a == "--ifs-port") {
      if (!parseInt(v, 0, 65535, n)) return fail("--ifs-port takes a port number (0 to 65535), not \"" + v + "\"");
      o.ifsPort = uint16_t(n);
    } else if (a == "--bind") {
      if (!UdpAddress::parse(v, 0)) return fail("--bind takes an IPv4 address, not \"" + v + "\"");
      o.bind = v;
    } else if (a == "--key") {
      o.keyPath = v;
    } else if (a == "--netinfo-key") {
      o.netinfoKeyPath = v;
    } else if (a == "--playout-ms") {
      if (!parseInt(v, 40, kBudgetMs, n)) return fail("--playout-ms takes 40 to 650, not \"" + v + "\"");
      o.playoutMs = int(n);
    } else if (a == "--zone-lag-ms") {
      if (!parseInt(v, 0, 2000, n)) return fail("--zone-lag-ms takes 0 to 2000, not \"" + v + "\"");
      o.zoneLagMs = int(n);
    } else if (a == "--jitter-ms") {
      if (!parseInt(v, 0, 400, n)) return fail("--jitter-ms takes 0 to 400, not \"" + v + "\"");
      o.jitterMs = int(n);
    } else if (a == "--channels") {
      if (!parseInt(v, 1, 6, n)) return fail("--channels takes 1 to 6, not \"" + v + "\"");
      o.channels = int(n);
    } else if (a == "--output") {
      o.output = v;
    } else if (a == "--device") {
      if (v.empty()) return fail("--device needs a device uid");
      o.deviceUID = v;
    } else if (a == "--capture") {
      if (v.empty()) return fail("--capture needs a file path");
      o.capturePath = v;
      o.output = "capture";
    } else if (a == "--mirror-port") {
      if (!parseInt(v, 0, 65535, n)) return fail("--mirror-port takes a port number (0 to 65535), not \"" + v + "\"");
      o.mirrorPort = uint16_t(n);
    } else if (a == "--mirror-out") {
      if (v.empty()) return fail("--mirror-out needs a file path");
      o.mirrorOut = v;
    } else if (a == "--return-to") {
      if (!UdpAddress::parse(v, 0)) return fail("--return-to takes an IPv4 address, not \"" + v + "\"");
      o.returnTo = v;
    } else if (a == "--return-port") {
      if (!parseInt(v, 1, 65535, n)) return fail("--return-port takes a port number (1 to 65535), not \"" + v + "\"");
      o.returnPort = uint16_t(n);
    } else if (a == "--return-input") {
      if (v.empty()) return fail("--return-input needs a device uid");
      o.returnInput = v;
    } else if (a == "--return-tone") {
      if (!parseDouble(v, 1, 20000, d)) return fail("--return-tone takes 1 to 20000 Hz, not \"" + v + "\"");
      o.returnToneHz = d;
    } else if (a == "--hello") {
      if (v.rfind("http://", 0) != 0 || v.size() <= 7)
        return fail("--hello takes the host's web remote as an http:// URL, not \"" + v + "\"");
      o.helloURL = v;
    } else if (a == "--token-file") {
      if (v.empty()) return fail("--token-file needs a file path");
      o.tokenFile = v;
    } else if (a == "--uid") {
      if (v.empty()) return fail("--uid needs a node id");
      o.uid = v;
    } else if (a == "--name") {
      o.name = v;
    } else if (a == "--clock-offset-us") {
      if (!parseDouble(v, -1e12, 1e12, d)) return fail("--clock-offset-us takes a number of µs, not \"" + v + "\"");
      o.clockOffsetUs = d;
    } else if (a == "--clock-ppm") {
      if (!parseDouble(v, -1000, 1000, d)) return fail("--clock-ppm takes -1000 to 1000, not \"" + v + "\"");
      o.clockPpm = d;
    } else if (a == "--device-ppm") {
      if (!parseDouble(v, -1000, 1000, d)) return fail("--device-ppm takes -1000 to 1000, not \"" + v + "\"");
      o.devicePpm = d;
    } else if (a == "--pipeline-ms") {
      if (!parseDouble(v, 0, 500, d)) return fail("--pipeline-ms takes 0 to 500, not \"" + v + "\"");
      o.pipelineMs = d;
    } else if (a == "--drop-every") {
      if (!parseInt(v, 2, 1000000, n)) return fail("--drop-every takes 2 or more, not \"" + v + "\"");
      o.dropEvery = int(n);
    } else {
      return fail("unknown option " + a + " (see --help)");
    }
  }
  if (!o.helloURL.empty()) {
    if (o.uid.empty()) return fail("--hello needs --uid ID");
    if (o.tokenFile.empty()) return fail("--hello needs --token-file PATH (the token never goes on the command line)");
    if (o.keyPath.empty()) return fail("--hello needs --key PATH (where the issued key is kept)");
  }
  if (o.returnTo.empty() && (!o.returnInput.empty() || o.returnToneHz > 0))
    return fail("--return-input and --return-tone need --return-to IPV4");
  if (o.pipelineMs >= o.playoutMs)
    return fail("the playout delay (" + std::to_string(o.playoutMs) + " ms) must exceed the pipeline delay");
  return o;
}

std::string NodeOptions::usage() {
  return "usage: quillary-node [--port N] [--bind ADDRESS] [--ifs-port N | --no-ifs] [--key PATH]\n"
         "                     [--netinfo-key PATH] [--playout-ms N] [--zone-lag-ms N] [--jitter-ms N]\n"
         "                     [--channels N] [--output device|capture|sim] [--device UID]\n"
         "                     [--capture PATH] [--mirror-port N | --no-mirror] [--mirror-out PATH]\n"
         "                     [--return-to IPV4 [--return-port N] [--return-input UID]]\n"
         "                     [--hello URL --uid ID --token-file PATH --key PATH [--name NAME]]\n"
         "       test options: [--clock-offset-us X] [--clock-ppm X] [--pipeline-ms X] [--device-ppm X]\n"
         "                     [--drop-every N] [--return-tone HZ]\n";
}

NodeBudget NodeBudget::cut(int zoneLagMs, int jitterMs, int pipeMs) {
  NodeBudget b;
  if (pipeMs > NodeOptions::kBudgetMs) return b;
  const int room = NodeOptions::kBudgetMs - std::max(pipeMs, 0);
  b.zoneLagMs = std::clamp(zoneLagMs, 0, room);
  b.jitterMs = std::clamp(jitterMs, 0, room - b.zoneLagMs);
  return b;
}
