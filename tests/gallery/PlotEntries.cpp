// "ResponseCurve" (a fixture curve, live and not, 60 and 56 points high) and "Sparkline" (the
// sync-trim and ride histories, and the middle line of a single value), each on D.surface as
// their hosts show them.
#include <cmath>

#include "gallery/Gallery.hpp"
#include "ui/kit/ResponseCurveView.hpp"
#include "ui/kit/Sparkline.hpp"

namespace {

// Feeds two plot views with computed values, so their pictures need no store and do not depend on
// earlier entries. The state name chooses both the size and the data: for the curve its ending
// sets the height and its beginning the live flag, for the sparkline it picks a series and the
// range passed with it.
constexpr int kPlotMargin = 8;

ResponseCurveView::Values fixtureResponse(bool live) {
  ResponseCurveView::Values v;
  for (int i = 0; i < 31; ++i) {
    double f = 31.5 * std::pow(2.0, i / 3.0);
    v.freq.push_back(f);
    // A bump of 6 near 90 Hz, a dip of 4 near 3000, a ripple, and 6 less from i = 24 (8064 Hz) on,
    // where the sum is about -6.5.
    double room = 6 * std::exp(-std::pow(std::log(f / 90), 2)) - 4 * std::exp(-std::pow(std::log(f / 3000), 2) * 2) +
                  1.5 * std::sin(i * 1.7) - (f > 8000 ? 6 : 0);
    v.measured.push_back(room);
    // Only the first 26 of the 31 points get a correction; -6.5 gives about 5.2.
    if (i < 26) v.correction.push_back(-0.8 * room);
  }
  v.live = live;
  return v;
}

const GalleryRegistration curve{GalleryEntry{
    "ResponseCurve",
    {"live-60", "idle-60", "live-56", "idle-56"},
    [](const std::string& state) { return QSize(300 + 2 * kPlotMargin, (state.ends_with("60") ? 60 : 56) + 2 * kPlotMargin); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.valueContext();
      auto panel = std::make_unique<Backdrop>(ctx, D::surface, QMargins(kPlotMargin, kPlotMargin, kPlotMargin, kPlotMargin));
      panel->add(new ResponseCurveView(ctx))->setValues(fixtureResponse(state.starts_with("live")));
      return panel;
    },
}};

const GalleryRegistration spark{GalleryEntry{
    "Sparkline",
    {"trim", "ride", "single"},
    [](const std::string& state) { return QSize(110 + 2 * kPlotMargin, (state == "trim" ? 14 : 16) + 2 * kPlotMargin); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.valueContext();
      auto panel = std::make_unique<Backdrop>(ctx, D::surface, QMargins(kPlotMargin, kPlotMargin, kPlotMargin, kPlotMargin));
      auto* view = panel->add(new Sparkline(ctx));
      std::vector<double> values;
      if (state == "trim") {
        // At i = 60 the value is about 13.9, above the range's top of 8; the others stay within 5
        // of zero.
        for (int i = 0; i < 90; ++i) values.push_back(5 * std::sin(i / 9.0) + (i == 60 ? 12 : 0));  // one spike held at the top
        view->setValues(values, -8, 8);
      } else if (state == "ride") {
        // The last 19 values sink by 8 to at most about -11.2, still inside the range.
        for (int i = 0; i < 90; ++i) values.push_back(-3 - 3 * std::sin(i / 14.0) - (i > 70 ? 8 : 0));
        view->setValues(values, -12, 0);
      } else {
        view->setValues({1.0}, -8, 8);
      }
      return panel;
    },
}};

}  // namespace
