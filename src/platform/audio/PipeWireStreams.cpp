// The PipeWire backend's IO: single-device streams (capture from a source, playback into a sink or
// the tap) and the IO-proc calls for streams and arrays. The process callback runs on the daemon's
// data thread; everything else on a normal thread under the thread loop's lock.
#include "platform/audio/PipeWireImpl.hpp"

#include <spa/param/audio/format-utils.h>

#include <algorithm>

using namespace pwaudio;

// Real-time: one buffer of a single-device stream. Allocates nothing, locks nothing.
void Impl::onStreamProcess(void* data) {
  auto* st = static_cast<Stream*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(st->stream);
  // No buffer is free in this cycle, so there is nothing to fill or hand back. Past this point
  // each path must reach the queue call at the end, or the stream runs short of buffers.
  if (!b) return;
  spa_data& d = b->buffer->datas[0];
  const uint32_t frameBytes = st->channels * 4u;
  uint32_t frames = 0;
  if (st->capture) {
    frames = d.chunk ? d.chunk->size / frameBytes : 0;
  } else {
    // Playback starts from what the buffer can hold and cuts it down: 65536 bytes in stereo are
    // 8192 frames, and a request for 1024 leaves 1024. A request of 0 means the daemon named no
    // amount.
    frames = d.maxsize / frameBytes;
    if (b->requested) frames = std::min<uint32_t>(frames, uint32_t(b->requested));
    frames = std::min(frames, kMaxFrames);
  }
  if (!d.data) frames = 0;
  float* samples = d.data ? static_cast<float*>(SPA_PTROFF(d.data, st->capture && d.chunk ? d.chunk->offset : 0, void)) : nullptr;
  // Silence goes in first, so a stream that is not enabled, or a callback that writes only part of
  // the buffer, never plays stale samples.
  if (!st->capture && samples) std::fill_n(samples, size_t(frames) * st->channels, 0.f);

  // Counted before enabled is read: a thread that clears enabled and then sees the count at zero
  // knows that no callback is running and none will begin. Swapping the two would open a gap
  // between them.
  st->inCallback.fetch_add(1);
  if (st->enabled.load() && st->callback && samples) {
    pw_time time{};
    pw_stream_get_time_n(st->stream, &time, sizeof(time));
    // The denominator is zero until the stream has timing, and the graph rate then stands in,
    // which also avoids a division by zero. A delay of 480 ticks at 48000 gives 10,000,000 ns.
    const uint64_t rate = time.rate.denom ? time.rate.denom : uint64_t(kGraphRate);
    const uint64_t delayNs = time.delay > 0 ? uint64_t(time.delay) * 1'000'000'000ull / rate : 0;
    AudioProcessTimes t;
    t.nowHostTime = uint64_t(time.now);
    if (st->capture) {
      // The first sample was recorded one buffer and the device delay before now.
      uint64_t back = delayNs + uint64_t(frames) * 1'000'000'000ull / rate;
      // The min keeps the unsigned subtraction from wrapping when the clock reads less than the
      // time to go back.
      t.inputHostTime = t.nowHostTime - std::min(t.nowHostTime, back);
      t.outputHostTime = t.nowHostTime;
      t.inputSampleTime = double(time.ticks);
    } else {
      t.inputHostTime = t.nowHostTime;
      t.outputHostTime = t.nowHostTime + delayNs;
      t.outputSampleTime = double(time.ticks);
    }
    // Points straight into the daemon's buffer, so the callback must not keep the pointer: it is
    // valid only until the buffer is queued again.
    st->buffer.data = samples;
    st->buffer.dataByteSize = frames * frameBytes;
    AudioBufferListView one{&st->buffer, 1};
    AudioBufferListView none{nullptr, 0};
    if (st->capture) {
      st->callback(one, none, t);
    } else {
      st->callback(none, one, t);
    }
  }
  st->inCallback.fetch_sub(1);

  if (!st->capture && d.chunk) {
    d.chunk->offset = 0;
    d.chunk->stride = int32_t(frameBytes);
    d.chunk->size = frames * frameBytes;
  }
  pw_stream_queue_buffer(st->stream, b);
}

// Also used on a stream whose connect failed. Processing is quieted first, and the listener is
// unhooked while the stream it hangs on still exists. The null at the end makes a second call skip
// the teardown.
void Impl::destroyStream(Stream& st) {
  quiesce(st);
  if (st.stream) {
    takeOffGraph(st.stream);
    spa_hook_remove(&st.listener);
    pw_stream_destroy(st.stream);
    st.stream = nullptr;
  }
}

// The handle alone is not enough: one that belongs to another device gives null, which the callers
// report as badObject.
Impl::Stream* Impl::streamFor(AudioDeviceId id, AudioProcessHandle proc) {
  auto it = streams.find(proc);
  return it == streams.end() || it->second->device != id ? nullptr : it->second.get();
}

// ---- IO ------------------------------------------------------------------------------------------------

AudioStatus PipeWireAudioSystem::doCreateProcess(AudioDeviceId id, AudioProcessCallback callback, AudioProcessHandle* proc) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  // An array gets no stream here, only the callback and a handle. Both kinds draw handles from the
  // same counter, so an array's never equals a stream's.
  if (Impl::Array* a = i.arrayByID(id)) {
    if (a->proc) return AudioError::notSupported;  // one IO callback per array
    a->callback = std::move(callback);
    a->proc = i.nextProc++;
    *proc = a->proc;
    return AudioError::ok;
  }
  Impl::Node* n = i.nodeByID(id);
  if (!n) return AudioError::badObject;
  if (n->isForeignArray(i.owner)) return AudioError::notSupported;
  auto st = std::make_unique<Impl::Stream>();
  st->impl = &i;
  st->device = id;
  st->capture = !n->isSink();
  st->channels = i.channelsOf(*n);
  // Zero channels would make the frame size zero, and onStreamProcess divides by it.
  if (st->channels == 0 || st->channels > SPA_AUDIO_MAX_CHANNELS) return AudioError::illegalOperation;
  st->callback = std::move(callback);
  st->buffer.numberChannels = st->channels;
  Props p{{PW_KEY_MEDIA_TYPE, "Audio"},
          {PW_KEY_MEDIA_CATEGORY, st->capture ? "Capture" : "Playback"},
          {PW_KEY_MEDIA_ROLE, "Production"},
          {PW_KEY_TARGET_OBJECT, i.targetOf(*n)},
          {PW_KEY_NODE_LATENCY, std::to_string(kBufferFrames) + "/48000"},
          {PW_KEY_NODE_NAME, st->capture ? std::string("quillary.capture") : std::string(kDevicePlaybackName)},
          {"node.dont-reconnect", "true"}};
  st->stream = pw_stream_new(i.core, st->capture ? "Quillary capture" : "Quillary playback", makeProperties(p));
  if (!st->stream) return AudioError::unspecified;
  static const pw_stream_events streamEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.process = Impl::onStreamProcess;
    return e;
  }();
  // The listener gets the record's bare address. It stays good when the record moves into the map
  // below, since only the owning pointer moves.
  pw_stream_add_listener(st->stream, &st->listener, &streamEvents, st.get());
  uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_audio_info_raw info{};
  info.format = SPA_AUDIO_FORMAT_F32;
  info.rate = uint32_t(kGraphRate);
  info.channels = st->channels;
  info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
  const spa_pod* params[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &info)};
  // Connected but inactive: no audio runs until the process is started. Mapped buffers give the
  // callback a plain pointer to the samples.
  auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS |
                               PW_STREAM_FLAG_INACTIVE);
  if (pw_stream_connect(st->stream, st->capture ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params,
                        1) < 0) {
    i.destroyStream(*st);
    return AudioError::illegalOperation;
  }
  i.sync();
  st->proc = i.nextProc++;
  *proc = st->proc;
  i.streams[st->proc] = std::move(st);
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doDestroyProcess(AudioDeviceId id, AudioProcessHandle proc) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  if (Impl::Array* a = i.arrayByID(id)) {
    if (a->proc != proc) return AudioError::badObject;
    // Stopped before the callback is cleared, so that it is not taken away while the array may
    // still be calling it.
    Impl::stopProcess(*a);
    a->callback = nullptr;
    a->proc = 0;
    return AudioError::ok;
  }
  Impl::Stream* st = i.streamFor(id, proc);
  if (!st) return AudioError::badObject;
  i.destroyStream(*st);
  i.streams.erase(proc);
  return AudioError::ok;
}

AudioStatus PipeWireAudioSystem::doStartProcess(AudioDeviceId id, AudioProcessHandle proc) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  if (Impl::Array* a = i.arrayByID(id)) return a->proc == proc ? Impl::startProcess(*a) : AudioError::badObject;
  Impl::Stream* st = i.streamFor(id, proc);
  return st ? Impl::startProcess(*st) : AudioError::badObject;
}

AudioStatus PipeWireAudioSystem::doStopProcess(AudioDeviceId id, AudioProcessHandle proc) {
  Impl::Lock lock(*impl_);
  Impl& i = *impl_;
  // Stopping keeps the callback and the handle, so the same handle can be started again; only
  // doDestroyProcess gives them up.
  if (Impl::Array* a = i.arrayByID(id)) {
    if (a->proc != proc) return AudioError::badObject;
    Impl::stopProcess(*a);
    return AudioError::ok;
  }
  Impl::Stream* st = i.streamFor(id, proc);
  if (!st) return AudioError::badObject;
  Impl::stopProcess(*st);
  return AudioError::ok;
}
