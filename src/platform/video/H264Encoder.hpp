#pragma once
// H264Encoder: the window stream's H.264 encoder (libx264): real time (preset "veryfast", tune
// "zerolatency"), Main profile with an automatic level, 2500 kbit/s average, a key frame at
// least every 60 frames, no B-frames, BT.709 limited-range colour description. Frames come out
// in AVCC form (each NAL unit after its 4-byte big-endian length); the parameter sets (SPS,
// PPS) are kept apart for the caller to put before key frames.
//
// One thread uses an encoder at a time (the capture queue).
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/video/I420Image.hpp"

struct x264_t;

class H264Encoder {
 public:
  static constexpr int kFramesPerSecond = 30;
  static constexpr int kBitrateKbps = 2500;
  static constexpr int kKeyIntervalMax = 60;

  struct Frame {
    bool keyFrame = false;
    std::vector<uint8_t> avcc;  // the frame's NAL units, each after its 4-byte length
  };

  // An encoder of width x height; none when the size is unusable or x264 cannot open.
  static std::unique_ptr<H264Encoder> open(int width, int height);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  // The SPS and PPS, without start codes or lengths, in that order.
  const std::vector<std::vector<uint8_t>>& parameterSets() const { return parameterSets_; }

  // Encodes one picture of the encoder's size with presentation time pts (in 1/30 s). None when
  // the picture does not fit or the encoder gives nothing back.
  std::optional<Frame> encode(const I420Image& picture, int64_t pts);

 private:
  H264Encoder(x264_t* handle, int width, int height) : handle_(handle), width_(width), height_(height) {}
  x264_t* handle_;
  int width_;
  int height_;
  std::vector<std::vector<uint8_t>> parameterSets_;
};
