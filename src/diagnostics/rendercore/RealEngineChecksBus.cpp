// The B31 switch's road from the engine core to the extraction bus: written through the core
// into the installed front end's bus, taken up by the bus only at its next hop, and read back
// as none while no front end is installed.
#include <memory>
#include <optional>
#include <vector>

#include "diagnostics/common/HarnessSupport.hpp"
#include "diagnostics/rendercore/RealEngineChecks.hpp"
#include "render/EngineCore.hpp"
#include "render/RenderFrontEnd.hpp"

namespace RealEngineChecks {

void b31SwitchReachesBus(Report& r, int number, const std::string& title) {
  std::vector<std::string> notes;
  const std::vector<float> zeros(256, 0.0f);

  EngineCore core;
  auto front = std::make_shared<RenderFrontEnd>(48000.0);
  if (core.b31OutsideLoopLive().has_value()) notes.push_back("live value with no front end");

  core.setB31OutsideLoop(true);  // no front end yet: the core drops the write
  core.installFront(front);
  if (front->bus.b31OutsideLoop()) notes.push_back("a write with no front end reached a later bus");
  auto before = core.b31OutsideLoopLive();
  if (!before || *before) notes.push_back("before any hop: not false");

  core.setB31OutsideLoop(true);
  auto a = core.b31OutsideLoopLive();
  front->bus.process(zeros.data(), zeros.data(), 256, 1.0f);
  auto b = core.b31OutsideLoopLive();
  core.setB31OutsideLoop(false);
  auto c = core.b31OutsideLoopLive();
  front->bus.process(zeros.data(), zeros.data(), 256, 1.0f);
  auto d = core.b31OutsideLoopLive();

  if (!a || *a) notes.push_back("set on, no hop yet: live " + HarnessText::optional(a));
  if (!b || !*b) notes.push_back("one hop after on: live " + HarnessText::optional(b));
  if (!c || !*c) notes.push_back("set off, no hop yet: live " + HarnessText::optional(c));
  if (!d || *d) notes.push_back("one hop after off: live " + HarnessText::optional(d));

  const bool ok = notes.empty();
  r.check(number, title, ok,
          ok ? "set on \u2192 the bus latches on at its next hop (live false before it, true after); "
               "set off \u2192 true until the next hop, false after; no front end \u2192 nil"
             : HarnessText::failures(notes));
}

}  // namespace RealEngineChecks
