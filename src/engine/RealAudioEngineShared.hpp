#pragma once
// The pieces of RealAudioEngine that its start, its tasks and the store share without an
// engine, as statics: the system default output, the persisted tap-layout choices, the hardware
// volumes of the array's wired outputs (raised while it plays, restored after), the default input
// kept off Bluetooth, the tap volume turned into the render gain, the per-device number maps kept
// in the settings, the zone lag a node really plays with, the sync note, the microphone
// permission sentence and the task breadcrumb log. A public base of RealAudioEngine, so each is
// called as RealAudioEngine::name as well. Any normal thread (never the IO thread);
// micUnavailableReason may block while a permission prompt is open.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/RealAudioEngineValues.hpp"
#include "model/TapLayout.hpp"
#include "render/EngineCore.hpp"

struct RealAudioEngineShared {
  // ---- Hardware (the process's audio system) ----
  // The uid of the system default output; none when it does not read.
  static std::optional<std::string> systemDefaultOutputUID();

  // The user's tap-layout choice under "tap.layout" ("9.1.6" or "7.1.4"); any other value or
  // none reads as automatic (none); setting none removes the key.
  static std::optional<TapLayout> persistedTapLayout();
  static void setPersistedTapLayout(std::optional<TapLayout> layout);
  // The last layout written to the tap and read back the same, under "tap.layout.written".
  static std::optional<TapLayout> writtenTapLayout();

  // Raises the given outputs (skipping Bluetooth, Bluetooth LE and AirPlay) to full volume,
  // unmuted, after restoring what an earlier raise left; every readable volume is kept under
  // "hw.savedVolumes" and every mute under "hw.savedMutes" (both written even when empty).
  static void normalizeHardwareVolumes(const std::vector<std::string>& outputUIDs);
  // As normalizeHardwareVolumes for outputs back in the playing array, beside the kept values
  // of the others (a device already kept keeps its first value).
  static void normalizeReturnedVolumes(const std::vector<std::string>& outputUIDs);
  // Puts the kept volumes and mutes back on the devices that still exist and empties both maps.
  static void restoreHardwareVolumes();
  static void raiseHardwareVolumes(const std::vector<std::string>& outputUIDs, std::map<std::string, double>& volumes,
                                   std::map<std::string, double>& mutes);
  // When the system default input is a Bluetooth (or LE) device, makes the first built-in device
  // with input streams the default input; otherwise, or with no such device, changes nothing.
  static void pinDefaultInputAwayFromBT();

  using TapVolumeReading = RealEngineValues::TapVolumeReading;
  // The tap's volume scalar and mute turned into the installed front end's volume target
  // (TapVolumeMakeup::makeup) and equal-loudness attenuation; none (and nothing changed) without
  // a front end, a tap that resolves or a volume that reads.
  static std::optional<TapVolumeReading> pollTapVolume(const std::string& tapUID, EngineCore& core);

  // ---- Settings maps ----
  // A text-to-number map kept as JSON data under key; empty when absent, not data or not an
  // object of numbers.
  static std::map<std::string, double> loadDoubleMap(const std::string& key);
  // Stores the map as JSON data; writes nothing when a value is not finite.
  static void saveDoubleMap(const std::map<std::string, double>& map, const std::string& key);

  // ---- Nodes, sync and tasks ----
  // The zone lag (ms) a node plays with: its live sender's lag in force when above 0, else the
  // lag its configuration asks for.
  static int zoneLagInForce(const std::string& uid);
  // A Bluetooth speaker's address ("AA:BB:CC:DD:EE:FF") from its uid: the uid's first 17
  // characters when they are one ("AA-BB-CC-DD-EE-FF..."), else the 17 after its first '.' or
  // '-' ("bluez_output.AA_BB_CC_DD_EE_FF.1", "BT-00-11-22-33-44-55"); none otherwise.
  static std::optional<std::string> bluetoothAddress(const std::string& uid);
  // The sync tracker's status tail (SyncNote::text).
  static std::string syncNote(int ambiguous, int pilotCount, int routedAudible, int heard, int beyondSlots,
                              int beyondShared, double maxLag, int worstRSSI);
  // Why the microphone cannot be used; none when it can. Asks (and waits) when the permission
  // is not determined yet.
  static std::optional<std::string> micUnavailableReason();

  // Appends "<UTC time> <text>\n" to "task_debug.log" beside "room_eq_v2.json" (one write to a
  // file opened for appending; a missing file is created whole with its first line; the folder
  // is never created). Every failure is ignored.
  static void taskBreadcrumb(const std::string& text);
  static void taskBreadcrumb(const std::string& text, double secondsSince1970);
  // The breadcrumb line: ISO 8601 UTC to the second with "Z", a space, the text, a line feed.
  static std::string breadcrumbLine(const std::string& text, double secondsSince1970);
  static std::string breadcrumbPath();
};
