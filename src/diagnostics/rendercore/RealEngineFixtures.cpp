/*
 * Builds the neutral scene that render checks start from, runs it block by block through the
 * render core, and measures what comes out. A check makes devices, wraps them in a state, turns
 * that into plan arguments, and hands these to OfflineRender, overriding single fields on the way.
 * The renderer keeps its plan, front end and sample counter between calls, so successive calls
 * continue one stream. Results go into a Report, which keeps the lines and the pass count
 * together.
 */
#include "diagnostics/rendercore/RealEngineFixtures.hpp"

#include <algorithm>
#include <cmath>

#include "diagnostics/rendercore/RealEngineSelfTest.hpp"
#include "render/RenderKernel.hpp"

namespace RealEngineFixtures {

void Report::check(int number, const std::string& title, bool ok, const std::string& detail) {
  // Only calls to check() count here; the header and result lines are appended to lines directly
  // and leave the totals alone.
  ++total;
  if (ok) ++passed;
  lines.push_back(RealEngineSelfTest::checkLine(number, title, ok, detail));
}

std::string Report::text() const {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<ChannelRender> channels(std::initializer_list<RoleSet> roles) {
  // The explicit vector selects the other overload; passing the list on as it is would call this
  // function again.
  return channels(std::vector<RoleSet>(roles));
}

std::vector<ChannelRender> channels(const std::vector<RoleSet>& roles) {
  std::vector<ChannelRender> out;
  int index = 0;
  for (const RoleSet& r : roles) out.push_back(ChannelRender{index++, r, 0.0});
  return out;
}

DeviceRenderState device(const std::string& uid, std::vector<ChannelRender> chans) {
  DeviceRenderState d;
  d.uid = uid;
  d.channels = std::move(chans);
  // Neutral voicing; callers that need another one replace dsp on the returned device.
  d.dsp = DSPParams{1.0, 1.0, 0.0, 0.0, 140.0, 0.0, 1.0};
  d.audible = true;
  d.presence = false;
  d.tuneFLo = 30.0;
  d.builtin = false;
  d.roomEQOn = true;
  d.azimuthDeg.reset();
  d.azimuthSource.reset();
  d.isZone = false;
  return d;
}

EngineState state(std::vector<DeviceRenderState> devices) {
  EngineState s;
  s.master = 1.0;
  s.devices = std::move(devices);
  s.separation = 0.0;
  s.roomEQ = true;
  s.comp = false;
  s.syncTracking = true;
  s.levelerOn = true;
  s.levelerFullLoud = false;
  s.dialogEnhance = 0.0;
  s.heightVirtual = false;
  s.additiveMix = true;
  s.lfeCinema = true;
  s.auditionUID.reset();
  s.auditionRole.reset();
  return s;
}

// The state is copied and three of its switches are copied again into the arguments. Changes to a
// state must therefore come before this call, while alignment, pilot carriers and net lanes are
// set on the result.
RenderPlanArgs args(const EngineState& st, std::map<std::string, int> offsets) {
  RenderPlanArgs a;
  a.state = st;
  a.channelOffset = std::move(offsets);
  a.tapOutputChannels = 2;
  a.totalOutputChannels = 4;
  a.sampleRate = 48000;
  a.loudnessScalar = 1.0;
  a.ambienceAmount = 0;
  a.heightVirtual = st.heightVirtual;
  a.additive = st.additiveMix;
  a.lfeCinema = st.lfeCinema;
  a.tapMap = TapMap::legacy714;
  a.layoutRender = false;
  a.layoutForce = false;
  return a;
}

OfflineRender::OfflineRender(const RenderPlanArgs& a, std::vector<OwnedAudioBufferList::Shape> in,
                             std::vector<OwnedAudioBufferList::Shape> out)
    : plan(buildRenderPlan(a, carried)),
      front(std::make_unique<RenderFrontEnd>(a.sampleRate)),
      input(in),
      output(out) {}

void OfflineRender::render(int blocks, const std::function<void(int, TestABL&)>& fill,
                           const std::function<void(int, const TestABL&)>& read) {
  const int64_t frames = input.count() ? input.buffer(0).frames() : 0;
  for (int b = 0; b < blocks; ++b) {
    if (fill) fill(b, input);
    // The order matters: fill and read both see sample as the start of the current block, and it
    // advances only afterwards. hostTime is passed unchanged for every block of the call.
    renderPlanBuffers(*plan, input.view(), output.view(), *front, hostTime, true, false);
    if (read) read(b, output);
    sample += frames;
  }
}

// Meant to be called from the fill callback, where sample is the block's first frame. A mono
// buffer takes left alone, and channels after the second are not written.
void OfflineRender::fillStereo(const std::function<double(int64_t)>& left,
                               const std::function<double(int64_t)>& right) {
  AudioBuffer& buf = input.buffer(0);
  const uint32_t ch = buf.numberChannels;
  const uint32_t frames = buf.frames();
  for (uint32_t f = 0; f < frames; ++f) {
    const int64_t n = sample + f;
    const float l = float(left(n));
    const float r = right ? float(right(n)) : l;
    buf.data[size_t(f) * ch] = l;
    if (ch > 1) buf.data[size_t(f) * ch + 1] = r;
  }
}

std::vector<float> OfflineRender::channel(int g) const {
  int first = 0;
  for (uint32_t b = 0; b < output.count(); ++b) {
    const AudioBuffer& buf = output.buffer(b);
    const int ch = int(buf.numberChannels);
    // With output buffers of 2 and 4 channels, g = 3 skips the first buffer and reads channel 1 of
    // the second. A g past the last channel gives an empty vector.
    if (g < first + ch) {
      std::vector<float> out(buf.frames());
      for (uint32_t f = 0; f < buf.frames(); ++f) out[f] = buf.data[size_t(f) * ch + (g - first)];
      return out;
    }
    first += ch;
  }
  return {};
}

double rmsTail(const std::vector<float>& x, size_t n) {
  // Clipping n keeps the start index x.size() - n from wrapping around when x is shorter than the
  // requested tail.
  n = std::min(n, x.size());
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = x.size() - n; i < x.size(); ++i) sum += double(x[i]) * double(x[i]);
  return std::sqrt(sum / double(n));
}

double goertzelTail(const std::vector<float>& x, size_t w, double freq) {
  w = std::min(w, x.size());
  return RealEngineSelfTest::goertzelAmp(x.data() + (x.size() - w), w, freq);
}

}  // namespace RealEngineFixtures
