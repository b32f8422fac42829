// A player that reads the latency it is told, as a video player does: it plays quiet stereo noise
// into the default output through one of the three ways a player reaches the graph, and prints
// every 100 ms the latency that way reports between what it plays now and the device, in frames
// at 48 kHz, until it is stopped (SIGINT or SIGTERM).
//   pipewire_latency_reader native [target]   a PipeWire stream: pw_stream_get_time_n's delay;
//                                    with a target, it asks for that node (a player told to
//                                    play to one output) instead of the default
//   pipewire_latency_reader pulse    a pulse stream (PULSE_SERVER): its timing info's sink latency
//   pipewire_latency_reader alsa     an ALSA stream on the "pipewire" device: snd_pcm_delay less
//                                    the frames still in its own buffer
// Each line reads "latency <frames>"; nothing is printed before the stream runs. Exit status 2
// when the way cannot be opened.
#include <alsa/asoundlib.h>
#include <pipewire/pipewire.h>
#include <pulse/pulseaudio.h>
#include <spa/param/audio/format-utils.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kRate = 48000;
std::atomic<bool> stopping{false};
uint32_t seed = 1;

void fillNoise(float* dst, size_t samples) {
  for (size_t i = 0; i < samples; ++i) {
    seed = seed * 1664525u + 1013904223u;
    dst[i] = float(int32_t(seed >> 8) - (1 << 23)) / float(1 << 23) * 0.05f;
  }
}

void report(long long frames) {
  std::printf("latency %lld\n", frames);
  std::fflush(stdout);
}

// ---- A PipeWire stream ----

struct Native {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
};

void nativeProcess(void* data) {
  auto* n = static_cast<Native*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(n->stream);
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  if (d.data) {
    uint32_t frames = d.maxsize / (2 * sizeof(float));
    if (b->requested) frames = SPA_MIN(uint32_t(b->requested), frames);
    fillNoise(static_cast<float*>(d.data), 2 * size_t(frames));
    d.chunk->offset = 0;
    d.chunk->stride = 2 * sizeof(float);
    d.chunk->size = frames * 2 * sizeof(float);
  }
  pw_stream_queue_buffer(n->stream, b);
}

void nativeTimer(void* data, uint64_t) {
  auto* n = static_cast<Native*>(data);
  if (stopping) pw_main_loop_quit(n->loop);
  pw_time t{};
  if (pw_stream_get_time_n(n->stream, &t, sizeof t) < 0 || t.rate.denom == 0 || t.now == 0) return;
  report(static_cast<long long>(t.delay) * kRate * t.rate.num / t.rate.denom);
}

int runNative(int argc, char** argv) {
  const std::string target = argc > 2 ? argv[2] : "";
  pw_init(&argc, &argv);
  Native n;
  n.loop = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(n.loop);
  static const pw_stream_events events = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = nativeProcess;
    return e;
  }();
  pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                          PW_KEY_MEDIA_ROLE, "Movie", nullptr);
  if (!target.empty()) pw_properties_set(props, PW_KEY_TARGET_OBJECT, target.c_str());
  n.stream = pw_stream_new_simple(loop, "latency-reader", props, &events, &n);
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = kRate;
  info.channels = 2;
  info.position[0] = SPA_AUDIO_CHANNEL_FL;
  info.position[1] = SPA_AUDIO_CHANNEL_FR;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  if (pw_stream_connect(n.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                        pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                        PW_STREAM_FLAG_RT_PROCESS),
                        params, 1) < 0) {
    std::fprintf(stderr, "pipewire_latency_reader: the PipeWire stream could not connect\n");
    return 2;
  }
  spa_source* timer = pw_loop_add_timer(loop, nativeTimer, &n);
  timespec every{0, 100'000'000};
  pw_loop_update_timer(loop, timer, &every, &every, false);
  pw_main_loop_run(n.loop);
  pw_stream_destroy(n.stream);
  pw_main_loop_destroy(n.loop);
  pw_deinit();
  return 0;
}

// ---- A pulse stream ----

void pulseWrite(pa_stream* s, size_t bytes, void*) {
  std::vector<float> samples(bytes / sizeof(float));
  fillNoise(samples.data(), samples.size());
  pa_stream_write(s, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

void pulseTiming(pa_stream* s, int success, void*) {
  const pa_timing_info* t = success ? pa_stream_get_timing_info(s) : nullptr;
  if (t && t->playing) report(static_cast<long long>(t->sink_usec) * kRate / 1000000);
}

int runPulse() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "latency-reader");
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) {
    std::fprintf(stderr, "pipewire_latency_reader: no pulse server: %s\n", pa_strerror(pa_context_errno(context)));
    return 2;
  }
  pa_stream* stream = nullptr;
  auto last = std::chrono::steady_clock::now();
  while (!stopping) {
    if (pa_mainloop_iterate(loop, 0, nullptr) < 0) break;
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      std::fprintf(stderr, "pipewire_latency_reader: the pulse server went: %s\n",
                   pa_strerror(pa_context_errno(context)));
      return 2;
    }
    if (state == PA_CONTEXT_READY && !stream) {
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
      stream = pa_stream_new(context, "latency-reader", &spec, nullptr);
      pa_stream_set_write_callback(stream, pulseWrite, nullptr);
      // A player's buffer of 100 ms.
      const pa_buffer_attr attr{uint32_t(-1), uint32_t(kRate / 10 * 2 * sizeof(float)), uint32_t(-1), uint32_t(-1),
                                uint32_t(-1)};
      pa_stream_connect_playback(stream, nullptr, &attr, pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY), nullptr,
                                 nullptr);
    }
    const auto now = std::chrono::steady_clock::now();
    if (stream && pa_stream_get_state(stream) == PA_STREAM_READY && now - last >= std::chrono::milliseconds(100)) {
      last = now;
      if (pa_operation* op = pa_stream_update_timing_info(stream, pulseTiming, nullptr)) pa_operation_unref(op);
    }
    if (stream && pa_stream_get_state(stream) == PA_STREAM_FAILED) {
      std::fprintf(stderr, "pipewire_latency_reader: the pulse stream failed\n");
      return 2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (stream) pa_stream_unref(stream);
  pa_context_disconnect(context);
  pa_context_unref(context);
  pa_mainloop_free(loop);
  return 0;
}

// ---- An ALSA stream ----

int runAlsa() {
  snd_pcm_t* pcm = nullptr;
  if (snd_pcm_open(&pcm, "pipewire", SND_PCM_STREAM_PLAYBACK, 0) < 0) {
    std::fprintf(stderr, "pipewire_latency_reader: no ALSA device \"pipewire\" (is pipewire-alsa installed?)\n");
    return 2;
  }
  // A player's buffer of 100 ms.
  if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, kRate, 1, 100000) < 0) {
    std::fprintf(stderr, "pipewire_latency_reader: the ALSA stream refused 48 kHz stereo\n");
    return 2;
  }
  snd_pcm_uframes_t bufferSize = 0, periodSize = 0;
  snd_pcm_get_params(pcm, &bufferSize, &periodSize);
  std::vector<float> samples(size_t(periodSize) * 2);
  auto last = std::chrono::steady_clock::now();
  while (!stopping) {
    fillNoise(samples.data(), samples.size());
    snd_pcm_sframes_t written = snd_pcm_writei(pcm, samples.data(), periodSize);
    if (written < 0) snd_pcm_recover(pcm, int(written), 1);
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(100)) continue;
    last = now;
    snd_pcm_sframes_t avail = 0, delay = 0;
    if (snd_pcm_avail_delay(pcm, &avail, &delay) < 0 || snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING) continue;
    // The delay counts the frames still waiting in the player's own buffer; what is left is the
    // latency the device side reports.
    report(static_cast<long long>(delay) - (static_cast<long long>(bufferSize) - avail));
  }
  snd_pcm_close(pcm);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that takes its signals through a signal descriptor has them blocked, and a spawned
  // program inherits that mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_UNBLOCK, &stopSignals, nullptr);
  std::signal(SIGINT, [](int) { stopping = true; });
  std::signal(SIGTERM, [](int) { stopping = true; });
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "native") return runNative(argc, argv);
  if (mode == "pulse") return runPulse();
  if (mode == "alsa") return runAlsa();
  std::fprintf(stderr, "usage: pipewire_latency_reader native [target]|pulse|alsa\n");
  return 2;
}
