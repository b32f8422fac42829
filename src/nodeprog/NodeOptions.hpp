#pragma once
// NodeOptions: the command line of quillary-node, parsed and checked. Every problem is one
// sentence; the program prints it and exits non-zero.
//
//   --port N            audio port (UDP), 41100 by default; 0 picks a free port
//   --bind ADDRESS      IPv4 address to listen on, every address by default
//   --ifs-port N        interface-map port, 41106 by default; --no-ifs turns it off
//   --key PATH          pairing key file (owner-only); the key never goes on the command line;
//                       a keyed node keeps the host's link beside it and says hello at each start
//   --netinfo-key PATH  shared interface-map key file (owner-only)
//   --playout-ms N      playout delay answered in time sync, 40 to 650 (default 60)
//   --zone-lag-ms N --jitter-ms N   what the node asks of the host for its zone lag and jitter
//                       margin; cut so that with the playout delay they stay within 650 ms
//   --channels N        output channels, 1 to 6 (default 2)
//   --output NAME       output backend: device (default: the audio system's default output, or
//                       --device UID), capture (--capture PATH selects it), sim
//   --mirror-port N     window-stream port (UDP), 41104 by default; 0 picks a free port;
//                       --no-mirror turns it off
//   --mirror-out PATH   file or FIFO the window stream (Annex-B H.264) is written to (a file
//                       stops growing at 256 MiB); without it the datagrams are counted and dropped
//   --return-to IPV4    the host that return audio is sent to (--return-port N, 41103 by
//                       default), captured from --return-input UID (the default input when absent)
//   --hello URL         pairs with the host's web remote (http only) before serving: needs
//                       --uid ID, --token-file PATH (owner-only) and --key PATH (where an issued
//                       key is kept); --name NAME is shown to the user
//   --pair-afresh       the user's act that lets the node take a new key: its hello is a first
//                       pairing (with the token) and an issued key replaces the one held
//   Test options: --return-tone HZ (a tone in place of the return input), --clock-offset-us X, --clock-ppm X (the node clock against the host clock),
//   --pipeline-ms X (delay after the output), --device-ppm X (output device rate),
//   --drop-every N (drop the first arrival of every Nth audio packet).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct NodeOptions {
  static constexpr int kBudgetMs = 650;

  uint16_t port = 41100;
  std::string bind = "0.0.0.0";
  std::optional<uint16_t> ifsPort = 41106;
  std::string keyPath;
  std::string netinfoKeyPath;
  int playoutMs = 60;
  int zoneLagMs = 0;
  int jitterMs = 0;
  int channels = 2;
  std::string output = "device";
  std::string deviceUID;
  std::string capturePath;
  std::optional<uint16_t> mirrorPort = 41104;
  std::string mirrorOut;
  std::string returnTo;
  uint16_t returnPort = 41103;
  std::string returnInput;
  double returnToneHz = 0;
  std::string helloURL;
  std::string tokenFile;
  std::string uid;
  std::string name;
  double clockOffsetUs = 0;
  double clockPpm = 0;
  double pipelineMs = 0;
  double devicePpm = 0;
  int dropEvery = 0;
  bool pairAfresh = false;
  bool help = false;

  // Parses args (without the program name). None with a sentence in error.
  static std::optional<NodeOptions> parse(const std::vector<std::string>& args, std::string* error);
  // The usage lines (after a bad argument).
  static std::string usage();
  // The --help text: every option with its default, and a pairing example.
  static std::string helpText();
};

// The zone lag and jitter margin cut to the node's playout budget: lag + jitter + pipeline
// within 650 ms (the lag first, then the margin; a pipeline beyond 650 ms leaves both 0).
struct NodeBudget {
  int zoneLagMs = 0;
  int jitterMs = 0;
  static NodeBudget cut(int zoneLagMs, int jitterMs, int pipeMs);
};
