#pragma once
// The shape the audio IO path passes around: a list of buffers, each holding interleaved float
// samples for a number of channels. AudioBufferListView points at memory owned elsewhere (the
// audio system's buffers in the IO callback); OwnedAudioBufferList owns zeroed memory of its
// own (offline renders and tests). Views are plain data: real-time safe to read and write.
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

struct AudioBuffer {
  uint32_t numberChannels = 0;
  uint32_t dataByteSize = 0;  // bytes of float data: frames * numberChannels * 4
  float* data = nullptr;

  uint32_t frames() const { return numberChannels ? dataByteSize / (4u * numberChannels) : 0; }
  uint32_t sampleCount() const { return dataByteSize / 4u; }
};

struct AudioBufferListView {
  AudioBuffer* buffers = nullptr;
  uint32_t count = 0;

  AudioBuffer& operator[](uint32_t i) const { return buffers[i]; }
  AudioBuffer* begin() const { return buffers; }
  AudioBuffer* end() const { return buffers + count; }
  // Channels across all buffers.
  uint32_t totalChannels() const {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) n += buffers[i].numberChannels;
    return n;
  }
};

class OwnedAudioBufferList {
 public:
  struct Shape {
    uint32_t channels;
    uint32_t frames;
  };

  OwnedAudioBufferList() = default;
  // One buffer per shape, e.g. {{2, 512}} holds 1024 zero floats in 4096 bytes, 2 channels.
  OwnedAudioBufferList(std::initializer_list<Shape> shapes);
  explicit OwnedAudioBufferList(const std::vector<Shape>& shapes);
  OwnedAudioBufferList(const OwnedAudioBufferList& other);
  OwnedAudioBufferList& operator=(const OwnedAudioBufferList& other);
  OwnedAudioBufferList(OwnedAudioBufferList&&) noexcept = default;
  OwnedAudioBufferList& operator=(OwnedAudioBufferList&&) noexcept = default;

  AudioBufferListView view() { return AudioBufferListView{buffers_.data(), uint32_t(buffers_.size())}; }
  uint32_t count() const { return uint32_t(buffers_.size()); }
  AudioBuffer& buffer(uint32_t i) { return buffers_[i]; }
  const AudioBuffer& buffer(uint32_t i) const { return buffers_[i]; }
  std::vector<float>& samples(uint32_t i) { return storage_[i]; }
  const std::vector<float>& samples(uint32_t i) const { return storage_[i]; }
  void zero();

 private:
  void build(const std::vector<Shape>& shapes);
  void relink();

  std::vector<std::vector<float>> storage_;
  std::vector<AudioBuffer> buffers_;
};

// The name the self-tests give the owned list.
using TestABL = OwnedAudioBufferList;
