#pragma once
// Polylines of the small plots, in a view's own points (y grows downwards). A line that meets
// a non-finite point breaks there: the point is skipped and the line starts again after it, so
// a plot is a list of runs.
#include <cmath>
#include <vector>

struct PlotPoint {
  double x = 0, y = 0;
  bool operator==(const PlotPoint&) const = default;
};
using Polyline = std::vector<PlotPoint>;

// Collects points into runs, breaking at non-finite ones; runs of one point are dropped (a
// polyline needs two).
class PlotRuns {
 public:
  void add(double x, double y) {
    if (!std::isfinite(x) || !std::isfinite(y)) {
      close();
      return;
    }
    current_.push_back(PlotPoint{x, y});
  }
  std::vector<Polyline> finish() {
    close();
    return std::move(runs_);
  }

 private:
  void close() {
    if (current_.size() >= 2) runs_.push_back(std::move(current_));
    current_.clear();
  }
  Polyline current_;
  std::vector<Polyline> runs_;
};
