// The engine's answer types: error sentences, scene snapshot values.
#include <gtest/gtest.h>

#include "model/EngineError.hpp"
#include "model/SceneSnapshot.hpp"

TEST(EngineError, UserSentences) {
  EXPECT_EQ(EngineError::aggregateFailed("no tap (status -50).").localizedDescription(),
            "Could not build the array device: no tap (status -50).");
  EXPECT_EQ(EngineError::streamFailed("IO proc refused").localizedDescription(),
            "Could not start the audio engine: IO proc refused");
  EXPECT_EQ(EngineError::tapMissing().localizedDescription(),
            "The system-audio tap is not installed. Open Setup to install it (an administrator "
            "types the computer\u2019s password once).");
  // The detail text is the same on both sides, so the kind of error has to take part in the
  // comparison.
  EXPECT_NE(EngineError::aggregateFailed("x"), EngineError::streamFailed("x"));
}

TEST(SceneSnapshot, AllValuesConcatenatesTheFloatListsInOrder) {
  SceneSnapshot s;
  s.hop = 9;
  // The order of these pointers is the order allValues must follow; moving one changes what the
  // test demands.
  SceneSnapshot::Bands* lists[] = {&s.pi,      &s.theta,        &s.ic,       &s.centreShare,
                                   &s.diffuse, &s.diffuseGated, &s.piSpread, &s.energy};
  // Each value tells its list and band: list 2, band 3 holds 2003 and must come out at index 2 *
  // bandCount + 3. A swapped list or band would show.
  for (int l = 0; l < 8; ++l)
    for (std::size_t b = 0; b < SceneSnapshot::bandCount; ++b)
      (*lists[l])[b] = static_cast<float>(l * 1000 + static_cast<int>(b));
  s.centreHz.fill(-1.0f);  // band table, not in the list
  s.thetaMean = 0.25f;
  // The count of bands is set but must not appear: the size allows for two numbers after the
  // lists, thetaMean and icMean.
  s.thetaBands = 7;
  s.icMean = 0.75f;
  auto v = s.allValues();
  ASSERT_EQ(v.size(), 8 * SceneSnapshot::bandCount + 2);
  for (int l = 0; l < 8; ++l)
    for (std::size_t b = 0; b < SceneSnapshot::bandCount; ++b)
      EXPECT_EQ(v[l * SceneSnapshot::bandCount + b], static_cast<float>(l * 1000 + static_cast<int>(b)));
  EXPECT_EQ(v[v.size() - 2], 0.25f);
  EXPECT_EQ(v.back(), 0.75f);
  static_assert(std::is_trivially_copyable_v<SceneSnapshot>);
}
