#pragma once
// SetupSteps: the text model of the three first-run steps of the Setup sheet (install the
// system-audio tap, allow the microphone, press Start), a pure function of three facts. Any thread.
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace SetupSteps {

struct Facts {
  bool tapPresent = false;  // the system-audio tap device is present
  bool micAllowed = false;  // the microphone permission is allowed
  int speakersAwake = 0;    // speakers connected or ready
};

struct Row {
  int n = 0;
  std::string title;
  bool done = false;
  std::string detail;
  bool operator==(const Row&) const = default;
};

// The three titles in step order.
inline constexpr std::array<std::string_view, 3> titles = {"Install the tap", "Allow the microphone", "Press Start"};

// The Bluetooth note of the Setup sheet's optional permissions: never done, no buttons.
inline constexpr std::string_view bluetoothTitle = "Bluetooth";
inline constexpr std::string_view bluetoothDetail =
    "Not asked here. Pair and connect a Bluetooth speaker in Settings › Bluetooth first; the app never "
    "pairs one, but once the system is connected to it, it appears in step 3 and on the stage by itself. While the "
    "array plays, the app reads the connection and signal strength of each Bluetooth speaker in the array on every "
    "sync cycle, and tries to reconnect one that drops every 5 seconds for up to 2 minutes. The system may ask for "
    "Bluetooth access then.";
inline constexpr std::string_view bluetoothWord = "The system may ask later";

// Always three rows, step 1 first.
std::vector<Row> rows(const Facts& facts);
// Step 3's sentence once steps 1 and 2 are done.
std::string startDetail(int speakersAwake);

}  // namespace SetupSteps
