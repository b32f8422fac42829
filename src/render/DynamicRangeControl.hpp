#pragma once
// DynamicRangeControl: the front end's anchored dynamic range control. It follows the
// programme's short-term level and a long-term anchor (the programme's typical level, taken
// at once from the first measured block and then followed slowly), and applies a makeup
// gain at the anchor that rises for passages quieter than the anchor and falls for louder
// ones (kSlope dB per dB, within kMinDB ... kMaxDB). Off, it rests at unity.
//
// Threads: the render thread (process); constructed off it. No allocation.
class DynamicRangeControl {
 public:
  static constexpr float kMakeupDB = 2.3f;
  static constexpr float kSlope = 0.15f;
  static constexpr float kMinDB = -6;
  static constexpr float kMaxDB = 9;

  explicit DynamicRangeControl(double sampleRate) : fs_(sampleRate) {}

  // Measures and processes one block of the stereo pair in place.
  void process(float* left, float* right, int frames, bool enabled);

  // The linear gain applied to the last block.
  float gain() const { return gain_; }
  float anchorDB() const { return anchorDB_; }

 private:
  double fs_;
  double shortMS_ = 0;
  bool measured_ = false;
  float anchorDB_ = 0;
  bool anchored_ = false;
  float gainDB_ = 0;
  float gain_ = 1;
};
