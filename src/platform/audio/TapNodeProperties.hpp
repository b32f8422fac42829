#pragma once
// TapNodeProperties: the one table of the tap node's PipeWire properties. The PipeWire backend
// creates its tap with them, and the tap's configuration fragment (tools/tap/quillary-tap.conf)
// declares the installed tap with the same ones plus its version; a unit test keeps the two equal. Pure; any thread.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace TapNodeProperties {

using Property = std::pair<std::string, std::string>;

// The position names of an "audio.position" text ("FL,FR", "[ FL FR ]").
std::vector<std::string> splitPositions(const std::string& text);
// The position name of a channel label ("FL", "TFL", ...; "AUX<n>" for labels without one).
std::string positionOf(uint32_t label);
// The label of a position name (0 for names it does not know).
uint32_t labelOf(const std::string& position);
// The labels' position names joined with commas.
std::string joinPositions(const std::vector<uint32_t>& labels);
// Labels 1 ... channels: the layout a tap is made with.
std::vector<uint32_t> defaultLabels(uint32_t channels);

// The node property that holds a tap's device name ("Quillary"): the name the tap is found by.
inline constexpr char kNameKey[] = "quillary.tap.name";
// What a desktop's output list shows for the tap of that device name (its description and nick):
// the array's input, not the output to pick. While the array plays, the front (the sink players
// reach the array through, which tells them the array's latency) shows the device name itself.
std::string description(const std::string& name);

// The properties of a tap node with that uid (the node name), device name, channel count and
// labels; linger keeps it after our connection ends.
std::vector<Property> make(const std::string& uid, const std::string& name, uint32_t channels,
                           const std::vector<uint32_t>& labels, bool linger);
// The installed tap: "QuillaryTap_UID", "Quillary", 16 channels in the default layout.
std::vector<Property> installed();

}  // namespace TapNodeProperties
