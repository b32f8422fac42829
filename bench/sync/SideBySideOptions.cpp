#include "SideBySideOptions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace SyncBench {

namespace {

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

}  // namespace

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--fifo") o.fifo = v;
    else if (k == "--record") o.record = v;
    else if (k == "--ours") {
      const auto s = split(v);
      if (s.size() != 2) return std::nullopt;
      o.oursA = s[0], o.oursB = s[1];
    } else if (k == "--snapclient-pids") {
      for (const auto& p : split(v)) o.snapClients.push_back(pid_t(std::atoi(p.c_str())));
    } else if (k == "--pulse-pid") {
      o.pulseServer = pid_t(std::atoi(v.c_str()));
    } else if (k == "--settle") o.settleS = std::atof(v.c_str());
    else if (k == "--measure") o.measureS = std::atof(v.c_str());
    else if (k == "--log-dir") o.logDir = v;
    else if (k == "--link") {
      const auto names = split(v);
      if (names.empty() || names.size() > 2) return std::nullopt;
      o.link = wifiLinkProfile(names[0]);
      if (!o.link) return std::nullopt;
      if (names.size() == 2) {
        o.link2 = wifiLinkProfile(names[1]);
        if (!o.link2) return std::nullopt;
      }
    } else if (k == "--link-seed") o.linkSeed = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "--relay-cpus") {
      for (std::size_t at = 0; at < v.size();) {
        const std::size_t comma = std::min(v.find(',', at), v.size());
        o.relayCpus.push_back(std::atoi(v.substr(at, comma - at).c_str()));
        at = comma + 1;
      }
    }
    else if (k == "--ppm") {
      o.ppms.clear();
      for (const auto& p : split(v)) {
        char* end = nullptr;
        const double ppm = std::strtod(p.c_str(), &end);
        if (p.empty() || *end != '\0' || !(std::fabs(ppm) <= 1000)) return std::nullopt;
        o.ppms.push_back(ppm);
      }
    } else return std::nullopt;
  }
  if (o.fifo.empty() || o.snapClients.size() != 2 || o.settleS < 1 || o.measureS < 3) return std::nullopt;
  return o;
}

}  // namespace SyncBench
