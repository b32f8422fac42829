// The helpers of the whole-array tests on the private PipeWire test daemon.
#include "ArrayPipeWireFixture.hpp"

#include "platform/HostClock.hpp"

namespace ArrayPipeWireTest {

void makeSink(const std::string& uid, bool stated, const std::string& extra) {
  // A sink of that name left by a test killed at its timeout (the sinks linger) goes first: two
  // devices of one name would make the array refuse its start.
  dropSink(uid);
  const std::string command = "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + uid +
                              " node.description=\"" + uid + "\" media.class=Audio/Sink object.linger=true" +
                              (stated ? " audio.channels=2 audio.position=[FL FR]" : "") + " " + extra + " }' >/dev/null";
  ASSERT_EQ(graphTool(command), 0);
}
void dropSink(const std::string& uid) { graphTool("pw-cli destroy " + uid + " >/dev/null 2>&1"); }

// A user's mono output: a null sink with a single MONO channel.
void makeMonoSink(const std::string& uid) {
  dropSink(uid);  // as in makeSink
  const std::string command = "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + uid +
                              " node.description=\"" + uid +
                              "\" media.class=Audio/Sink object.linger=true audio.channels=1 audio.position=[MONO] }' "
                              ">/dev/null";
  ASSERT_EQ(graphTool(command), 0);
}

// A four-channel recorder of the tap's left and right (FL, FR) beside the left and right
// speakers (RL, RR). It never drives the graph: it follows the tap or a speaker.
void makeProbe(const std::string& uid) {
  dropSink(uid);  // as in makeSink
  const std::string command = "pw-cli create-node adapter '{ factory.name=support.null-audio-sink node.name=" + uid +
                              " node.description=\"" + uid +
                              "\" media.class=Audio/Sink object.linger=true node.driver=false audio.channels=4 "
                              "audio.position=[FL FR RL RR] }' >/dev/null";
  ASSERT_EQ(graphTool(command), 0);
}
// The links that feed the probe.
std::vector<std::string> probeLinksOf(const std::string& probe, const std::string& left, const std::string& right) {
  return {std::string(kTap) + ":monitor_FL " + probe + ":playback_FL",
          std::string(kTap) + ":monitor_FR " + probe + ":playback_FR", left + ":monitor_FL " + probe + ":playback_RL",
          right + ":monitor_FL " + probe + ":playback_RR"};
}

// Noise on the first channel, silence on the second, 48 kHz 16-bit.
void writeNoiseWav(const std::filesystem::path& path, double seconds) {
  const uint32_t frames = uint32_t(48000 * seconds);
  std::vector<int16_t> samples(size_t(frames) * 2, 0);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12000, 12000);
  for (uint32_t i = 0; i < frames; ++i) samples[size_t(i) * 2] = int16_t(noise(rng));
  writeWav16(path, samples, 2);
}

// The output port linked to an input port ("node:port"), from pw-link's list; empty when none.
std::string feederOf(const std::string& input) {
  // A line break before the list, so that its first port is found like every other.
  const std::string links = "\n" + commandOutput("pw-link -l");
  const size_t at = links.find("\n" + input + "\n");
  if (at == std::string::npos) return "";
  const size_t from = links.find("|<- ", at + input.size() + 2);
  const size_t next = links.find('\n', at + input.size() + 2);
  if (from == std::string::npos || from > links.find('\n', next + 1)) return "";
  const size_t end = links.find('\n', from);
  return links.substr(from + 4, end - from - 4);
}

// Independent noise on both channels of a 48 kHz 16-bit file, or the same noise on both (mono).
void writeStereoNoiseWav(const std::filesystem::path& path, double seconds, bool mono) {
  const uint32_t frames = uint32_t(48000 * seconds);
  std::vector<int16_t> samples(size_t(frames) * 2, 0);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> noise(-12000, 12000);
  for (uint32_t i = 0; i < frames; ++i) {
    samples[size_t(i) * 2] = int16_t(noise(rng));
    samples[size_t(i) * 2 + 1] = mono ? samples[size_t(i) * 2] : int16_t(noise(rng));
  }
  writeWav16(path, samples, 2);
}

CrossTalk crossTalk(const std::filesystem::path& wav) {
  std::string error;
  auto signal = SimSignal::fromWavFile(wav, false, &error);
  if (!signal || !signal->samples) return {};
  const auto& s = *signal->samples;
  const size_t frames = s.size() / 4;
  constexpr size_t span = 12000;
  auto at = [&](size_t frame, int channel) { return double(s[4 * frame + size_t(channel)]); };
  // One stretch of `span` frames from `from`. A graph starved of CPU drops or repeats cycles, and
  // a stretch with such a glitch correlates worse than the graph plays: each stretch is measured,
  // the one with the worst match of the left speaker with the tap's left is left out (one glitch
  // is allowed, a fault present in two stretches of three is not), and the others are answered
  // together: the weakest own-channel match and the strongest cross-talk among them.
  auto measure = [&](size_t from) {
    auto correlation = [&](int tapChannel, int speakerChannel, int lag) {
      double sum = 0, e1 = 0, e2 = 0;
      for (size_t i = from; i < from + span; ++i) {
        const double x = at(i, tapChannel), y = at(i + size_t(lag), speakerChannel);
        sum += x * y;
        e1 += x * x;
        e2 += y * y;
      }
      return e1 > 0 && e2 > 0 ? std::fabs(sum) / std::sqrt(e1 * e2) : 0.0;
    };
    // The left speaker against the tap's left at every lag. A cycle the program misses while
    // the stretch records (its thread starved of CPU) moves the speakers' delay by a block
    // within the stretch, which splits the match between two lags; the two strongest peaks
    // (32 frames or more apart) are added, so a stretch with one such step still reads as the
    // left, while a speaker that carries something else matches at no lag (0.02 or so at each).
    // The other channel is read at the same two lags and added alike: read at the strongest
    // alone, a mono player's speakers in a stretch so split would match their other channel by
    // only part of what they match their own.
    CrossTalk out;
    std::vector<double> byLag(8193);
    for (int lag = 0; lag <= 8192; ++lag) {
      byLag[size_t(lag)] = correlation(0, 2, lag);
      if (byLag[size_t(lag)] > byLag[size_t(out.lag)]) out.lag = lag;
    }
    int secondLag = -1;
    for (int lag = 0; lag <= 8192; ++lag)
      if (std::abs(lag - out.lag) >= 32 && (secondLag < 0 || byLag[size_t(lag)] > byLag[size_t(secondLag)]))
        secondLag = lag;
    out.ownChannel = byLag[size_t(out.lag)] + byLag[size_t(secondLag)];
    const auto other = [&](int lag) { return std::max(correlation(1, 2, lag), correlation(0, 3, lag)); };
    out.otherChannel = other(out.lag) + other(secondLag);
    double eL = 0, eR = 0;
    for (size_t i = from; i < from + span; ++i) {
      eL += at(i, 2) * at(i, 2);
      eR += at(i, 3) * at(i, 3);
    }
    out.quieterRms = std::sqrt(std::min(eL, eR) / double(span));
    return out;
  };
  std::vector<CrossTalk> stretches;
  for (size_t from = 4096; from + span + 8192 <= frames; from += span) stretches.push_back(measure(from));
  if (stretches.empty()) return {};
  std::sort(stretches.begin(), stretches.end(),
            [](const CrossTalk& a, const CrossTalk& b) { return a.ownChannel < b.ownChannel; });
  if (stretches.size() > 1) stretches.erase(stretches.begin());
  CrossTalk out = stretches.back();  // the cleanest gives the delay
  for (const CrossTalk& talk : stretches) {
    out.ownChannel = std::min(out.ownChannel, talk.ownChannel);
    out.otherChannel = std::max(out.otherChannel, talk.otherChannel);
    out.quieterRms = std::min(out.quieterRms, talk.quieterRms);
  }
  return out;
}

CrossTalk ArrayPipeWire::measureCrossTalk(const std::string& probe, const std::string& when) {
  const auto recording = dir / ("speakers" + std::to_string(++recordings) + ".wav");
  Child recorder(sinkRecorder(probe, 4, recording));
  // Three stretches of a quarter of a second, each with room for the speakers' delay.
  EXPECT_TRUE(runUntil([&] { return recordingsHold({recording}, 4, 1.1); }, 30))
      << when << ": the recorder did not record 1.1 s; the graph:\n"
      << graphNow({probe, "pw-record", kTap});
  recorder.stop();
  const CrossTalk talk = crossTalk(recording);
  std::printf("%s: each speaker's correlation with the other channel at most %.3f, the left with its own %.3f "
              "(delay %d frames, quieter RMS %.4f)\n",
              when.c_str(), talk.otherChannel, talk.ownChannel, talk.lag, talk.quieterRms);
  return talk;
}

GraphTimeline::GraphTimeline(std::vector<std::string> watched) : watched_(std::move(watched)) {
  thread_ = std::thread([this] {
    std::set<std::string> links;
    std::map<std::string, std::string> defaults;
    while (!stop_) {
      read(links, defaults);
      std::this_thread::sleep_for(50ms);
    }
  });
}

GraphTimeline::~GraphTimeline() {
  stop_ = true;
  thread_.join();
}

double GraphTimeline::seconds() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from_).count();
}

void GraphTimeline::note(const std::string& line) {
  char at[32];
  std::snprintf(at, sizeof at, "%8.3f s  ", seconds());
  std::lock_guard<std::mutex> lock(mutex_);
  notes_.push_back(at + line);
}

void GraphTimeline::mark(const std::string& step) { note("-- " + step); }

void GraphTimeline::read(std::set<std::string>& links, std::map<std::string, std::string>& defaults) {
  // pw-link -l lists each output port with the input ports it feeds ("  |-> node:port") and each
  // input port with its feeders ("  |<- node:port"): the output side names every link once.
  std::set<std::string> now;
  std::istringstream list(commandOutput("pw-link -lo 2>/dev/null"));
  std::string line, port;
  while (std::getline(list, line)) {
    if (line.rfind("  |-> ", 0) != 0) {
      port = line;
      continue;
    }
    const std::string link = port + " -> " + line.substr(6);
    const auto names = [&](const std::string& w) { return link.find(w) != std::string::npos; };
    if (std::any_of(watched_.begin(), watched_.end(), names)) now.insert(link);
  }
  for (const auto& link : now) {
    if (!links.count(link)) note("+ " + link);
  }
  for (const auto& link : links) {
    if (!now.count(link)) note("- " + link);
  }
  links = std::move(now);
  std::map<std::string, std::string> values;
  std::istringstream metadata(commandOutput("pw-metadata -n default 2>/dev/null"));
  while (std::getline(metadata, line)) {
    // "update: id:0 key:'default.audio.sink' value:'{...}' type:'...'": the subject and key name it.
    const size_t key = line.find("id:");
    const size_t value = line.find(" value:'");
    const size_t end = value == std::string::npos ? value : line.find("' type:", value);
    if (key == std::string::npos || end == std::string::npos) continue;
    values[line.substr(key, value - key)] = line.substr(value + 8, end - value - 8);
  }
  for (const auto& [name, text] : values) {
    if (!defaults.count(name) || defaults[name] != text) note(name + " = " + text);
  }
  for (const auto& [name, text] : defaults) {
    if (!values.count(name)) note(name + " gone");
  }
  defaults = std::move(values);
}

std::string GraphTimeline::report() {
  std::string out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& line : notes_) out += line + "\n";
  }
  return out + graphNow(watched_);
}

std::string graphNow(const std::vector<std::string>& watched) {
  std::string out = "== pw-link -l\n" + commandOutput("pw-link -l 2>&1");
  out += "== pw-metadata -n default\n" + commandOutput("pw-metadata -n default 2>&1");
  // What the session manager said of the watched nodes since the daemon last started, above its
  // debug lines (the daemon script has it log at debug level; those lines begin with D).
  std::string pattern = "target|pending|picked|waiting|session manager:|wireplumber|^[EFC] ";
  for (const auto& name : watched) pattern += "|" + name;
  out += "== the daemon's log\n" + commandOutput("grep -av '^[DT] ' " QUILLARY_PW_TEST_DIR "/daemon.log | grep -aE '" +
                                                 pattern + "' | tail -n 80");
  for (const auto& name : watched) {
    out += "== nodes named *" + name + "*, with their state\n";
    // pw-cli lists each node as a line "\tid N, type ..." followed by its properties; its info
    // on one node tells the node's state (running, idle, suspended, error).
    const std::string ids = commandOutput(
        "pw-cli ls Node 2>&1 | awk '/^\\tid /{id=$2; sub(\",\", \"\", id)} /node.name = \"[^\"]*" + name +
        "/{print id}'");
    std::istringstream list(ids);
    for (std::string id; std::getline(list, id);) {
      out += commandOutput("pw-cli info " + id +
                           " 2>&1 | grep -E '^\\s*(id|\\*?\\s*state|\\*?\\s*error):|"
                           "node\\.(name|driver|group|link-group)|target\\.object|media\\.class'");
    }
  }
  return out;
}

double firstLoudAt(const std::filesystem::path& wav, uint32_t channels, float level) {
  auto signal = SimSignal::fromWavFile(wav, false, nullptr);
  if (!signal || !signal->samples) return -1;
  const auto& s = *signal->samples;
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) > level) return double(i / std::max<uint32_t>(channels, 1)) / 48000.0;
  }
  return -1;
}

double recordedSeconds(const std::filesystem::path& wav, uint32_t channels) {
  std::error_code error;
  const auto size = std::filesystem::file_size(wav, error);
  return error || size < 44 ? 0.0 : double(size - 44) / (4.0 * channels) / 48000.0;
}

Silence longestSilence(const std::filesystem::path& wav, uint32_t channels, float level, double from) {
  Silence longest;
  auto signal = SimSignal::fromWavFile(wav, false, nullptr);
  if (!signal || !signal->samples || channels == 0) return longest;
  const auto& s = *signal->samples;
  const size_t frames = s.size() / channels;
  bool heard = false;
  size_t quietFrom = 0;
  for (size_t f = size_t(std::max(from, 0.0) * 48000); f < frames; ++f) {
    bool loud = false;
    for (uint32_t c = 0; c < channels; ++c) loud = loud || std::fabs(s[f * channels + c]) > level;
    if (!loud) continue;
    // A quiet run ends here; one before the first loud frame is the recorder coming up.
    if (heard && f - quietFrom > longest.frames) longest = {f - quietFrom, double(quietFrom) / 48000.0};
    heard = true;
    quietFrom = f + 1;
  }
  return longest;
}

Silence silenceNotFromTheTap(const std::filesystem::path& wav, double from) {
  constexpr float kQuiet = 1e-4f;
  constexpr size_t kQuantum = 512;
  Silence longest;
  auto signal = SimSignal::fromWavFile(wav, false, nullptr);
  if (!signal || !signal->samples) return longest;
  const auto& s = *signal->samples;
  const size_t frames = s.size() / 4, first = size_t(std::max(from, 0.0) * 48000);
  const auto tap = [&](size_t f) { return s[4 * f]; };
  const auto speaker = [&](size_t f) { return s[4 * f + 2]; };
  // The speaker's delay: the lag at which a tenth of a second of the tap best matches it.
  constexpr size_t kSpan = 4800, kMaxLag = 8192;
  if (frames < first + kSpan + kMaxLag) return longest;
  size_t lag = 0;
  double best = -1;
  for (size_t l = 0; l <= kMaxLag; ++l) {
    double sum = 0;
    for (size_t i = first; i < first + kSpan; ++i) sum += double(tap(i)) * speaker(i + l);
    if (std::fabs(sum) > best) best = std::fabs(sum), lag = l;
  }
  // quietBefore[f]: how many of the tap's frames before f were quiet.
  std::vector<size_t> quietBefore(frames + 1, 0);
  for (size_t f = 0; f < frames; ++f) quietBefore[f + 1] = quietBefore[f] + (std::fabs(tap(f)) <= kQuiet ? 1 : 0);
  const auto tapQuietNear = [&](size_t f) {
    if (f < lag) return false;
    const size_t at = f - lag, lo = at > kQuantum ? at - kQuantum : 0, hi = std::min(frames, at + kQuantum + 1);
    return quietBefore[hi] > quietBefore[lo];
  };
  longest.lag = lag;
  bool heard = false;
  size_t run = 0;
  for (size_t f = first; f < frames; ++f) {
    const bool quiet = std::fabs(speaker(f)) <= kQuiet;
    if (quiet && heard && !tapQuietNear(f)) {
      ++run;
      continue;
    }
    if (run > longest.frames) longest.frames = run, longest.at = double(f - run) / 48000.0;
    if (run >= 2) longest.total += run, longest.runs.push_back({f - run, run});
    run = 0;
    heard = heard || !quiet;
  }
  return longest;
}

RecordingClock::RecordingClock(std::filesystem::path wav, uint32_t channels) {
  thread_ = std::thread([this, wav = std::move(wav), channels] {
    while (!stopping_.load()) {
      std::error_code error;
      const auto size = std::filesystem::file_size(wav, error);
      const size_t frames = error || size < 44 ? 0 : size_t(size - 44) / (4 * channels);
      readings_.emplace_back(HostClock::now(), frames);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
}

void RecordingClock::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<std::pair<size_t, size_t>> RecordingClock::framesAround(uint64_t ns) const {
  const auto after = std::lower_bound(readings_.begin(), readings_.end(), ns,
                                      [](const std::pair<uint64_t, size_t>& r, uint64_t t) { return r.first < t; });
  if (after == readings_.begin() || after == readings_.end()) return std::nullopt;
  return std::make_pair(std::prev(after)->second, after->second);
}

size_t silenceNotCredited(const std::vector<SilentRun>& runs, const std::vector<SkipInRecording>& skips, size_t slack) {
  std::vector<size_t> credit(runs.size(), 0);
  for (const auto& skip : skips) {
    const size_t from = skip.from > slack ? skip.from - slack : 0, to = skip.to + slack;
    size_t left = skip.frames;
    for (size_t r = 0; r < runs.size() && left > 0; ++r) {
      if (runs[r].at >= to || runs[r].at + runs[r].frames <= from) continue;
      const size_t given = std::min(left, runs[r].frames - std::min(runs[r].frames, credit[r]));
      credit[r] += given;
      left -= given;
    }
  }
  size_t left = 0;
  for (size_t r = 0; r < runs.size(); ++r) left += runs[r].frames - std::min(runs[r].frames, credit[r]);
  return left;
}

// How many sinks the graph lists.
size_t sinkCount() {
  const std::string nodes = commandOutput("pw-cli ls Node");
  size_t count = 0;
  for (size_t at = nodes.find("\"Audio/Sink\""); at != std::string::npos; at = nodes.find("\"Audio/Sink\"", at + 1)) {
    ++count;
  }
  return count - (nodes.find(std::string("\"") + kFront + "\"") != std::string::npos ? 1 : 0);
}

}  // namespace ArrayPipeWireTest
