/*
 * Turns the node's command line into checked options, or into one sentence that says what is
 * wrong, and holds the usage and help texts and the split of the delay budget. parse goes through
 * the arguments from left to right and checks a value as it comes; rules between options are
 * tested after the last argument, so they hold in whatever order the options were given. Paths and
 * device names are passed on as text, without a look at whether they exist. NodeBudget::cut works
 * on its own and shares the kBudgetMs limit with parse.
 */
#include "nodeprog/NodeOptions.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/UdpSocket.hpp"

namespace {

// Reads a whole decimal number within lo to hi, both included. On failure out keeps its old value,
// so a caller must test the result before using it.
bool parseInt(const std::string& s, long long lo, long long hi, long long& out) {
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it can't use, so "80x" parses as 80 and is caught by p
  // falling short of the end. An empty text, a leading space or a plus sign gives an error code,
  // and so does a number too large for long long.
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The counterpart of parseInt for fractions, with the same promise about out. stod reports failure
// by throwing, both for text that is no number and for one out of double's range, so the
// exceptions are turned into false here.
bool parseDouble(const std::string& s, double lo, double hi, double& out) {
  if (s.empty()) return false;
  std::size_t used = 0;
  double v;
  try {
    v = std::stod(s, &used);
  } catch (...) {
    return false;
  }
  // stod also accepts "nan" and "inf". A NaN compares false with both bounds and would pass the
  // range test, so isfinite has to come before it. used catches trailing text such as "5ms".
  if (used != s.size() || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The options followed by a value (the switches without one are matched before).
bool takesValue(const std::string& option) {
  // Must match the chain of branches in parse: an option with a branch but no entry here is
  // refused as unknown before its branch is reached, and an entry without a branch ends in the
  // chain's last else.
  static const char* const kWithValue[] = {
      "--port",         "--ifs-port",    "--bind",        "--key",          "--netinfo-key", "--playout-ms",
      "--zone-lag-ms",  "--jitter-ms",   "--channels",    "--output",       "--device",      "--capture",
      "--mirror-port",  "--mirror-out",  "--return-to",   "--return-port",  "--return-input", "--return-tone",
      "--hello",        "--token-file",  "--uid",         "--name",         "--clock-offset-us", "--clock-ppm",
      "--device-ppm",   "--pipeline-ms", "--drop-every"};
  return std::find(std::begin(kWithValue), std::end(kWithValue), option) != std::end(kWithValue);
}

}  // namespace

// Returns the options only when the arguments and the rules between them all pass; the first
// failure ends the parse. An option given twice keeps its last value, since a later one simply
// overwrites the field.
std::optional<NodeOptions> NodeOptions::parse(const std::vector<std::string>& args, std::string* error) {
  NodeOptions o;
  // Gives every failure one exit: the sentence goes to error when the caller passed one, and the
  // empty result can be returned directly.
  auto fail = [&](const std::string& why) -> std::optional<NodeOptions> {
    if (error) *error = why;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      // Parsing goes on after this, so a wrong option elsewhere on the line, or a broken rule
      // between options, still ends in an error instead of the help.
      o.help = true;
      continue;
    }
    if (a == "--no-ifs") {
      // An empty optional stands for no port at all, which differs from port 0. The last option
      // wins here too: --no-ifs followed by --ifs-port 5000 leaves 5000 set.
      o.ifsPort.reset();
      continue;
    }
    if (a == "--no-mirror") {
      o.mirrorPort.reset();
      continue;
    }
    if (a == "--pair-afresh") {
      o.pairAfresh = true;
      continue;
    }
    // Tested before the missing value, so a misspelt option at the end of the line is called
    // unknown and not short of a value. An argument without a leading dash falls through to the
    // next test.
    if (a.rfind("-", 0) == 0 && !takesValue(a)) return fail("unknown option " + a + " (see --help)");
    if (a.rfind("--", 0) != 0) return fail("unexpected argument \"" + a + "\"");
    if (i + 1 >= args.size()) return fail(a + " needs a value");
    // Takes the next argument whatever it looks like, which lets negative numbers through: in
    // "--clock-ppm -50" the -50 is the value and is never matched as an option. The increment also
    // keeps the loop from seeing it again.
    const std::string& v = args[++i];
    long long n = 0;
    double d = 0;
    if (a == "--port") {
      // The range makes the narrowing to uint16_t below lossless. 0 is allowed because it asks for
      // a free port.
      if (!parseInt(v, 0, 65535, n)) return fail("--port takes a port number (0 to 65535), not \"" + v + "\"");
      o.port = uint16_t(n);
    } else if (a == "--ifs-port") {
      if (!parseInt(v, 0, 65535, n)) return fail("--ifs-port takes a port number (0 to 65535), not \"" + v + "\"");
      o.ifsPort = uint16_t(n);
    } else if (a == "--bind") {
      // The port 0 is only a filler for the parser: the result is used as a yes or no, and the
      // address is kept as text.
      if (!UdpAddress::parse(v, 0)) return fail("--bind takes an IPv4 address, not \"" + v + "\"");
      o.bind = v;
    } else if (a == "--key") {
      // An empty value passes here, but the rules after the loop treat it as no key given.
      o.keyPath = v;
    } else if (a == "--netinfo-key") {
      o.netinfoKeyPath = v;
    } else if (a == "--playout-ms") {
      // The upper bound is the whole delay budget, while the message spells it out as 650; the two
      // have to change together.
      if (!parseInt(v, 40, kBudgetMs, n)) return fail("--playout-ms takes 40 to 650, not \"" + v + "\"");
      o.playoutMs = int(n);
    } else if (a == "--zone-lag-ms") {
      if (!parseInt(v, 0, 2000, n)) return fail("--zone-lag-ms takes 0 to 2000, not \"" + v + "\"");
      o.zoneLagMs = int(n);
    } else if (a == "--jitter-ms") {
      if (!parseInt(v, 0, 400, n)) return fail("--jitter-ms takes 0 to 400, not \"" + v + "\"");
      o.jitterMs = int(n);
    } else if (a == "--channels") {
      if (!parseInt(v, 1, 6, n)) return fail("--channels takes 1 to 6, not \"" + v + "\"");
      o.channels = int(n);
    } else if (a == "--output") {
      o.output = v;
    } else if (a == "--device") {
      if (v.empty()) return fail("--device needs a device uid");
      o.deviceUID = v;
    } else if (a == "--capture") {
      if (v.empty()) return fail("--capture needs a file path");
      o.capturePath = v;
      // Selects the capture output as a side effect, so order counts: an --output that comes later
      // on the line overrides it, and one that came before is replaced.
      o.output = "capture";
    } else if (a == "--mirror-port") {
      if (!parseInt(v, 0, 65535, n)) return fail("--mirror-port takes a port number (0 to 65535), not \"" + v + "\"");
      o.mirrorPort = uint16_t(n);
    } else if (a == "--mirror-out") {
      if (v.empty()) return fail("--mirror-out needs a file path");
      o.mirrorOut = v;
    } else if (a == "--return-to") {
      if (!UdpAddress::parse(v, 0)) return fail("--return-to takes an IPv4 address, not \"" + v + "\"");
      o.returnTo = v;
    } else if (a == "--return-port") {
      // Starts at 1, unlike the listening ports: this is the port return audio is sent to, where 0
      // could not stand for a free one.
      if (!parseInt(v, 1, 65535, n)) return fail("--return-port takes a port number (1 to 65535), not \"" + v + "\"");
      o.returnPort = uint16_t(n);
    } else if (a == "--return-input") {
      if (v.empty()) return fail("--return-input needs a device uid");
      o.returnInput = v;
    } else if (a == "--return-tone") {
      if (!parseDouble(v, 1, 20000, d)) return fail("--return-tone takes 1 to 20000 Hz, not \"" + v + "\"");
      o.returnToneHz = d;
    } else if (a == "--hello") {
      if (v.rfind("http://", 0) != 0 || v.size() <= 7)
        return fail("--hello takes the host's web remote as an http:// URL, not \"" + v + "\"");
      o.helloURL = v;
    } else if (a == "--token-file") {
      if (v.empty()) return fail("--token-file needs a file path");
      o.tokenFile = v;
    } else if (a == "--uid") {
      if (v.empty()) return fail("--uid needs a node id");
      o.uid = v;
    } else if (a == "--name") {
      o.name = v;
    } else if (a == "--clock-offset-us") {
      // The bound of 1e12 µs is a million seconds, about 11.6 days either way.
      if (!parseDouble(v, -1e12, 1e12, d)) return fail("--clock-offset-us takes a number of µs, not \"" + v + "\"");
      o.clockOffsetUs = d;
    } else if (a == "--clock-ppm") {
      if (!parseDouble(v, -1000, 1000, d)) return fail("--clock-ppm takes -1000 to 1000, not \"" + v + "\"");
      o.clockPpm = d;
    } else if (a == "--device-ppm") {
      if (!parseDouble(v, -1000, 1000, d)) return fail("--device-ppm takes -1000 to 1000, not \"" + v + "\"");
      o.devicePpm = d;
    } else if (a == "--pipeline-ms") {
      if (!parseDouble(v, 0, 500, d)) return fail("--pipeline-ms takes 0 to 500, not \"" + v + "\"");
      o.pipelineMs = d;
    } else if (a == "--drop-every") {
      if (!parseInt(v, 2, 1000000, n)) return fail("--drop-every takes 2 or more, not \"" + v + "\"");
      o.dropEvery = int(n);
    } else {
      // Reached only by an option that takesValue lists but no branch above handles.
      return fail("unknown option " + a + " (see --help)");
    }
  }
  // A hello needs all three: the id names the node, the token proves the pairing, and the key path
  // gives an issued key somewhere to go.
  if (!o.helloURL.empty()) {
    if (o.uid.empty()) return fail("--hello needs --uid ID");
    if (o.tokenFile.empty()) return fail("--hello needs --token-file PATH (the token never goes on the command line)");
    if (o.keyPath.empty()) return fail("--hello needs --key PATH (where the issued key is kept)");
  }
  // Needs no --hello, so --pair-afresh with just --key and --token-file passes these checks.
  if (o.pairAfresh && o.keyPath.empty()) return fail("--pair-afresh needs --key PATH (the key it replaces)");
  if (o.pairAfresh && o.tokenFile.empty())
    return fail("--pair-afresh needs --token-file PATH (the host's token: the node keeps no copy of it)");
  // The tone's range starts at 1 Hz, so any value above 0 means that one was asked for.
  if (o.returnTo.empty() && (!o.returnInput.empty() || o.returnToneHz > 0))
    return fail("--return-input and --return-tone need --return-to IPV4");
  // Waits until the loop is done because either delay may come first. Equal values are refused
  // too: with a playout delay of 60 ms, a pipeline delay of 60 fails and 59.5 passes.
  if (o.pipelineMs >= o.playoutMs)
    return fail("the playout delay (" + std::to_string(o.playoutMs) + " ms) must exceed the pipeline delay");
  return o;
}

// helpText includes this synopsis, so a new option is added here once and gets its own description
// there.
std::string NodeOptions::usage() {
  return "usage: quillary-node [--port N] [--bind ADDRESS] [--ifs-port N | --no-ifs] [--key PATH]\n"
         "                     [--netinfo-key PATH] [--playout-ms N] [--zone-lag-ms N] [--jitter-ms N]\n"
         "                     [--channels N] [--output device|capture|sim] [--device UID]\n"
         "                     [--capture PATH] [--mirror-port N | --no-mirror] [--mirror-out PATH]\n"
         "                     [--return-to IPV4 [--return-port N] [--return-input UID]]\n"
         "                     [--hello URL --uid ID --token-file PATH --key PATH [--name NAME]]\n"
         "                     [--pair-afresh]\n"
         "       test options: [--clock-offset-us X] [--clock-ppm X] [--pipeline-ms X] [--device-ppm X]\n"
         "                     [--drop-every N] [--return-tone HZ]\n";
}

// The defaults and ranges below are plain text and don't follow the code: changing a bound in
// parse or a default means changing its line here as well.
std::string NodeOptions::helpText() {
  return "quillary-node: plays one share of a Quillary array on this computer's speaker. It listens for\n"
         "the host's stream, plays it on time and runs until Ctrl-C (or SIGTERM).\n"
         "It plays through PipeWire, which must be running for the user who starts the node\n"
         "(systemctl --user start pipewire wireplumber; on a computer without a desktop login,\n"
         "loginctl enable-linger $USER keeps it running). Without it the node ends with a message;\n"
         "--output sim plays into the simulated audio system instead, which nobody hears.\n\n" +
         usage() +
         "\n"
         "Network:\n"
         "  --port N              audio port (UDP); 0 picks a free port (default 41100)\n"
         "  --bind ADDRESS        IPv4 address to listen on (default 0.0.0.0, every address)\n"
         "  --ifs-port N          interface-map port (UDP) (default 41106)\n"
         "  --no-ifs              no interface-map port\n"
         "  --netinfo-key PATH    shared interface-map key file, owner-only (default: none)\n"
         "Pairing:\n"
         "  --hello URL           pair with the host (the hello follows once the port serves): the\n"
         "                        host's phone-remote address, http://HOST:PORT (default: no pairing);\n"
         "                        needs --uid, --token-file, --key\n"
         "  --uid ID              this node's id, e.g. net:kitchen (needed with --hello)\n"
         "  --name NAME           the name the host shows for this node (default: none)\n"
         "  --token-file PATH     owner-only file holding the host's pairing token: the value after\n"
         "                        \"#t=\" in the \"Phone remote:\" link the host prints (needed with --hello\n"
         "                        and --pair-afresh). The node keeps no copy: remove the file once paired\n"
         "  --key PATH            the pairing key file, owner-only; --hello writes the issued key there\n"
         "                        and keeps the host's link beside it (PATH.host, owner-only, never the\n"
         "                        token); a start without --hello reads the key and says hello to that\n"
         "                        host again\n"
         "                        (default: none, the node runs unkeyed)\n"
         "  --pair-afresh         once, after the host forgot this node: pair again with the token and\n"
         "                        take the key the host issues; the old key is kept as PATH.old. A\n"
         "                        keyed node never takes a key from an answer without it\n"
         "Playback:\n"
         "  --output NAME         device, capture or sim (default device: PipeWire's default output;\n"
         "                        capture and sim are simulated outputs that nobody hears)\n"
         "  --device UID          the output device (default: the audio system's default output)\n"
         "  --capture PATH        write what would play to PATH instead (selects --output capture)\n"
         "  --channels N          output channels, 1 to 6 (default 2)\n"
         "  --playout-ms N        playout delay, 40 to 650 ms (default 60)\n"
         "  --zone-lag-ms N       zone lag asked of the host, 0 to 2000 ms (default 0)\n"
         "  --jitter-ms N         jitter margin asked of the host, 0 to 400 ms (default 0); lag, margin\n"
         "                        and playout delay are cut to stay within 650 ms\n"
         "Window stream and return audio:\n"
         "  --mirror-port N       window-stream port (UDP); 0 picks a free one (default 41104)\n"
         "  --no-mirror           no window stream\n"
         "  --mirror-out PATH     file or FIFO for the window stream (H.264) (default: counted, dropped);\n"
         "                        a file stops growing at 256 MiB\n"
         "  --return-to IPV4      send return audio to this host (default: none)\n"
         "  --return-port N       its port (default 41103)\n"
         "  --return-input UID    the input captured for it (default: the default input)\n"
         "Test options:\n"
         "  --return-tone HZ      a tone in place of the return input (default: off)\n"
         "  --clock-offset-us X   node clock offset from the host clock, in µs (default 0)\n"
         "  --clock-ppm X         node clock rate error, -1000 to 1000 ppm (default 0)\n"
         "  --device-ppm X        output device rate error, -1000 to 1000 ppm (default 0)\n"
         "  --pipeline-ms X       delay after the output, 0 to 500 ms, below the playout delay (default 0)\n"
         "  --drop-every N        drop the first arrival of every Nth audio packet (default: none)\n"
         "  -h, --help            this text\n"
         "\n"
         "Example: pair with the host whose terminal printed\n"
         "  Phone remote: http://192.168.1.20:41110/#t=0123456789abcdef0123456789abcdef\n"
         "  printf '%s\\n' 0123456789abcdef0123456789abcdef > ~/.quillary-token && chmod 600 ~/.quillary-token\n"
         "  quillary-node --hello http://192.168.1.20:41110 --uid net:kitchen --name Kitchen \\\n"
         "                --token-file ~/.quillary-token --key ~/.quillary-node.key\n"
         "Later starts need only: quillary-node --key ~/.quillary-node.key\n"
         "(with --port N when it is not the default): each start says hello to the host again, so\n"
         "the host finds the node on its new address or port, and says it again when the computer's\n"
         "addresses change; while the host does not answer, the node says so once, plays with its key\n"
         "and tries again every 5 s. A node without a key whose host does not answer yet waits for it\n"
         "the same way and pairs once it answers. Once paired, remove ~/.quillary-token: the node\n"
         "keeps no copy of the token, and only --pair-afresh asks for it again.\n"
         "Exit status: 0 stopped, 1 a failure a later start may mend (busy port, no audio server),\n"
         "2 bad options, 77 a refused hello or token, 78 a key, token or options file it cannot use.\n";
}

// Fits the zone lag and the jitter margin into what the pipe delay leaves of the budget. The lag
// is served first and the margin gets the rest: with a budget of 650, a lag of 500, a margin of
// 300 and a pipe of 60 leave room for 590, so the lag stays 500 and the margin is cut to 90.
NodeBudget NodeBudget::cut(int zoneLagMs, int jitterMs, int pipeMs) {
  NodeBudget b;
  // A pipe delay above the budget returns the default NodeBudget. Going on would make room
  // negative, and std::clamp is undefined when its upper bound lies below its lower one.
  if (pipeMs > NodeOptions::kBudgetMs) return b;
  // A negative pipe delay counts as 0, so it can't enlarge the room beyond the budget.
  const int room = NodeOptions::kBudgetMs - std::max(pipeMs, 0);
  b.zoneLagMs = std::clamp(zoneLagMs, 0, room);
  // Uses the lag already cut, not the one asked for, which keeps this upper bound at 0 or more and
  // the sum within room.
  b.jitterMs = std::clamp(jitterMs, 0, room - b.zoneLagMs);
  return b;
}
