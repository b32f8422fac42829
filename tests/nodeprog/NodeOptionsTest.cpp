// Command-line checks, the playout budget cut, the playout timeline and the interface-map key.
#include <gtest/gtest.h>

#include <set>

#include "nodeprog/InterfaceMap.hpp"
#include "nodeprog/NodeHello.hpp"
#include "nodeprog/NodeOptions.hpp"
#include "nodeprog/PlayoutTimeline.hpp"

// Checks the node's pure helpers by calling them directly, with no socket, process or audio
// device. Option parsing gets most of the cases: a good command line yields a value whose fields
// are compared, and a bad one yields an empty result plus a message in the caller's error string.
// The remaining tests feed small tables or number series to the budget cut, the timeline, the key
// and request parser and the link address reader. Each test builds its own inputs, so they can run
// in any order.
TEST(node_program_Options, ParsesAndRefuses) {
  std::string error;
  // No --output is given here: --capture alone is what makes output read "capture" below. The
  // -12.5 shows that a value may begin with a dash without being taken for an option.
  auto o = NodeOptions::parse({"--port", "0", "--bind", "127.0.0.1", "--no-ifs", "--no-mirror", "--key", "/k", "--playout-ms", "45",
                               "--capture", "/tmp/x.cap", "--clock-ppm", "-12.5", "--pipeline-ms", "3"},
                              &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->port, 0);
  EXPECT_FALSE(o->ifsPort);
  EXPECT_EQ(o->keyPath, "/k");
  EXPECT_EQ(o->playoutMs, 45);
  EXPECT_EQ(o->output, "capture");
  EXPECT_DOUBLE_EQ(o->clockPpm, -12.5);
  auto d = NodeOptions::parse({}, &error);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->port, 41100);
  EXPECT_EQ(d->ifsPort, 41106);
  EXPECT_EQ(d->bind, "0.0.0.0");

  struct Bad {
    std::vector<std::string> args;
    // A fragment of the expected message, so the rest of its wording can change freely.
    const char* says;
  };
  // Values sit just past a limit where there is one: 39 against a minimum of 40, 7 against a
  // maximum of 6. NaN compares false with every bound, so a check written as "below or above"
  // would let it through. --bogus comes with and without a value because both must be called
  // unknown, not short of a value. In the last row 40 is a valid playout, but equalling the
  // pipeline is not enough.
  for (const Bad& b : {Bad{{"--port", "-1"}, "--port takes"}, Bad{{"--playout-ms", "39"}, "40 to 650"},
                       Bad{{"--channels", "7"}, "1 to 6"}, Bad{{"--clock-ppm", "nan"}, "--clock-ppm"},
                       Bad{{"--clock-ppm", "5x"}, "--clock-ppm"}, Bad{{"extra"}, "unexpected argument"},
                       Bad{{"--key"}, "needs a value"}, Bad{{"--drop-every", "1"}, "2 or more"},
                       Bad{{"--bogus"}, "unknown option --bogus"}, Bad{{"--bogus", "1"}, "unknown option --bogus"},
                       Bad{{"-x"}, "unknown option -x"}, Bad{{"--port", "1", "--nope"}, "unknown option --nope"},
                       Bad{{"--playout-ms", "40", "--pipeline-ms", "40"}, "must exceed the pipeline"}}) {
    SCOPED_TRACE(b.args.front());
    // Cleared for each row, or a message left by the previous one could satisfy the search.
    error.clear();
    EXPECT_FALSE(NodeOptions::parse(b.args, &error));
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

TEST(node_program_Options, MediaLinkAndHelloOptions) {
  std::string error;
  auto d = NodeOptions::parse({}, &error);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->mirrorPort, 41104);
  EXPECT_EQ(d->returnPort, 41103);
  EXPECT_TRUE(d->returnTo.empty());
  EXPECT_TRUE(d->helloURL.empty());

  // --hello is accepted here because --uid, --token-file and --key accompany it; the refusals
  // below take these away one at a time.
  auto o = NodeOptions::parse({"--mirror-port", "0", "--mirror-out", "/tmp/m.h264", "--return-to", "10.0.0.2",
                               "--return-port", "5000", "--return-tone", "1000", "--hello", "http://10.0.0.2:8080",
                               "--uid", "net:den", "--name", "Den", "--token-file", "/t", "--key", "/k"},
                              &error);
  ASSERT_TRUE(o) << error;
  EXPECT_EQ(o->mirrorPort, 0);
  EXPECT_EQ(o->mirrorOut, "/tmp/m.h264");
  EXPECT_EQ(o->returnTo, "10.0.0.2");
  EXPECT_EQ(o->returnPort, 5000);
  EXPECT_DOUBLE_EQ(o->returnToneHz, 1000);
  EXPECT_EQ(o->helloURL, "http://10.0.0.2:8080");
  EXPECT_EQ(o->uid, "net:den");
  EXPECT_EQ(o->name, "Den");
  EXPECT_EQ(o->tokenFile, "/t");
  EXPECT_FALSE(NodeOptions::parse({"--no-mirror"}, &error)->mirrorPort);

  struct Bad {
    std::vector<std::string> args;
    const char* says;
  };
  // Each --hello row breaks one requirement and meets the others, so the message must name that
  // one. 70000 does not fit a 16-bit port.
  for (const Bad& b : {Bad{{"--return-to", "den.local"}, "IPv4"}, Bad{{"--return-tone", "1000"}, "need --return-to"},
                       Bad{{"--hello", "https://h", "--uid", "u", "--token-file", "/t", "--key", "/k"}, "http://"},
                       Bad{{"--hello", "http://h", "--token-file", "/t", "--key", "/k"}, "--uid"},
                       Bad{{"--hello", "http://h", "--uid", "u", "--key", "/k"}, "--token-file"},
                       Bad{{"--hello", "http://h", "--uid", "u", "--token-file", "/t"}, "--key"},
                       Bad{{"--key", "/k", "--pair-afresh"}, "--pair-afresh needs --token-file PATH"},
                       Bad{{"--mirror-port", "70000"}, "--mirror-port takes"}}) {
    SCOPED_TRACE(b.args.front());
    error.clear();
    EXPECT_FALSE(NodeOptions::parse(b.args, &error));
    EXPECT_NE(error.find(b.says), std::string::npos) << error;
  }
}

TEST(node_program_Options, LagAndMarginAreCutToThePlayoutBudget) {
  struct Case {
    int lag, jitter, pipe, wantLag, wantJitter;
  };
  // The pipeline is taken from 650 first, then the lag, and the jitter margin gets what is left.
  // With 400/75/210, 440 remains, the lag keeps 400 and the jitter drops from 75 to 40. A pipeline
  // of 700 leaves nothing, and both become 0 rather than negative.
  for (Case c : {Case{400, 75, 60, 400, 75}, Case{2000, 75, 210, 440, 0}, Case{400, 75, 210, 400, 40},
                 Case{100, 400, 600, 50, 0}, Case{300, 300, 700, 0, 0}, Case{0, 75, 650, 0, 0}}) {
    auto b = NodeBudget::cut(c.lag, c.jitter, c.pipe);
    EXPECT_EQ(b.zoneLagMs, c.wantLag) << c.lag << "/" << c.jitter << "/" << c.pipe;
    EXPECT_EQ(b.jitterMs, c.wantJitter) << c.lag << "/" << c.jitter << "/" << c.pipe;
    // The pipeline is capped here because 700 alone would exceed the budget even with both parts
    // cut to 0.
    EXPECT_LE(b.zoneLagMs + b.jitterMs + std::min(c.pipe, 650), 650);
  }
}

TEST(node_program_Timeline, FollowsDriftAndReanchorsOnAJump) {
  PlayoutTimeline t;
  // A sender running 150 ppm slow: about 20.8365 µs per frame instead of 20.8333.
  const double usPerFrame = 1e6 / 48000.0 * (1 + 150e-6);
  for (int64_t n = 0; n < 4000; ++n) t.update(n * 60, 1e9 + double(n * 60) * usPerFrame);
  // The drift is about 0.003 µs per frame, so this tolerance fails a timeline that stays at the
  // nominal rate.
  EXPECT_NEAR(t.usPerFrame(), usPerFrame, 1e-6);
  // Frame 240000 is one packet past the last update, so this time is extrapolated.
  EXPECT_NEAR(t.timeOf(4000.0 * 60), 1e9 + 4000 * 60 * usPerFrame, 0.01);
  EXPECT_FALSE(t.update(100, 0));  // older than the anchor
  // The sender re-timed its stream 20 ms later: re-anchored at once.
  EXPECT_TRUE(t.update(4001 * 60, 1e9 + 4001 * 60 * usPerFrame + 20000));
  EXPECT_TRUE(t.jumped());
  // Far tighter than the 0.01 above: the new point must be adopted whole, not approached
  // gradually.
  EXPECT_NEAR(t.timeOf(4001.0 * 60), 1e9 + 4001 * 60 * usPerFrame + 20000, 1e-6);
}

TEST(node_program_InterfaceMap, KeyTextAndRequests) {
  const std::string hex32 = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(InterfaceMap::parseKey(hex32)->size(), 16u);
  // A 0X prefix, upper case, and blanks around or between the digits make no difference to the
  // key.
  EXPECT_EQ(InterfaceMap::parseKey(" 0X0011 2233445566778899AABBCCDDEEFF\n"), InterfaceMap::parseKey(hex32));
  EXPECT_EQ(InterfaceMap::parseKey(hex32 + hex32 + hex32 + hex32 + hex32)->size(), 80u);  // no upper bound
  // In turn: 15 bytes, one short of the accepted 16; an odd digit count; and the right length with
  // a character that is not hex.
  EXPECT_FALSE(InterfaceMap::parseKey(hex32.substr(0, 30)));
  EXPECT_FALSE(InterfaceMap::parseKey(hex32 + "0"));
  EXPECT_FALSE(InterfaceMap::parseKey(hex32.substr(0, 31) + "g"));
  std::array<uint8_t, 20> req{'I', 'F', 'S', '2'};
  EXPECT_TRUE(InterfaceMap::parseRequest(req));
  EXPECT_FALSE(InterfaceMap::parseRequest(std::span<const uint8_t>(req.data(), 19)));
  // Without a key there is no "mac"; absent addresses are left out.
  const auto text = InterfaceMap::reply({}, {std::string("192.168.1.7"), std::nullopt}, nullptr);
  EXPECT_EQ(text, R"({"eth":"192.168.1.7","n":"00000000000000000000000000000000"})");
}

// --help describes every option of the usage lines (each with a default, where it has one) and
// ends with a pairing example that names where the token comes from; every option it describes
// is one the parser takes.
TEST(node_program_Options, HelpDescribesEveryOption) {
  const std::string usage = NodeOptions::usage(), help = NodeOptions::helpText();
  std::set<std::string> options;
  // Collects option names from the usage text itself, so a newly listed option is checked without
  // editing this test.
  for (std::size_t at = usage.find("--"); at != std::string::npos; at = usage.find("--", at + 2)) {
    std::size_t end = usage.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 2);
    options.insert(usage.substr(at, end - at));
  }
  // Guards against a scan that finds little or nothing, which would let the loop below pass
  // without checking much.
  ASSERT_GT(options.size(), 20u);
  for (const std::string& option : options) {
    SCOPED_TRACE(option);
    // The trailing space keeps --return-to from matching the line of --return-tone.
    const std::size_t line = help.find("\n  " + option + " ");
    ASSERT_NE(line, std::string::npos) << "described on a line of its own";
    std::string error;
    // "x" is a poor value for many options, and the result is ignored: other complaints are fine
    // as long as the name is known.
    NodeOptions::parse({option, "x"}, &error);
    EXPECT_EQ(error.find("unknown option"), std::string::npos) << error;
  }
  // What the node needs to be heard: a running PipeWire, and how to keep it running.
  for (const char* text : {"(default 41100)", "(default 60)", "(default 2)", "\"#t=\"", "Phone remote:",
                           "systemctl --user start pipewire", "loginctl enable-linger", "nobody hears",
                           // a keyed node finds its host again on its own
                           "says hello to the host again", "tries again every 5 s"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
  const std::size_t example = help.find("Example:");
  ASSERT_NE(example, std::string::npos);
  // Searching from the example onwards keeps the option descriptions above it from satisfying
  // these checks.
  EXPECT_NE(help.find("quillary-node --hello http://", example), std::string::npos);
  EXPECT_NE(help.find("--token-file", example), std::string::npos);
}

// The host whose polls have a share of their own: the address of the link the node says hello to.
TEST(node_program_Hello, TheLinksHostAddress) {
  struct Case {
    const char* url;
    std::optional<uint32_t> ipv4;
  };
  for (const auto& c : std::vector<Case>{{"http://192.168.1.20:41110", 0xc0a80114u},
                                         {"http://10.0.0.2", 0x0a000002u},
                                         {"http://10.0.0.2/?t=abc", 0x0a000002u},
                                         {"http://kitchen.local:41110", std::nullopt},
                                         {"https://10.0.0.2", std::nullopt},
                                         {"http://10.0.0.256", std::nullopt}})
    EXPECT_EQ(NodeHello::linkIPv4(c.url), c.ipv4) << c.url;
}
