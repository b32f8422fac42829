/*
 * Words a scene snapshot as a summary line, a strip with one symbol per band and a tooltip. The
 * symbols and limits used here are spelled out for the user in kLegend, so both must change
 * together.
 */
#include "uilogic/SceneSenderTexts.hpp"

#include "platform/ReportText.hpp"

namespace SceneSenderTexts {

std::string sceneSummary(const SceneFacts& facts, const std::optional<SceneSnapshot>& snapshot) {
  if (facts.simulated) return "no scene bus on this engine";
  if (!facts.live) return "starts with the array";
  // Checked before the snapshot is read below; the discrete wording appears only while there is
  // none.
  if (!snapshot) {
    return facts.sourceMode.starts_with("discrete") ? "discrete input \u00b7 not analysed" : "no snapshot yet";
  }
  const std::string direction =
      snapshot->thetaBands >= 1
          ? ReportText::format("\u03b8 %+.1f\u00b0 over %d of %d bands", snapshot->thetaMean, snapshot->thetaBands,
                               int(snapshot->theta.size()))
          : std::string("\u03b8 \u2014 (no band with IC > 0.5)");
  return direction + ReportText::format(" \u00b7 IC %.2f", snapshot->icMean);
}

std::string sceneStrip(bool live, const std::optional<SceneSnapshot>& snapshot) {
  if (!live || !snapshot) return {};
  std::string strip;
  // The size of theta sets the strip's length; energy and ic must hold at least as many bands.
  for (std::size_t band = 0; band < snapshot->theta.size(); ++band) {
    const float theta = snapshot->theta[band];
    // Silence is tested first, then coherence, so a direction is drawn only for bands passing
    // both. Exactly −15 gives ‹ and exactly 5 gives the middle dot.
    if (snapshot->energy[band] <= 1e-12f) {
      strip += "_";
    } else if (snapshot->ic[band] <= 0.5f) {
      strip += "~";
    } else if (theta < -15.0f) {
      strip += "\u00ab";
    } else if (theta < -5.0f) {
      strip += "\u2039";
    } else if (theta <= 5.0f) {
      strip += "\u00b7";
    } else if (theta <= 15.0f) {
      strip += "\u203a";
    } else {
      strip += "\u00bb";
    }
  }
  return strip;
}

std::string sceneHelp(const std::optional<SceneSnapshot>& snapshot) {
  if (!snapshot) return std::string(kLegend);
  return "hop " + std::to_string(snapshot->hop) + " \u00b7 " + std::string(kLegend);
}

}  // namespace SceneSenderTexts
