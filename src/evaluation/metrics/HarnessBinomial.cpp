// Harness: the one-sided binomial table of a listening test.
#include <cmath>

#include "evaluation/metrics/Harness.hpp"

namespace Harness {

namespace {

// count * ln(p), with no trial contributing nothing even when ln(p) is -infinity (p = 0 or 1).
double weightedLog(double count, double logP) { return count == 0 ? 0.0 : logP * count; }

// P(X >= k) for X ~ Binomial(n, p), term by term in log space.
double upperTail(int n, int k, double p) {
  const double logQ = std::log(1 - p), logP = std::log(p);
  double tail = 0;
  for (int i = k; i <= n; ++i) {
    double lnC = 0;
    for (int j = 0; j < i; ++j) lnC += std::log(double(n - j)) - std::log(double(j + 1));
    tail += std::exp(weightedLog(double(n - i), logQ) + (weightedLog(double(i), logP) + lnC));
  }
  return tail;
}

}  // namespace

BinomialTest binomial(int n, double alpha, double pTrue) {
  BinomialTest out;
  out.threshold = n + 1;
  for (int k = n; k >= 0; --k) {
    if (!(alpha >= upperTail(n, k, 0.5))) break;
    out.threshold = k;
  }
  out.power = out.threshold <= n ? upperTail(n, out.threshold, pTrue) : 0.0;
  return out;
}

}  // namespace Harness
