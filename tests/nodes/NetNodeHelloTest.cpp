// Node hello and pairing: the answer, the list edit, the key issued once, and forget.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "NodeListFixture.hpp"
#include "nodes/NetNodeHello.hpp"
#include "nodes/NetNodeHelloClaim.hpp"
#include "nodes/NetNodeKeys.hpp"
#include "nodes/NetNodePi.hpp"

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
  EXPECT_EQ(j["key_hex"], *r.keyHex);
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
  EXPECT_FALSE(again.json().contains("key_hex"));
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

// A hello for a paired uid must prove afresh that it holds the key (a tag over its uid, port,
// time and nonce, within the window of the computer's clock and newer than the newest taken
// from it, or over a challenge the computer gave it) or come with the token from exactly the
// listed address and port, where it changes nothing; otherwise it is refused, and entry, name
// and key stay as they were.
TEST_F(node_hello, APairedUidIsTakenOnlyWithAFreshProofOfItsKey) {
  constexpr int64_t kNow = 1'800'000'000;
  int64_t clock = kNow;
  NetNode::setHelloClock([&] { return clock; });
  struct RestoreClock {
    ~RestoreClock() { NetNode::setHelloClock({}); }
  } restore;

  ASSERT_TRUE(helloKitchen().ok);  // Kitchen at 10.0.0.7:41100, paired
  const auto listed = NetNode::entry("net:kitchen");
  const auto held = NetNode::key("net:kitchen");
  ASSERT_EQ(held.kind, NetNode::KeyState::Kind::present);
  const std::string refusal = "net:kitchen is already paired; use that node's key file, or forget it on the host first";
  const NetNode::KeyBytes other(32, 0x11);
  const std::string nonce = "00112233445566778899aabbccddeeff";
  auto proof = [&](const NetNode::KeyBytes& key, uint16_t port, int64_t time, std::string n = "",
                   std::string challenge = "") {
    if (n.empty()) n = nonce + std::to_string(port) + std::to_string(time);
    return NetNode::HelloProof{NetNode::helloKeyTag(key, "net:kitchen", port, time, n, challenge), time, n, challenge};
  };
  auto claim = [&](const std::string& host, uint16_t port, const std::optional<NetNode::HelloProof>& p,
                   const std::string& name = "", bool token = true) {
    return NetNode::helloClaimed("net:kitchen", name, host, port, true, 900, 80, p, token);
  };

  struct Case {
    const char* what;
    std::string host;
    uint16_t port;
    std::optional<NetNode::HelloProof> proof;
    std::string message;  // empty: the shared refusal
    std::string about = "key";
    bool token = true;
  };
  const std::string stale = "net:kitchen: its hello is stamped -121 s from this computer's clock (a replay, or the "
                            "node's clock is off); nothing moved";
  const std::string ahead = "net:kitchen: its hello is stamped 121 s from this computer's clock (a replay, or the "
                            "node's clock is off); nothing moved";
  const Case cases[] = {
      {"no proof, another port", "10.0.0.7", 41101, std::nullopt, ""},
      {"no proof, another address", "10.0.0.8", 41100, std::nullopt, ""},
      {"no proof and no token, the listed place", "10.0.0.7", 41100, std::nullopt, "", "key", false},
      {"another key's proof", "10.0.0.8", 41100, proof(other, 41100, kNow), ""},
      {"the proof of another port", "10.0.0.8", 41101, proof(held.key, 41100, kNow), ""},
      {"a nonce too short to count", "10.0.0.8", 41101, proof(held.key, 41101, kNow, "abc"), ""},
      {"a challenge it was never given", "10.0.0.8", 41101,
       proof(held.key, 41101, kNow, "", "0123456789abcdef0123456789abcdef"),
       "net:kitchen: its hello signs a challenge that is used or too old (a replay); nothing moved", "fresh"},
      {"stamped before the window", "10.0.0.8", 41101, proof(held.key, 41101, kNow - 121), stale, "fresh"},
      {"stamped after the window", "10.0.0.8", 41101, proof(held.key, 41101, kNow + 121), ahead, "fresh"},
  };
  for (const auto& c : cases) {
    const auto r = claim(c.host, c.port, c.proof, "", c.token);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.message, c.message.empty() ? refusal : c.message) << c.what;
    EXPECT_EQ(r.refusal, c.about) << c.what;
    // Only a good proof that is not fresh is given a challenge (and the clock, for older nodes).
    EXPECT_EQ(r.challenge.has_value(), c.about == "fresh") << c.what;
    EXPECT_EQ(r.json().contains("hello_challenge"), c.about == "fresh") << c.what;
    EXPECT_EQ(r.hostTime, c.about == "fresh" ? std::optional<int64_t>(kNow) : std::nullopt) << c.what;
    EXPECT_FALSE(r.paired || r.keyHex) << c.what;
    EXPECT_EQ(NetNode::entry("net:kitchen"), listed) << c.what;
    EXPECT_EQ(NetNode::key("net:kitchen"), held) << c.what;
  }

  // Without a proof, with the token, from exactly the listed place: answered, and nothing
  // changes (an older node's re-announce), not the name, the zone or the margin it asks for.
  const auto quiet = claim("10.0.0.7", 41100, std::nullopt, "Pantry");
  EXPECT_TRUE(quiet.ok && quiet.paired && quiet.reannounced && !quiet.keyHex) << quiet.message;
  EXPECT_EQ(quiet.message, "Kitchen re-announced itself (paired earlier \u2014 it keeps its key; a hello without "
                           "its key's proof changes nothing)");
  EXPECT_EQ(NetNode::entry("net:kitchen"), listed);

  // The node that holds the key moves with a fresh proof (without the token too), keeps its
  // name and its key, and the move is told as one.
  const auto fresh = proof(held.key, 41101, kNow - 120);
  const auto moved = NetNode::helloClaimed("net:kitchen", "", "10.0.0.8", 41101, std::nullopt, std::nullopt,
                                           std::nullopt, fresh, false);
  EXPECT_TRUE(moved.ok && moved.paired && moved.reannounced && !moved.keyHex) << moved.message;
  EXPECT_EQ(moved.message, "Kitchen moved from 10.0.0.7:41100 to 10.0.0.8:41101 (paired earlier \u2014 it keeps its key)");
  EXPECT_EQ(moved.movedFrom, "10.0.0.7:41100");
  const Entry there("net:kitchen", "10.0.0.8", "Kitchen", 41101);
  EXPECT_EQ(*NetNode::entry("net:kitchen"), there);
  EXPECT_EQ(NetNode::key("net:kitchen"), held);
  EXPECT_EQ(NetNode::newestHelloTime("net:kitchen"), kNow - 120);

  // The same hello again (captured and replayed), from another address and from the same one,
  // now and after the window, and an older one that was never sent: refused, nothing moves.
  const std::string replay = "net:kitchen: this hello was heard before or is older than the last one taken from "
                             "it (a replay); nothing moved";
  EXPECT_EQ(claim("10.0.0.66", 41101, fresh).message, replay);
  EXPECT_EQ(claim("10.0.0.8", 41101, fresh).message, replay);
  EXPECT_EQ(claim("10.0.0.66", 41101, proof(held.key, 41101, kNow - 120, "ffeeddccbbaa99887766554433221100")).message,
            replay);
  clock = kNow + 200;
  EXPECT_FALSE(claim("10.0.0.8", 41101, fresh).ok);
  EXPECT_EQ(*NetNode::entry("net:kitchen"), there);

  // A node whose clock is off signs the challenge it was given, with its own time: taken once.
  const auto refused = claim("10.0.0.9", 41102, proof(held.key, 41102, kNow - 3600));
  ASSERT_TRUE(refused.challenge);
  const auto answered = proof(held.key, 41102, kNow - 3600, "", *refused.challenge);
  EXPECT_TRUE(claim("10.0.0.9", 41102, answered).ok);
  EXPECT_EQ(NetNode::entry("net:kitchen")->port, 41102);
  EXPECT_EQ(claim("10.0.0.66", 41102, answered).refusal, "fresh") << "a challenge is good once";
  EXPECT_EQ(NetNode::entry("net:kitchen")->hostOrIP, "10.0.0.9");

  // An unpaired uid pairs as before with the token, whatever the proof says; without it, never.
  const auto stranger = NetNode::helloClaimed("net:den", "Den", "10.0.0.9", 41100, std::nullopt, std::nullopt,
                                              std::nullopt, NetNode::HelloProof{"00", 0, "x"}, false);
  EXPECT_FALSE(stranger.ok || stranger.keyHex);
  EXPECT_EQ(stranger.refusal, "token");
  EXPECT_FALSE(NetNode::entry("net:den"));
  const auto den = NetNode::helloClaimed("net:den", "Den", "10.0.0.9", 41100, std::nullopt, std::nullopt,
                                         std::nullopt, NetNode::HelloProof{"00", 0, "x"});
  EXPECT_TRUE(den.ok && den.keyHex) << den.message;
}

// The newest hello time taken lives beside the key: a hello taken before the computer restarted
// (its memory gone) is not taken after, a damaged record lets only a challenge in, and forget
// drops it with the key.
TEST_F(node_hello, TheNewestHelloTimeOutlivesARestart) {
  constexpr int64_t kNow = 1'800'000'000;
  NetNode::setHelloClock([] { return kNow; });
  struct RestoreClock {
    ~RestoreClock() { NetNode::setHelloClock({}); }
  } restore;
  ASSERT_TRUE(helloKitchen().ok);
  const auto held = NetNode::key("net:kitchen").key;
  const std::string nonce = "00112233445566778899aabbccddeeff";
  const NetNode::HelloProof taken{NetNode::helloKeyTag(held, "net:kitchen", 41101, kNow - 5, nonce), kNow - 5, nonce};
  ASSERT_TRUE(NetNode::helloClaimed("net:kitchen", "", "10.0.0.8", 41101, std::nullopt, std::nullopt, std::nullopt,
                                    taken, false)
                  .ok);
  const auto file = std::filesystem::path(*NetNode::keyFilePath("net:kitchen")).replace_extension(".hello");
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // What a restarted computer reads: the file alone.
  EXPECT_EQ(NetNode::newestHelloTime("net:kitchen"), kNow - 5);
  const auto again = NetNode::helloClaimed("net:kitchen", "", "10.0.0.66", 41101, std::nullopt, std::nullopt,
                                           std::nullopt, taken, false);
  EXPECT_EQ(again.refusal, "fresh");
  EXPECT_EQ(NetNode::entry("net:kitchen")->hostOrIP, "10.0.0.8");

  std::ofstream(file) << "not a time\n";
  const NetNode::HelloProof newer{NetNode::helloKeyTag(held, "net:kitchen", 41101, kNow, nonce), kNow, nonce};
  const auto damaged = NetNode::helloClaimed("net:kitchen", "", "10.0.0.8", 41101, std::nullopt, std::nullopt,
                                             std::nullopt, newer, false);
  ASSERT_EQ(damaged.refusal, "fresh");
  const NetNode::HelloProof signedChallenge{
      NetNode::helloKeyTag(held, "net:kitchen", 41101, kNow, nonce, *damaged.challenge), kNow, nonce,
      *damaged.challenge};
  EXPECT_TRUE(NetNode::helloClaimed("net:kitchen", "", "10.0.0.8", 41101, std::nullopt, std::nullopt, std::nullopt,
                                    signedChallenge, false)
                  .ok);
  EXPECT_EQ(NetNode::newestHelloTime("net:kitchen"), kNow);

  NetNode::forget("net:kitchen");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(NetNode::newestHelloTime("net:kitchen"), std::nullopt);
}
