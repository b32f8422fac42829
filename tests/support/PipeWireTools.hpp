#pragma once
// Helpers of the tests that run against the private PipeWire test daemon: a child program
// (pw-play, pw-record) stopped when it goes away, a tone file to play, the peaks of a recording
// and a command's output. Header-only.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/SimSignal.hpp"

extern char** environ;

namespace PipeWireTools {

// A child process of the test, stopped (SIGINT, then waited for) when it goes away. One that
// does not end within 10 s of its SIGINT is killed, saying so: a player or recorder stuck on a
// graph that never answers it would otherwise hold the test until its timeout.
struct Child {
  pid_t pid = 0;
  std::string name;
  explicit Child(std::vector<std::string> args) : name(args.empty() ? "" : args[0]) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = 0;
  }
  void stop() {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        std::printf("%s (pid %d) did not end within 10 s of SIGINT: killed\n", name.c_str(), int(pid));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = 0;
  }
  int wait() {
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    pid = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() { stop(); }
};

// Interleaved 16-bit samples as a 48 kHz PCM WAV file.
inline void writeWav16(const std::filesystem::path& path, const std::vector<int16_t>& samples, uint16_t channels) {
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  const uint32_t bytes = uint32_t(samples.size() * 2);
  f.write("RIFF", 4);
  u32(36 + bytes);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(channels);
  u32(48000);
  u32(48000u * 2u * channels);
  u16(uint16_t(2 * channels));
  u16(16);
  f.write("data", 4);
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(bytes));
}

// A 1 kHz tone at half scale on the first channel, silence on the others.
inline void writeToneWav(const std::filesystem::path& path, double seconds, uint16_t channels = 2) {
  const uint32_t frames = uint32_t(48000 * seconds);
  std::vector<int16_t> samples(size_t(frames) * channels, 0);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[size_t(i) * channels] = int16_t(16384 * std::sin(2 * M_PI * 1000.0 * i / 48000.0));
  }
  writeWav16(path, samples, channels);
}

// Peak per channel of a recorded WAV file.
inline std::vector<float> peaks(const std::filesystem::path& path, uint32_t channels) {
  std::string error;
  auto signal = SimSignal::fromWavFile(path, false, &error);
  EXPECT_TRUE(signal) << error;
  std::vector<float> out(channels, 0.f);
  if (!signal || !signal->samples) return out;
  const auto& s = *signal->samples;
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t c = uint32_t(i % signal->sampleChannels);
    if (c < channels) out[c] = std::max(out[c], std::fabs(s[i]));
  }
  return out;
}

// A recorder of what a sink (or a probe sink) plays, as `channels` float channels at 48 kHz.
// Pinned, it stays on that sink: the session manager (WirePlumber 0.4) makes a stream whose
// target is the default output when it is linked follow the default from then on, and moves it
// with the default to another sink. A pinned recorder is never moved, and its target must be
// listed when it starts.
inline std::vector<std::string> sinkRecorder(const std::string& target, int channels, const std::filesystem::path& path,
                                             bool pinned = false) {
  return {"pw-record", "--target", target, "-P",
          pinned ? "{ stream.capture.sink=true node.dont-reconnect=true }" : "{ stream.capture.sink=true }", "--rate",
          "48000", "--channels", std::to_string(channels), "--format", "f32", path.string()};
}

// Whether every recording already holds `seconds` of `channels` float channels (a recorder's WAV
// file grows as it records, however long the recorder took to come up and be linked).
inline bool recordingsHold(std::initializer_list<std::filesystem::path> recordings, int channels, double seconds) {
  const std::uintmax_t wanted = 44 + std::uintmax_t(seconds * 48000) * std::uintmax_t(channels) * 4;
  for (const auto& recording : recordings) {
    std::error_code error;
    const auto size = std::filesystem::file_size(recording, error);
    if (error || size < wanted) return false;
  }
  return true;
}

// A graph tool (pw-cli, pw-metadata, wpctl) waits until the session manager admits it. One that
// came while the session manager was busy and saw it end (WirePlumber restarting after a fault,
// or the daemon's outage under way) is never answered: it waits for good, and so would the test
// behind it. So every command of the graph runs under timeout(1), which ends its whole process
// group after kToolSeconds; a command cut so says which, with what the daemon's log says of the
// session manager, the state of the test graph's processes (a session manager that is alive
// but does not answer: sleeping on something, or running and starved), the session manager's
// last log lines and its threads' stacks (what it sleeps in), and answers exit status 124 (137
// when it had to be killed). The whole log is kept beside the test graph's folder, whose next
// start would wipe it.
constexpr int kToolSeconds = 15;

struct ToolRun {
  int status = -1;
  bool cut = false;
  std::string output;
};

// A shell command under timeout(1), its output and whether it was cut; nothing more.
inline ToolRun runBounded(const std::string& command, int seconds) {
  std::string quoted = "'";
  for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  ToolRun run;
  FILE* p = popen(("timeout -k 2 " + std::to_string(seconds) + " sh -c " + quoted).c_str(), "r");
  if (!p) return run;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) run.output.append(buf.data(), n);
  const int status = pclose(p);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.cut = run.status == 124 || run.status == 137;
  return run;
}

inline ToolRun runTool(const std::string& command, int seconds = kToolSeconds) {
  ToolRun run = runBounded(command, seconds);
  if (run.cut) {
    std::string said, processes;
#ifdef QUILLARY_PW_TEST_DIR
    said = runBounded("grep -a 'session manager:' " QUILLARY_PW_TEST_DIR "/daemon.log | tail -n 5", 5).output;
    // The daemon script starts the graph in a session of its own, whose id it keeps in pgid. The
    // daemon's own log lines begin with "[", the session manager's with its level's letter and
    // the time.
    processes = runBounded("ps -o pid,stat,etime,time,wchan:24,comm --sid \"$(cat " QUILLARY_PW_TEST_DIR
                           "/pgid)\" 2>&1; echo '-- the daemon log ends:'; grep -a '^\\[' " QUILLARY_PW_TEST_DIR
                           "/daemon.log | tail -n 12; echo '-- the session manager said last (its lines in that "
                           "log):'; grep -aE '^[A-Z] [0-9]{2}:[0-9]{2}:' " QUILLARY_PW_TEST_DIR
                           "/daemon.log | tail -n 40 | cut -c1-300",
                           5)
                    .output;
    processes += runBounded("kept=" QUILLARY_PW_TEST_DIR "-cut-$(date +%s.%N).log; cp " QUILLARY_PW_TEST_DIR
                            "/daemon.log \"$kept\" && echo \"-- the whole log is kept in $kept\"",
                            5)
                     .output;
    processes += runBounded("command -v gdb >/dev/null || exit 0; for pid in $(ps -o pid=,comm= --sid \"$(cat " QUILLARY_PW_TEST_DIR
                            "/pgid)\" | awk '$2 == \"wireplumber\" {print $1}'); do echo \"-- the session manager's "
                            "threads (pid $pid):\"; gdb -p \"$pid\" -batch -nx -ex 'thread apply all bt 16' 2>/dev/null "
                            "| grep -E '^(Thread|#)'; done",
                            30)
                     .output;
#endif
    std::printf("no answer from the graph within %d s, cut: %s\nthe session manager's restarts since the daemon "
                "started:\n%sthe test graph's processes:\n%s",
                seconds, command.c_str(), said.empty() ? "  none\n" : said.c_str(), processes.c_str());
  }
  return run;
}

// What a command prints, cut as runTool cuts it.
inline std::string commandOutput(const std::string& command) { return runTool(command).output; }
// A command's exit status, cut as runTool cuts it: std::system for the graph's tools.
inline int graphTool(const std::string& command) { return runTool(command).status; }

// The user's own card: a lingering stereo null sink above every other sink for the session
// manager. True when the daemon made it.
inline bool makeUsersCard(const std::string& name, const std::string& description) {
  return std::system(("pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + name +
                      " node.description=\"" + description +
                      "\" media.class=Audio/Sink object.linger=true audio.channels=2 audio.position=[FL FR] "
                      "priority.session=5000 }' >/dev/null")
                         .c_str()) == 0;
}

// Whether port ("node:port") is linked, either way, with a port of a program whose node name
// begins with `program` ("pw-record", "pw-play"), from pw-link's list.
inline bool linkedWith(const std::string& port, const std::string& program) {
  const std::string links = "\n" + commandOutput("pw-link -l") + "\n";
  size_t at = links.find("\n" + port + "\n");
  if (at == std::string::npos) return false;
  for (at = links.find('\n', at + 1); at + 1 < links.size() && links.compare(at + 1, 2, "  ") == 0;
       at = links.find('\n', at + 1)) {
    const std::string line = links.substr(at + 1, links.find('\n', at + 1) - at - 1);
    if (line.size() > 6 && line.compare(6, program.size(), program) == 0) return true;
  }
  return false;
}

// Polls every 25 ms until the state holds; false when it did not within `seconds`.
template <class F>
bool pollUntil(F holds, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

}  // namespace PipeWireTools
