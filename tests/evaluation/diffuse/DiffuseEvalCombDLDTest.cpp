// The diffuse instrument's comb section (HF coherence of lanes on different devices per pan
// burst) and its DLD / Δkurt_PI section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "evaluation/TextChecks.hpp"
#include "evaluation/diffuse/DiffuseEval.hpp"

namespace {

TEST(DiffuseEval, Comb) {
  const std::vector<std::string> lines = DiffuseEval::comb().lines;
  // Per fixture the pairs of lanes on different devices: R5 10, R4 6, R5c 10, F6 (bar 3 + box 2
  // + phone 2 lanes: 21 pairs less 3 + 1 + 1 within a device) 16, twice.
  struct Block {
    std::string id;
    bool forced;
    size_t pairs;
  };
  const std::vector<Block> blocks = {{"R5", false, 10}, {"R4", false, 6}, {"R5c", false, 10}, {"F6", true, 16},
                                     {"F6", false, 16}};
  ASSERT_EQ(lines.size(), 136u);
  size_t at = 0;
  for (const Block& b : blocks) {
    for (const std::string label : {"pan (dry)", "pan + ambience −10 dB"}) {
      const std::string& header = lines[at];
      EXPECT_TRUE(startsWith(header, "--- " + b.id + (b.forced ? " FORCED" : "") + " · " + label + " (sep 1; engaged "))
          << header;
      if (b.forced) {
        EXPECT_NE(header.find("engaged yes"), std::string::npos);
      }
      for (size_t p = 1; p <= b.pairs; ++p) {
        const std::string& pair = lines[at + p];
        ASSERT_TRUE(startsWith(pair, "  ")) << pair;
        const size_t colon = pair.find(": ");
        const std::string names = pair.substr(2, colon - 2);
        const size_t dash = names.find("–");
        ASSERT_NE(dash, std::string::npos) << pair;
        // Lanes of one device share the uid before the channel's role.
        const std::string a = names.substr(0, dash), c = names.substr(dash + std::string("–").size());
        EXPECT_NE(a.substr(0, a.find('.')), c.substr(0, c.find('.'))) << pair;
        EXPECT_EQ(occurrences(pair, " | "), 1u) << pair;
        const std::string values = pair.substr(colon + 2);
        EXPECT_EQ(occurrences(values, " "), 9u + 2u + 9u) << pair;  // ten values each side
      }
      const std::string& summary = lines[at + b.pairs + 1];
      EXPECT_TRUE(startsWith(summary, "  " + b.id + (b.forced ? " forced" : "") + " · " + label +
                                          " — mean over sounding pairs with/without: "))
          << summary;
      EXPECT_EQ(occurrences(summary, "; "), 9u) << summary;
      at += b.pairs + 2;
    }
  }
  size_t capitals = 0;
  for (const std::string& l : lines) capitals += occurrences(l, " FORCED");
  EXPECT_EQ(capitals, 2u);
}

TEST(DiffuseEval, B2Lines) {
  const std::vector<std::string> lines = DiffuseEval::b2Lines();
  ASSERT_EQ(lines.size(), 7u);
  size_t i = 0;
  for (const char* fixture : {"R5", "R4", "R5c"}) {
    for (const char* prog : {"dlg", "spsc"}) {
      const std::string& line = lines[i++];
      EXPECT_TRUE(startsWith(line, std::string(fixture) + " · " + prog +
                                       " (sep 1) — Δkurt_PI against the lane's input channel, with / without: L "))
          << line;
      const size_t dld = line.find(". DLD against the input pair, with / without: (L, R) ");
      ASSERT_NE(dld, std::string::npos) << line;
      EXPECT_NE(line.find("; (L2, R2) ", dld), std::string::npos) << line;
      EXPECT_NE(line.find("; ear pair (earMix by lane azimuth) ", dld), std::string::npos) << line;
    }
  }
  // R4 has no lane C; R5's centre lane plays the same with and without step 5 (unchanged).
  EXPECT_EQ(lines[2].find("; C "), std::string::npos);
  const size_t c = lines[0].find("; C ");
  ASSERT_NE(c, std::string::npos);
  EXPECT_EQ(lines[0].find("(with − without +0.0000; ", c), lines[0].find("(", c)) << lines[0];
  EXPECT_TRUE(startsWith(lines[6], "counts over the cells above (with against without): DLD rises in ")) << lines[6];
  EXPECT_NE(lines[6].find(" of 18; Δkurt_PI rises on "), std::string::npos) << lines[6];
  // The falls are listed exactly when there is one.
  const bool noFalls = lines[6].find(", falls on 0") != std::string::npos;
  EXPECT_EQ(lines[6].back() == ')', !noFalls) << lines[6];
}

}  // namespace
