// The face snapshot contract: keys, lossless gate, PCM paths, title law, rounding, age, ledger,
// change key, JSON text and the session id.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "FaceFixtures.hpp"
#include "remote/FaceSnapshot.hpp"

using namespace std::chrono_literals;

namespace {

using namespace FaceFixtures;

// compose() is checked against this as a whole set, so a missing key and an unexpected one both
// fail. The separate size check catches a name typed twice here, which the set would fold into
// one. A new snapshot key needs an entry here and a new count.
const std::set<std::string> kKeys = {"v",     "live",     "playing", "timeline", "shuffle", "repeat", "title",
                                     "artist", "album",   "source",  "format",   "line",    "sync",   "pos",
                                     "dur",   "age",      "speakers", "lyrics",  "sess",    "has_art", "art_v",
                                     "has_cut", "cut_v",  "has_mark", "mark_v",  "lossless"};

}  // namespace

TEST(FaceSnapshot, KeySetLosslessGateAndPcmPaths) {
  const nlohmann::json s1 = FaceSnapshot::compose(inputF(), FaceLedger(), at(1.5));
  std::set<std::string> keys;
  for (const auto& [k, v] : s1.items()) keys.insert(k);
  EXPECT_EQ(keys, kKeys);
  EXPECT_EQ(kKeys.size(), 26u);
  ASSERT_TRUE(s1["lossless"].is_boolean());
  EXPECT_FALSE(s1["lossless"].get<bool>());

  // The claim needs both flags and a list in which each entry is true. The empty list is its own
  // case: a plain all-of test holds for no entries and would claim lossless with nothing to back
  // it.
  const std::vector<bool> claims = {
      FaceInput::losslessClaim(true, true, {true, true}), FaceInput::losslessClaim(false, true, {true}),
      FaceInput::losslessClaim(true, true, {true, false}), FaceInput::losslessClaim(true, true, {}),
      FaceInput::losslessClaim(true, false, {true})};
  EXPECT_EQ(claims, (std::vector<bool>{true, false, false, false, false}));

  // The first four names, the empty one included, are no PCM path by themselves; "AirPlay 2" shows
  // that the rule reaches past the bare name "AirPlay". The last row repeats Bluetooth with the
  // second argument true, and that flag alone turns the answer round.
  const std::vector<bool> pcm = {FaceInput::pcmPath("Bluetooth", false), FaceInput::pcmPath("AirPlay", false),
                                 FaceInput::pcmPath("AirPlay 2", false), FaceInput::pcmPath("", false),
                                 FaceInput::pcmPath("USB", false),       FaceInput::pcmPath("Built-in", false),
                                 FaceInput::pcmPath("Wired", false),     FaceInput::pcmPath("Bluetooth", true)};
  EXPECT_EQ(pcm, (std::vector<bool>{false, false, false, false, true, true, true, true}));

  FaceInput f2 = inputF();
  f2.lossless = true;
  const nlohmann::json s2 = FaceSnapshot::compose(f2, FaceLedger(), at(1.5));
  EXPECT_EQ(s2["lossless"], true);
  // Only the lossless flag differs between the two inputs, so the key has to carry it or this
  // change would pass unnoticed.
  EXPECT_NE(FaceSnapshot::changeKey(s2), FaceSnapshot::changeKey(s1));
}

TEST(FaceSnapshot, PlainFieldsAgePositionAndFreshLedger) {
  const nlohmann::json s1 = FaceSnapshot::compose(inputF(), FaceLedger(), at(1.5));
  ASSERT_TRUE(s1["age"].is_number());
  // Exact comparison of doubles works here because 1.5, 83.25 and 252 have exact binary forms.
  EXPECT_EQ(s1["age"].get<double>(), 1.5);
  EXPECT_EQ(s1["pos"].get<double>(), 83.25);
  ASSERT_TRUE(s1["v"].is_number_integer());
  EXPECT_EQ(s1["v"].get<int>(), 2);
  EXPECT_EQ(s1["title"], "Velorin");
  EXPECT_EQ(s1["lyrics"], "[00:02.00]x");
  EXPECT_EQ(s1["speakers"], nlohmann::json::array({"JBL", "Pi"}));
  EXPECT_EQ(s1["has_art"], false);
  // A ledger that has observed nothing gives version 0, and it must be an integer in the JSON, not
  // 0.0.
  ASSERT_TRUE(s1["art_v"].is_number_integer());
  EXPECT_EQ(s1["art_v"].get<int>(), 0);
  EXPECT_EQ(s1["repeat"], false);
  EXPECT_EQ(s1["timeline"], true);
  EXPECT_EQ(s1["dur"].get<double>(), 252.0);
}

TEST(FaceSnapshot, DefaultInputAndTitleLaw) {
  const nlohmann::json plain = FaceSnapshot::compose(FaceInput(), FaceLedger(), t0);
  EXPECT_EQ(plain["v"], 2);
  EXPECT_EQ(plain["timeline"], true);
  EXPECT_EQ(plain["title"], "Array stopped");
  EXPECT_EQ(plain["lyrics"], "");
  EXPECT_EQ(plain["speakers"], nlohmann::json::array());
  EXPECT_EQ(plain["pos"], 0.0);
  EXPECT_EQ(plain["dur"], 0.0);
  EXPECT_EQ(plain["age"], 0.0);
  for (const char* k : {"has_art", "has_cut", "has_mark"}) EXPECT_EQ(plain[k], false) << k;
  for (const char* k : {"art_v", "cut_v", "mark_v"}) EXPECT_EQ(plain[k], 0) << k;

  FaceInput u;
  // Only an empty title is replaced, and live picks the text: "Array stopped" when false, "System
  // audio" when true. A single space counts as a title and passes through untrimmed.
  u.live = true;
  EXPECT_EQ(FaceSnapshot::compose(u, FaceLedger(), t0)["title"], "System audio");
  u.title = " ";
  EXPECT_EQ(FaceSnapshot::compose(u, FaceLedger(), t0)["title"], " ");
}

TEST(FaceSnapshot, RoundingAndAgeLaw) {
  struct Case {
    double pos;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Values are rounded to thousandths with halves going away from zero: 1.2345 is 1234.5
  // thousandths and becomes 1.235, and its negative becomes -1.235. Infinities and NaN become 0,
  // since JSON has no number for them.
  const Case cases[] = {{83.2504, 83.25}, {1.2345, 1.235}, {-1.2345, -1.235}, {0.0005, 0.001},
                        {-2.5, -2.5},     {inf, 0},        {-inf, 0},         {std::nan(""), 0}};
  for (const Case& c : cases) {
    FaceInput in;
    in.pos = c.pos;
    in.dur = c.pos;
    const nlohmann::json s = FaceSnapshot::compose(in, FaceLedger(), t0);
    EXPECT_EQ(s["pos"].get<double>(), c.expected) << c.pos;
    EXPECT_EQ(s["dur"].get<double>(), c.expected) << c.pos;
  }
  EXPECT_EQ(FaceSnapshot::age(t0, t0 - 3s), 0.0);                      // stamped in the future
  EXPECT_EQ(FaceSnapshot::age(FaceInput::distantPast, t0), 0.0);        // never polled
  EXPECT_EQ(FaceSnapshot::age(t0, at(1.5)), 1.5);
  EXPECT_EQ(FaceSnapshot::age(t0, at(0.0015)), 0.002);                 // halves away from zero
  // NaN is unequal to itself, so this line fails if the far-past stamp yields one. The next line
  // covers a difference that wrapped to a negative: it would be clamped to 0 like a future stamp,
  // and 0 is not greater than 0.
  EXPECT_EQ(FaceSnapshot::age(FaceTime::min() + 1s, t0), FaceSnapshot::age(FaceTime::min() + 1s, t0));
  EXPECT_GT(FaceSnapshot::age(FaceTime::min() + 1s, t0), 0.0);          // far past, no overflow
}

TEST(FaceSnapshot, LedgerBumpsEachKindOnKeyChange) {
  FaceLedger l;
  // The calls rely on running in this order, which a braced list guarantees (left to right). Art
  // goes none, "a", "a", none, "a": three changes, so artV ends at 3, because losing a key counts
  // as a change too. Cut and mark change once, in the third call. observe() returns true when at
  // least one of the three changed.
  const std::vector<bool> bumps = {l.observe("a", std::nullopt, std::nullopt), l.observe("a", std::nullopt, std::nullopt),
                                   l.observe(std::nullopt, "c", "m"), l.observe("a", "c", "m")};
  EXPECT_EQ(bumps, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(l.artV, 3);
  EXPECT_EQ(l.cutV, 1);
  EXPECT_EQ(l.markV, 1);

  // Age is not in the gate; pause is.
  const FaceInput f = inputF();
  FaceInput f3 = f;
  f3.playing = false;
  // The two snapshots differ only in the time they were composed at, so their ages differ while
  // their keys must match.
  EXPECT_EQ(FaceSnapshot::changeKey(FaceSnapshot::compose(f, l, at(1))),
            FaceSnapshot::changeKey(FaceSnapshot::compose(f, l, at(2))));
  EXPECT_NE(FaceSnapshot::changeKey(FaceSnapshot::compose(f3, l, at(2))),
            FaceSnapshot::changeKey(FaceSnapshot::compose(f, l, at(2))));
  FaceInput moved = f;
  moved.pos = 84;
  EXPECT_NE(FaceSnapshot::changeKey(FaceSnapshot::compose(moved, l, at(2))),
            FaceSnapshot::changeKey(FaceSnapshot::compose(f, l, at(2))));
  // The id is the same for every compose() in this process, so another session is imitated by
  // editing the finished JSON.
  nlohmann::json otherSession = FaceSnapshot::compose(f, l, at(2));
  otherSession["sess"] = "00000000";
  EXPECT_NE(FaceSnapshot::changeKey(otherSession), FaceSnapshot::changeKey(FaceSnapshot::compose(f, l, at(2))));
  // The quotes are part of the search, so only the key name itself is looked for, not the letters
  // inside some other word.
  EXPECT_EQ(FaceSnapshot::changeKey(FaceSnapshot::compose(f, l, at(2))).find("\"age\""), std::string::npos);
}

TEST(FaceSnapshot, JsonTextSessionAndBadBytes) {
  const nlohmann::json s = FaceSnapshot::compose(inputF(), FaceLedger(), at(1.5));
  const std::string text = FaceSnapshot::json(s);
  // rfind with position 0 can match only at the start, which makes it a prefix test. "age" comes
  // first because the object keeps its keys sorted, and "age" sorts before "album" and "art_v".
  EXPECT_EQ(text.rfind("{\"age\":1.5,", 0), 0u) << text;
  EXPECT_EQ(text, s.dump());  // compact, keys in byte order
  EXPECT_EQ(nlohmann::json::parse(text), s);

  const std::string& id = FaceSnapshot::session();
  ASSERT_EQ(id.size(), 8u);
  for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
  EXPECT_EQ(s["sess"], id);
  EXPECT_EQ(FaceSnapshot::compose(FaceInput(), FaceLedger(), t0)["sess"], id);

  // One byte that is not UTF-8 in a title shows as U+FFFD; the rest of the snapshot stays.
  FaceInput bad = inputF();
  // The escape ends at the r, which is no hex digit, so the string holds the single byte FF. The
  // library's default dump throws on such a byte, so both json() and changeKey() have to cope with
  // it; a key of "{}" would make all such snapshots look alike.
  bad.title = "Vel\xFFrin";
  const std::string badText = FaceSnapshot::json(FaceSnapshot::compose(bad, FaceLedger(), t0));
  EXPECT_NE(badText.find("Vel\xEF\xBF\xBDrin"), std::string::npos) << badText;
  EXPECT_NE(badText.find("\"artist\":\"Anneke Brosk\""), std::string::npos);
  EXPECT_NE(FaceSnapshot::changeKey(FaceSnapshot::compose(bad, FaceLedger(), t0)), "{}");
}

TEST(FaceSnapshot, InputEqualityIsFieldByField) {
  FaceInput a = inputF(), b = inputF();
  EXPECT_EQ(a, b);
  b.lyrics.reset();
  EXPECT_NE(a, b);
  // Copying a back first leaves one differing field per step, so each inequality can come only
  // from the field changed just before it.
  b = a;
  b.posAt = FaceInput::distantPast;
  EXPECT_NE(a, b);
  b = a;
  b.speakers.push_back("Sub");
  EXPECT_NE(a, b);
}
