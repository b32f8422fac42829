// "RoomHealthView": the popover's content with three nodes (one in the array, one with holes and
// a likely cause, one asleep), and its two empty states: nothing measured yet, and this host
// measured without any network speaker. On the popover's D.surface.
#include "gallery/Gallery.hpp"
#include "ui/chrome/RoomHealthPopover.hpp"

namespace {

using RoomHealth::Cls;
using RoomHealth::Mark;

// Builds fixed health summaries and registers the popover's view over them, so the pictures depend
// on no measurement. The state name picks the data: summaryFor returns early for the two empty
// states and otherwise adds three nodes and a cause. The view gets a callback, not a finished
// summary, and is refreshed once before it is handed over. Patterns become marks one character at
// a time with no check, so a pattern may hold only letters that Mark knows.
std::vector<Mark> strip(const std::string& pattern) {
  std::vector<Mark> marks;
  for (char c : pattern) marks.push_back(Mark(c));
  return marks;
}

RoomHealth::Summary summaryFor(const std::string& state) {
  RoomHealth::Summary s;
  // Returns before mac is assigned, so the view sees a summary with neither host nor nodes.
  if (state == "measuring") return s;
  RoomHealth::HostSummary mac;
  mac.uplink = "Wi-Fi";
  mac.load1 = 3.27;
  mac.cores = 8;
  mac.busyMinutes = state == "three-nodes" ? 4.2 : 0;
  mac.usedMbps = 18.4;
  mac.budgetMbps = 30;
  s.mac = mac;
  if (state == "no-speakers") return s;

  RoomHealth::NodeSummary kitchen;
  kitchen.uid = "node-kitchen";
  kitchen.name = "Kitchen shelf";
  kitchen.minutes = {{Cls::array, 29.6}};
  kitchen.strip = strip("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  RoomHealth::NodeSummary porch;
  porch.uid = "node-porch";
  porch.name = "Porch speaker on the far side of the garden wall";
  // The three classes add up to 29.7 minutes, close to the kitchen's 29.6, so the two nodes differ
  // in how the time was spent and not in how long they were measured.
  porch.minutes = {{Cls::array, 21.4}, {Cls::steering, 5.2}, {Cls::held, 3.1}};
  porch.strip = strip("aaaaaaaaaassssaaaaaaasssaaaaaa");
  porch.holes10 = 2;
  porch.holes30 = 5;
  porch.lastHoleMs = 40;
  RoomHealth::NodeSummary study;
  study.uid = "node-study";
  study.name = "Study";
  study.minutes = {{Cls::array, 6.0}, {Cls::asleep, 12.3}};
  study.strip = strip("..........aaaaaaoooooooooooooo");
  s.nodes = {kitchen, porch, study};
  s.causes = {"Porch speaker on the far side of the garden wall is on a weak Wi-Fi link: move it closer to the access "
              "point or give it a wire."};
  return s;
}

const GalleryRegistration roomHealth{GalleryEntry{
    "RoomHealthView",
    {"three-nodes", "measuring", "no-speakers"},
    [](const std::string& state) { return QSize(RoomHealthView::kWidth, state == "three-nodes" ? 470 : 200); },
    [](GalleryEnv& env, const std::string& state) -> std::unique_ptr<QWidget> {
      UiContext& ctx = env.storeContext();
      // The lambda copies state, which is only a reference here, so the callback stays valid after
      // this builder returns.
      auto view = std::make_unique<RoomHealthView>(ctx, [state] { return summaryFor(state); });
      view->refresh();
      return view;
    },
}};

}  // namespace
