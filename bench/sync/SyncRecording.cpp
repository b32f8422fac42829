#include "SyncRecording.hpp"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/dsp/FastConvolve.hpp"
#include "support/Percentile.hpp"

namespace SyncBench {

void sleepUntil(uint64_t hostNs) {
  timespec ts{time_t(hostNs / 1'000'000'000ull), long(hostNs % 1'000'000'000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

Peak bestLag(const std::vector<float>& x, const std::vector<float>& y, double lagFrom) {
  std::vector<float> reversed(x.rbegin(), x.rend());
  const std::vector<float> c = fastConvolve(y, reversed);
  const std::size_t first = x.size() - 1, last = y.size() - 1;  // conv index of lag 0 … reach
  std::size_t k = first;
  for (std::size_t i = first; i <= last; ++i)
    if (c[i] > c[k]) k = i;
  Peak p;
  double delta = 0;
  if (k > first && k < last) {
    const double a = c[k - 1], b = c[k], d = c[k + 1];
    const double den = a - 2 * b + d;
    if (den < 0) delta = 0.5 * (a - d) / den;
  }
  p.lag = lagFrom + double(k - first) + delta;
  double ex = 0, ey = 0;
  for (float v : x) ex += double(v) * v;
  for (std::size_t i = 0; i < x.size(); ++i) ey += double(y[k - first + i]) * y[k - first + i];
  p.score = ex > 0 && ey > 0 ? c[k] / std::sqrt(ex * ey) : 0;
  return p;
}

std::vector<float> channel(const Recorder& r, int ch, std::size_t from, std::size_t count) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = r.sample(from + i, ch);
  return out;
}

std::vector<double> sizesOf(const std::vector<double>& offsets) {
  std::vector<double> sizes;
  for (double o : offsets) sizes.push_back(std::fabs(o));
  return sizes;
}

double quantile(std::vector<double> v, double q) { return test_stats::percentile(std::move(v), q); }

std::optional<double> cpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::strtod(field.c_str(), nullptr);
    if (i == 15) stime = std::strtod(field.c_str(), nullptr);
  }
  return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace SyncBench
