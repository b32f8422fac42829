/*
 * Wraps one libx264 encoder that turns I420 pictures into length-prefixed H.264 frames. open()
 * configures the encoder, then pulls out its parameter sets once, before any picture is encoded;
 * encode() hands over one picture and copies the resulting bytes out. The object owns the x264
 * handle and closes it on destruction.
 */
#include "platform/video/H264Encoder.hpp"

#include <cstring>

extern "C" {
#include <x264.h>
}

std::unique_ptr<H264Encoder> H264Encoder::open(int width, int height) {
  // I420 stores chroma at half size in both directions, so odd sizes have no exact plane layout.
  if (width <= 0 || height <= 0 || (width & 1) || (height & 1)) return nullptr;
  x264_param_t p;
  if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) return nullptr;
  p.i_csp = X264_CSP_I420;
  p.i_width = width;
  p.i_height = height;
  p.i_fps_num = kFramesPerSecond;
  p.i_fps_den = 1;
  // One tick of pts is one frame: pts 30 lies one second into the stream.
  p.i_timebase_num = 1;
  p.i_timebase_den = kFramesPerSecond;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = kBitrateKbps;
  p.i_keyint_max = kKeyIntervalMax;
  p.i_bframe = 0;
  p.i_level_idc = -1;  // automatic
  p.b_annexb = 0;      // 4-byte lengths: the AVCC form
  // Key frames do not carry SPS and PPS, so a decoder depends on the copies in parameterSets().
  p.b_repeat_headers = 0;
  p.vui.b_fullrange = 0;
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.i_log_level = X264_LOG_NONE;
  // Applied after the other settings, since it adjusts them to what the profile permits.
  if (x264_param_apply_profile(&p, "main") < 0) return nullptr;
  x264_t* handle = x264_encoder_open(&p);
  if (!handle) return nullptr;
  // From here the object owns the handle, so the early returns below close it.
  std::unique_ptr<H264Encoder> encoder(new H264Encoder(handle, width, height));

  x264_nal_t* nals = nullptr;
  int count = 0;
  if (x264_encoder_headers(handle, &nals, &count) < 0) return nullptr;
  for (int i = 0; i < count; ++i) {
    if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;  // not the SEI
    // Each payload starts with its 4-byte length.
    const uint8_t* body = nals[i].p_payload + 4;
    // Copied because the NAL memory belongs to the encoder and is reused by later calls. A payload
    // of 27 bytes leaves 23 after its length.
    encoder->parameterSets_.emplace_back(body, body + (nals[i].i_payload - 4));
  }
  if (encoder->parameterSets_.size() != 2) return nullptr;
  return encoder;
}

H264Encoder::~H264Encoder() {
  if (handle_) x264_encoder_close(handle_);
}

std::optional<H264Encoder::Frame> H264Encoder::encode(const I420Image& picture, int64_t pts) {
  // The strides and plane sizes x264 reads follow from the encoder's size, so a smaller picture
  // would be read past its end.
  if (picture.width != width_ || picture.height != height_) return std::nullopt;
  x264_picture_t in;
  x264_picture_init(&in);
  in.img.i_csp = X264_CSP_I420;
  in.img.i_plane = 3;
  in.img.plane[0] = const_cast<uint8_t*>(picture.y.data());
  in.img.plane[1] = const_cast<uint8_t*>(picture.u.data());
  in.img.plane[2] = const_cast<uint8_t*>(picture.v.data());
  // The planes are packed without row padding, so each stride equals the plane's width.
  in.img.i_stride[0] = width_;
  in.img.i_stride[1] = width_ / 2;
  in.img.i_stride[2] = width_ / 2;
  in.i_pts = pts;
  x264_picture_t out;
  x264_nal_t* nals = nullptr;
  int count = 0;
  // Returns the total size of all payloads, 0 when no frame came out and a negative value on
  // error.
  int bytes = x264_encoder_encode(handle_, &nals, &count, &in, &out);
  if (bytes <= 0 || count <= 0) return std::nullopt;
  Frame frame;
  frame.keyFrame = out.b_keyframe != 0;
  // The payloads of one call lie back to back.
  frame.avcc.assign(nals[0].p_payload, nals[0].p_payload + bytes);
  return frame;
}
