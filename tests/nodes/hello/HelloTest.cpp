// Node hello and pairing: the answer, the list edit, the key issued once, and forget.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "nodes/NodeListFixture.hpp"
#include "nodes/hello/Hello.hpp"
#include "nodes/hello/HelloClaim.hpp"
#include "nodes/trust/Keys.hpp"
#include "nodes/list/Pi.hpp"

using NetNode::Entry;
using NetNode::HelloResult;

namespace {

class node_hello : public NodeListFixture {
 protected:
  HelloResult helloKitchen(const std::string& uid = "net:kitchen") {
    return NetNode::hello(uid, " Kitchen ", "10.0.0.7", 41100, std::nullopt, std::nullopt, std::nullopt);
  }
};

}  // namespace

TEST_F(node_hello, FirstHelloPairsAndReturnsTheKeyOnce) {
  ::testing::internal::CaptureStderr();
  auto r = helloKitchen();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.paired);
  EXPECT_FALSE(r.reannounced);
  EXPECT_EQ(r.uid, "net:kitchen");
  EXPECT_EQ(r.message, "Kitchen joined the node list (paired)");
  ASSERT_TRUE(r.keyHex);
  EXPECT_EQ(r.keyHex->size(), 64u);
  EXPECT_EQ(r.keyHex->find_first_not_of("0123456789abcdef"), std::string::npos);
  // The key is in the key file and nowhere in the log.
  auto k = NetNode::key("net:kitchen");
  ASSERT_EQ(k.kind, NetNode::KeyState::Kind::present);
  EXPECT_EQ(NetNode::hexLower(k.key), *r.keyHex);
  EXPECT_EQ(logged.find(*r.keyHex), std::string::npos);

  auto j = r.json();
  // The answer says a key was issued, and never holds it.
  EXPECT_EQ(j["key_issued"], true);
  EXPECT_EQ(j.dump().find(*r.keyHex), std::string::npos);
  EXPECT_EQ(j["primary"], false);
  EXPECT_EQ(j["port"], 41100);
  EXPECT_EQ(j["host"], "10.0.0.7");
  EXPECT_FALSE(j.contains("reannounced"));
  EXPECT_EQ(*NetNode::entry("net:kitchen"), Entry("net:kitchen", "10.0.0.7", "Kitchen"));

  // A second hello keeps the key and never sends it again.
  auto again = NetNode::hello("net:kitchen", "Kitchen", "10.0.0.8", 41100, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(again.ok);
  EXPECT_TRUE(again.paired);
  EXPECT_TRUE(again.reannounced);
  EXPECT_FALSE(again.keyHex);
  EXPECT_FALSE(again.json().contains("key_issued"));
  EXPECT_EQ(again.message, "Kitchen moved from 10.0.0.7:41100 to 10.0.0.8:41100 (paired earlier \u2014 it keeps its key)");
  EXPECT_EQ(again.json()["moved_from"], "10.0.0.7:41100");
  EXPECT_EQ(NetNode::entry("net:kitchen")->hostOrIP, "10.0.0.8");
  // From the same place it is a re-announce.
  EXPECT_EQ(NetNode::hello("net:kitchen", "Kitchen", "10.0.0.8", 41100, std::nullopt, std::nullopt, std::nullopt).message,
            "Kitchen re-announced itself (paired earlier \u2014 it keeps its key)");
  EXPECT_EQ(NetNode::key("net:kitchen"), k);
}

TEST_F(node_hello, ListedByHandOrKeyDeletedGetsANewKey) {
  NetNode::upsert(Entry("net:Den", "10.0.0.9", "Den"), false, false);
  auto r = NetNode::hello("net:DEN", "", "10.0.0.9", 41100, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.uid, "net:Den");  // the listed spelling
  EXPECT_TRUE(r.keyHex);
  EXPECT_TRUE(r.reannounced);
  EXPECT_EQ(r.message, "Den joined the node list (paired)");  // no name: the stored id without its prefix
  EXPECT_EQ(NetNode::configuredNodes().size(), 1u);

  ASSERT_TRUE(NetNode::deleteKey("net:Den"));
  auto again = NetNode::hello("net:Den", "Den", "10.0.0.9", 41100, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(again.keyHex);
  EXPECT_NE(*again.keyHex, *r.keyHex);
  EXPECT_EQ(again.message, "Den joined the node list (paired)");
}

TEST_F(node_hello, AlreadyKeyedButNotListed) {
  ASSERT_EQ(NetNode::mintKey("net:attic").kind, NetNode::KeyIssue::Kind::minted);
  auto r = NetNode::hello("attic", "Attic", "10.0.0.3", 41100, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_TRUE(r.ok && r.paired && !r.reannounced && !r.keyHex);
  EXPECT_EQ(r.message, "Attic joined the node list (paired earlier \u2014 it keeps its key)");
}

TEST_F(node_hello, Refusals) {
  struct Case { std::string uid, host; uint16_t port; std::string message; };
  const std::vector<Case> cases{
      {"", "10.0.0.7", 41100, "a node needs an id"},
      {"net:a/b", "10.0.0.7", 41100, "a node id may not contain \"/\""},
      {"net:" + std::string(125, 'x'), "10.0.0.7", 41100, "a node id may be at most 128 bytes"},
      {"net:a\nb", "10.0.0.7", 41100, "a node id may not contain control characters"},
      {"kitchen", "kitchen-pi.local", 41100, "the node's address must be an IPv4 literal"},
      {"kitchen", "10.0.0", 41100, "the node's address must be an IPv4 literal"},
      {"kitchen", "10.0.0.7", 0, "bad port"},
      {" TWK-Node", "10.0.0.7", 41100,
       "net:TWK-Node is the opt-in Pi node (the primary, the array's anchor, when it is listed) \u2014 \"Look for a "
       "Pi node\" in Engineer's Setup extras, or a hand-set list adds it, never a hello"},
  };
  for (const auto& c : cases) {
    auto r = NetNode::hello(c.uid, "X", c.host, c.port, true, 500, 20);
    EXPECT_FALSE(r.ok) << c.uid;
    EXPECT_FALSE(r.paired);
    EXPECT_FALSE(r.keyHex);
    EXPECT_FALSE(r.reannounced);
    EXPECT_EQ(r.message, c.message);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.json()["ok"], false);
    EXPECT_EQ(r.json()["primary"], false);
  }
  EXPECT_FALSE(stored());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nodes"));
}

TEST_F(node_hello, MalformedKeyFileRefusesWithoutTouchingTheList) {
  std::filesystem::create_directories(dir.path() / "nodes");
  std::ofstream(keyPath("net:kitchen")) << "garbage";
  auto r = helloKitchen();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Kitchen: its key file exists but does not parse \u2014 fix or remove " +
                           keyPath("net:kitchen") + ", then hello again");
  EXPECT_FALSE(stored());
  std::string text;
  std::ifstream(keyPath("net:kitchen")) >> text;
  EXPECT_EQ(text, "garbage");
}

TEST_F(node_hello, ZoneSettingsOnlyWhenGiven) {
  auto r = NetNode::hello("net:z", "Z", "10.0.0.4", 41100, true, 90, std::nullopt);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(*NetNode::entry("net:z"), Entry("net:z", "10.0.0.4", "Z", 41100, true, 150, false));
  NetNode::setZone("net:z", true, 700, true);
  NetNode::setJitter("net:z", 25);
  // Without zone: zone, lag and zone-full stay; without a margin the margin stays. A lag given
  // without zone is ignored.
  NetNode::hello("net:z", "Z", "10.0.0.4", 41100, std::nullopt, 300, std::nullopt);
  EXPECT_EQ(*NetNode::entry("net:z"), Entry("net:z", "10.0.0.4", "Z", 41100, true, 700, true, 25));
  // With zone: all three are set (zone-full false, the lag given or 400).
  NetNode::hello("net:z", "Z", "10.0.0.4", 41100, false, std::nullopt, 999);
  EXPECT_EQ(*NetNode::entry("net:z"), Entry("net:z", "10.0.0.4", "Z", 41100, false, 400, false, 400));
}

TEST_F(node_hello, NoKeyCouldBeMadeStreamsUnsigned) {
  std::ofstream((dir.path() / "blocker").string()) << "x";
  NetNode::setKeysDirOverride((dir.path() / "blocker" / "nodes").string());
  auto r = helloKitchen();
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.paired);
  EXPECT_FALSE(r.keyHex);
  const std::string prefix = "Kitchen joined the node list but no key could be issued (cannot create " +
                             (dir.path() / "blocker" / "nodes").string() + ": ";
  EXPECT_EQ(r.message.rfind(prefix, 0), 0u) << r.message;
  EXPECT_NE(r.message.find(") \u2014 it streams unsigned"), std::string::npos);
  EXPECT_TRUE(NetNode::entry("net:kitchen"));
}

TEST_F(node_hello, Forget) {
  helloKitchen();
  auto f = NetNode::forget("KITCHEN");
  EXPECT_TRUE(f.ok);
  EXPECT_EQ(f.message, "Kitchen forgotten \u2014 its key is gone; a fresh hello pairs it again");
  EXPECT_FALSE(NetNode::entry("net:kitchen"));
  EXPECT_EQ(NetNode::key("net:kitchen"), NetNode::KeyState::absent());
  // A fresh hello pairs it again.
  EXPECT_TRUE(helloKitchen().keyHex);

  // Listed without a key.
  NetNode::upsert(Entry("net:den", "10.0.0.9", "Den"), false, false);
  EXPECT_EQ(NetNode::forget("net:den"), (NetNode::ForgetResult{true, "Den forgotten"}));
  // A key without an entry.
  ASSERT_EQ(NetNode::mintKey("net:attic").kind, NetNode::KeyIssue::Kind::minted);
  EXPECT_EQ(NetNode::forget("attic"),
            (NetNode::ForgetResult{true, "attic: key forgotten; net:attic is not in the node list"}));
  // Neither.
  EXPECT_EQ(NetNode::forget("cellar"), (NetNode::ForgetResult{false, "net:cellar is not in the node list"}));
}

namespace {

constexpr int64_t kNow = 1'800'000'000;
// The computer's address and port the node reached.
constexpr const char* kHere = "10.0.0.1:41110";

// The claim check on an injected clock, with the version-2 proof of Kitchen's hellos.
class node_hello_claim : public node_hello {
 protected:
  void SetUp() override {
    node_hello::SetUp();
    NetNode::setHelloClock([this] { return clock; });
  }
  void TearDown() override {
    NetNode::setHelloClock({});
    node_hello::TearDown();
  }
  static NetNode::HelloFields kitchen(uint16_t port, std::string name = "") {
    return {"net:kitchen", std::move(name), port, 0, "", true, 900, 80};
  }
  // A proof made under key for fields, sent from host to `to`.
  static NetNode::HelloProof proof(const NetNode::KeyBytes& key, const NetNode::HelloFields& f, const std::string& host,
                                   int64_t time, std::string nonce = "", std::string challenge = "",
                                   std::string to = kHere) {
    if (nonce.empty()) nonce = "00112233445566778899aabbccddeeff" + std::to_string(f.port) + std::to_string(time);
    NetNode::HelloProof p{NetNode::kHelloVersion, "", time, std::move(nonce), std::move(challenge), std::move(to), host};
    p.tag = NetNode::helloKeyTag(key, f, p);
    return p;
  }
  static HelloResult claim(const NetNode::HelloFields& f, const std::string& host,
                           const std::optional<NetNode::HelloProof>& p, bool token = false,
                           const std::string& reachedAt = kHere) {
    return NetNode::helloClaimed(f, host, p, token, reachedAt);
  }
  // Whether r carries the computer's proof over nonce.
  static bool proven(const HelloResult& r, const NetNode::KeyBytes& key, const std::string& nonce) {
    if (!r.hostTag) return false;
    HelloResult said = r;
    said.hostTag.reset();
    return *r.hostTag == NetNode::helloAnswerTag(key, nonce, said);
  }
  std::filesystem::path recordFile() const {
    return std::filesystem::path(*NetNode::keyFilePath("net:kitchen")).replace_extension(".hello");
  }
  int64_t clock = kNow;
};

}  // namespace

// A hello for a paired uid must prove afresh that it holds the key (a version-2 tag over every
// field the computer applies, the address it came from and the computer's address it was meant
// for, within the window of the computer's clock and newer than the newest taken from it, or
// over a challenge the computer gave it) or come with the token from exactly the listed address
// and port, where it changes nothing; otherwise it is refused, and entry, name and key stay as
// they were. Only an answer to the node's own hello, straight from it, carries the computer's
// proof (and a challenge).
TEST_F(node_hello_claim, APairedUidIsTakenOnlyWithAFreshProofOfItsKey) {
  ASSERT_TRUE(helloKitchen().ok);  // Kitchen at 10.0.0.7:41100, paired
  const auto listed = NetNode::entry("net:kitchen");
  const auto held = NetNode::key("net:kitchen");
  ASSERT_EQ(held.kind, NetNode::KeyState::Kind::present);
  const std::string refusal = "net:kitchen is already paired; use that node's key file, or forget it on the host first";
  const NetNode::KeyBytes other(32, 0x11);
  const auto at8 = kitchen(41101);
  auto edited = [&](auto edit) {
    auto f = at8;
    edit(f);
    return f;
  };
  auto v1 = proof(held.key, at8, "10.0.0.8", kNow);
  v1.version = 1;

  struct Case {
    const char* what;
    NetNode::HelloFields fields;
    std::string host;
    std::optional<NetNode::HelloProof> proof;
    std::string message;  // empty: the shared refusal
    std::string about = "key";
    bool token = true;
    std::string reachedAt = kHere;
  };
  const std::string stale = "net:kitchen: its hello is stamped -121 s from this computer's clock (a replay, or the "
                            "node's clock is off); nothing moved";
  const std::string ahead = "net:kitchen: its hello is stamped 121 s from this computer's clock (a replay, or the "
                            "node's clock is off); nothing moved";
  const std::string relay = "net:kitchen: this hello was meant for 10.0.0.1:41110 from 10.0.0.8, not ";
  const Case cases[] = {
      {"no proof, another port", kitchen(41101), "10.0.0.7", std::nullopt, ""},
      {"no proof, another address", kitchen(41100), "10.0.0.8", std::nullopt, ""},
      {"no proof and no token, the listed place", kitchen(41100), "10.0.0.7", std::nullopt, "", "key", false},
      {"another key's proof", at8, "10.0.0.8", proof(other, at8, "10.0.0.8", kNow), ""},
      {"the proof of another port", at8, "10.0.0.8", proof(held.key, kitchen(41100), "10.0.0.8", kNow), ""},
      {"an edited name", edited([](auto& f) { f.name = "Evil"; }), "10.0.0.8", proof(held.key, at8, "10.0.0.8", kNow), ""},
      {"an edited zone", edited([](auto& f) { f.zone = false; }), "10.0.0.8", proof(held.key, at8, "10.0.0.8", kNow), ""},
      {"an edited margin", edited([](auto& f) { f.jitterMs = 400; }), "10.0.0.8", proof(held.key, at8, "10.0.0.8", kNow), ""},
      {"a margin added", edited([](auto& f) { f.jitterMs.reset(); }), "10.0.0.8", proof(held.key, at8, "10.0.0.8", kNow), ""},
      {"an older version's proof", at8, "10.0.0.8", v1, ""},
      {"a nonce too short to count", at8, "10.0.0.8", proof(held.key, at8, "10.0.0.8", kNow, "abc"), ""},
      {"relayed from another address", at8, "10.0.0.66", proof(held.key, at8, "10.0.0.8", kNow),
       relay + "10.0.0.1:41110 from 10.0.0.66 (a relay); nothing moved", "relay"},
      {"relayed to another host", at8, "10.0.0.8", proof(held.key, at8, "10.0.0.8", kNow),
       relay + "10.0.0.2:41110 from 10.0.0.8 (a relay); nothing moved", "relay", false, "10.0.0.2:41110"},
      {"a challenge it was never given", at8, "10.0.0.8",
       proof(held.key, at8, "10.0.0.8", kNow, "", "0123456789abcdef0123456789abcdef"),
       "net:kitchen: its hello signs a challenge that is used or too old (a replay); nothing moved", "fresh"},
      {"stamped before the window", at8, "10.0.0.8", proof(held.key, at8, "10.0.0.8", kNow - 121), stale, "fresh"},
      {"stamped after the window", at8, "10.0.0.8", proof(held.key, at8, "10.0.0.8", kNow + 121), ahead, "fresh"},
  };
  for (const auto& c : cases) {
    const auto r = claim(c.fields, c.host, c.proof, c.token, c.reachedAt);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.message, c.message.empty() ? refusal : c.message) << c.what;
    EXPECT_EQ(r.refusal, c.about) << c.what;
    // Only the node's own hello straight from it is given a challenge, under the computer's proof.
    const bool straight = c.about == "fresh";
    EXPECT_EQ(r.challenge.has_value(), straight) << c.what;
    EXPECT_EQ(r.json().contains("hello_challenge"), straight) << c.what;
    EXPECT_EQ(r.hostTime, straight ? std::optional<int64_t>(kNow) : std::nullopt) << c.what;
    EXPECT_EQ(proven(r, held.key, c.proof ? c.proof->nonce : ""), straight) << c.what;
    EXPECT_FALSE(r.paired || r.keyHex) << c.what;
    EXPECT_EQ(NetNode::entry("net:kitchen"), listed) << c.what;
    EXPECT_EQ(NetNode::key("net:kitchen"), held) << c.what;
  }

  // Without a proof, with the token, from exactly the listed place: answered, and nothing
  // changes (an older node's re-announce), not the name, the zone or the margin it asks for.
  const auto quiet = claim(kitchen(41100, "Pantry"), "10.0.0.7", std::nullopt, true);
  EXPECT_TRUE(quiet.ok && quiet.paired && quiet.reannounced && !quiet.keyHex) << quiet.message;
  EXPECT_EQ(quiet.message, "Kitchen re-announced itself (paired earlier \u2014 it keeps its key; a hello without "
                           "its key's proof changes nothing)");
  EXPECT_EQ(NetNode::entry("net:kitchen"), listed);

  // The node that holds the key, with a fresh proof (without the token too), is answered under
  // the computer's proof that it will be asked at its new place; nothing moves until it answers
  // there. The move then taken keeps its name and its key and is told as one.
  NetNode::HelloFields plain{"net:kitchen", "", 41101, 0, "", std::nullopt, std::nullopt, std::nullopt};
  const auto fresh = proof(held.key, plain, "10.0.0.8", kNow - 120);
  const auto asked = claim(plain, "10.0.0.8", fresh);
  EXPECT_TRUE(asked.ok && asked.paired && asked.reannounced && !asked.keyHex) << asked.message;
  EXPECT_TRUE(proven(asked, held.key, fresh.nonce));
  EXPECT_EQ(asked.checkAt, "10.0.0.8:41101");
  EXPECT_EQ(asked.message, "Kitchen says it moved from 10.0.0.7:41100 to 10.0.0.8:41101 (paired earlier \u2014 it "
                           "keeps its key); the move is taken once it answers there");
  EXPECT_EQ(NetNode::entry("net:kitchen"), listed);
  const auto moved = NetNode::hello("net:kitchen", "", "10.0.0.8", 41101, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(moved.message, "Kitchen moved from 10.0.0.7:41100 to 10.0.0.8:41101 (paired earlier \u2014 it keeps its key)");
  EXPECT_EQ(moved.movedFrom, "10.0.0.7:41100");
  const Entry there("net:kitchen", "10.0.0.8", "Kitchen", 41101);
  EXPECT_EQ(*NetNode::entry("net:kitchen"), there);
  EXPECT_EQ(NetNode::key("net:kitchen"), held);
  EXPECT_EQ(NetNode::helloRecordTime("net:kitchen", held.key), kNow - 120);

  // The same hello again (captured and replayed) from the same place, now and after the window,
  // and an older one that was never sent: refused, nothing moves.
  const std::string replay = "net:kitchen: this hello was heard before or is older than the last one taken from "
                             "it (a replay); nothing moved";
  EXPECT_EQ(claim(plain, "10.0.0.8", fresh).message, replay);
  EXPECT_EQ(claim(plain, "10.0.0.8", proof(held.key, plain, "10.0.0.8", kNow - 120, "ffeeddccbbaa99887766554433221100"))
                .message,
            replay);
  clock = kNow + 200;
  EXPECT_FALSE(claim(plain, "10.0.0.8", fresh).ok);
  EXPECT_EQ(*NetNode::entry("net:kitchen"), there);
  clock = kNow;

  // A node whose clock is off signs the challenge it was given, with its own time: taken once.
  // Challenges given to replays meanwhile do not spend it.
  NetNode::HelloFields at9{"net:kitchen", "", 41102, 0, "", std::nullopt, std::nullopt, std::nullopt};
  const auto refused = claim(at9, "10.0.0.9", proof(held.key, at9, "10.0.0.9", kNow - 3600));
  ASSERT_TRUE(refused.challenge);
  for (int replays = 0; replays < 3; ++replays) EXPECT_TRUE(claim(plain, "10.0.0.8", fresh).challenge);
  const auto answered = proof(held.key, at9, "10.0.0.9", kNow - 3600, "", *refused.challenge);
  EXPECT_EQ(claim(at9, "10.0.0.9", answered).checkAt, "10.0.0.9:41102");
  EXPECT_EQ(claim(at9, "10.0.0.9", answered).refusal, "fresh") << "a challenge is good once";
  EXPECT_EQ(*NetNode::entry("net:kitchen"), there);

  // The same hello heard again is given the same challenge, so a replay at any rate holds one
  // place; at most kHelloChallengesHeld are good at once, and as many other hellos push the
  // oldest out (one node's replays never touch another node's challenges).
  const auto late = proof(held.key, at9, "10.0.0.9", kNow - 3600, "0f0e0d0c0b0a09080706050403020100");
  const auto oldest = claim(at9, "10.0.0.9", late).challenge;
  ASSERT_TRUE(oldest);
  for (int replays = 0; replays < 50; ++replays) EXPECT_EQ(claim(at9, "10.0.0.9", late).challenge, oldest);
  for (std::size_t i = 0; i < NetNode::kHelloChallengesHeld; ++i) {
    const std::string nonce = "1f0e0d0c0b0a0908070605040302010" + std::to_string(i);
    EXPECT_NE(claim(at9, "10.0.0.9", proof(held.key, at9, "10.0.0.9", kNow - 3600, nonce)).challenge, oldest);
  }
  EXPECT_EQ(claim(at9, "10.0.0.9", proof(held.key, at9, "10.0.0.9", kNow - 3600, "", *oldest)).refusal, "fresh")
      << "the oldest challenge was pushed out";

  // An unpaired uid pairs as before with the token, whatever the proof says; without it, never.
  NetNode::HelloFields den{"net:den", "Den", 41100, 0, "", std::nullopt, std::nullopt, std::nullopt};
  const NetNode::HelloProof junk{NetNode::kHelloVersion, "00", 0, "x", "", "", ""};
  const auto stranger = claim(den, "10.0.0.9", junk, false);
  EXPECT_FALSE(stranger.ok || stranger.keyHex);
  EXPECT_EQ(stranger.refusal, "token");
  EXPECT_FALSE(NetNode::entry("net:den"));
  const auto paired = claim(den, "10.0.0.9", junk, true);
  EXPECT_TRUE(paired.ok && paired.keyHex) << paired.message;
}

// The record of the newest hello taken lives beside the key under its own MAC: a hello taken
// before the computer restarted (its memory gone) is not taken after; a record that is missing,
// cut, edited, from an older version or an hour ahead of the computer's clock is not trusted,
// so the node proves itself afresh with a challenge (and a replay is never taken); forget drops
// it with the key.
TEST_F(node_hello_claim, TheHelloRecordFailsClosed) {
  ASSERT_TRUE(helloKitchen().ok);
  const auto held = NetNode::key("net:kitchen").key;
  const NetNode::HelloFields f{"net:kitchen", "", 41101, 0, "", std::nullopt, std::nullopt, std::nullopt};
  const auto taken = proof(held, f, "10.0.0.8", kNow - 5);
  ASSERT_TRUE(claim(f, "10.0.0.8", taken).ok);
  ASSERT_TRUE(std::filesystem::exists(recordFile()));
  EXPECT_EQ(std::filesystem::status(recordFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // What a restarted computer reads: the file alone.
  EXPECT_EQ(NetNode::helloRecordTime("net:kitchen", held), kNow - 5);
  EXPECT_EQ(NetNode::helloRecordTime("net:kitchen", NetNode::KeyBytes(32, 0x11)), std::nullopt) << "another key";
  EXPECT_EQ(claim(f, "10.0.0.8", taken).refusal, "fresh");

  const std::string good = NetNode::helloRecordText("net:kitchen", held, kNow - 5);
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: the file deleted
  };
  const Case cases[] = {
      {"deleted", std::nullopt},
      {"truncated", good.substr(0, 12)},
      {"cut to digits that parse as a time", "18\n"},
      {"an older version's plain time", std::to_string(kNow - 600) + "\n"},
      {"its time edited", "2 " + std::to_string(kNow - 600) + good.substr(good.find(' ', 2))},
      {"an hour ahead, under the right key", NetNode::helloRecordText("net:kitchen", held, kNow + 3600)},
  };
  int64_t stamp = kNow - 4;
  for (const auto& c : cases) {
    if (c.text) {
      std::ofstream(recordFile(), std::ios::trunc) << *c.text;
    } else {
      std::filesystem::remove(recordFile());
    }
    EXPECT_EQ(claim(f, "10.0.0.8", taken).refusal, "fresh") << c.what << ": the replay";
    // The node's next hello, fresh by its time, proves itself with the challenge it is given.
    const auto next = proof(held, f, "10.0.0.8", ++stamp);
    const auto first = claim(f, "10.0.0.8", next);
    ASSERT_EQ(first.refusal, "fresh") << c.what;
    ASSERT_TRUE(first.challenge && proven(first, held, next.nonce)) << c.what;
    EXPECT_TRUE(claim(f, "10.0.0.8", proof(held, f, "10.0.0.8", stamp, "", *first.challenge)).ok) << c.what;
    EXPECT_EQ(NetNode::helloRecordTime("net:kitchen", held), stamp) << c.what;
    // And the hello after that needs no challenge.
    EXPECT_TRUE(claim(f, "10.0.0.8", proof(held, f, "10.0.0.8", ++stamp)).ok) << c.what;
  }

  NetNode::forget("net:kitchen");
  EXPECT_FALSE(std::filesystem::exists(recordFile()));
  EXPECT_EQ(NetNode::helloRecordTime("net:kitchen", held), std::nullopt);
}
