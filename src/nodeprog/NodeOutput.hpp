#pragma once
// NodeOutput: where a node's audio goes. One interface, backends chosen by name in exactly one
// function (makeNodeOutput):
//   "device"   a real output through the audio-system layer (DeviceOutput): PipeWire, or the
//              audio system named by Options::audioSystem or else QUILLARY_AUDIO ("sim" is the
//              simulated one, which nobody hears: only when asked for by name); the default
//              output device or the one whose uid is given. Without an audio server that answers
//              it is not made, and the sentence says what to start
//   "capture"  a simulated output device that writes every block it plays, with the host time
//              at which its first frame is heard, to a capture file (NodeCapture); tests and
//              the measurement read it to see when each sample actually played
//   "sim"      the same simulated device without a file
// The two simulated ones (SimulatedOutput) pace blocks on the host clock at the device's own
// rate (48 kHz, optionally off by a number of ppm, as a real converter's crystal is) and add a
// fixed pipeline delay after the device (an amplifier or a speaker's own processing), so the
// node sees an output whose rate differs from its clock and whose sound comes out later than
// the block is handed over. Their time stamps are ideal: a late wake of their thread does not
// move them, so a capture shows the node's own timing, not the test machine's scheduling.
//
// Every backend calls Renderer::render with the host time at which the block's first frame
// will be heard (the device's output time plus the pipeline after it) and the device's frame
// period measured on the host clock.
//
// The render contract: render() is called on the output's own real-time thread, once per
// block, ahead of the block's time; it must fill frames × channels interleaved samples
// without allocating, locking, logging or blocking. start/stop on a normal thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NodeOutput {
 public:
  class Renderer {
   public:
    virtual ~Renderer() = default;
    virtual void render(float* out, int frames, uint64_t heardHostNs, double hostNsPerFrame) = 0;
  };

  struct Options {
    std::string backend = "device";
    std::string capturePath;   // "capture" only
    std::string audioSystem;   // "device": the audio system ("": QUILLARY_AUDIO, else PipeWire)
    std::string deviceUID;     // "device": the output device (empty: the default output)
    int channels = 2;
    int blockFrames = 120;     // 2.5 ms
    double sampleRate = 48000;  // the only rate a node plays at
    double devicePpm = 0;      // the device clock against the host clock
    double pipelineMs = 0;     // heard this long after the device plays a frame
    double aheadMs = 2.5;      // a block is rendered this long before the device plays it
  };

  virtual ~NodeOutput() = default;
  // Starts calling renderer on the output thread. False with a sentence in error.
  virtual bool start(Renderer& renderer, std::string* error) = 0;
  // Stops the thread and flushes what it wrote. Idempotent.
  virtual void stop() = 0;
  virtual const Options& options() const = 0;
  // What the output really plays into, for the node's start line: the backend's name, then
  // "audio_system=" and the audio system ("pipewire", or "sim" for every simulated one),
  // and " device=" + its uid once a device output has started.
  virtual std::string description() const = 0;
  // Blocks played so far.
  virtual int64_t blocksPlayed() const = 0;
};

// The backend names this build offers.
std::vector<std::string> nodeOutputBackends();
// Makes the named backend; an unknown name or bad options give none with a sentence that
// lists the available backends.
std::unique_ptr<NodeOutput> makeNodeOutput(const NodeOutput::Options& options, std::string* error);
