#pragma once
// SoundingApps: which applications are producing sound now, and what the desktop knows about
// an application (does it run, is it a regular application with a menu entry, its name). The
// now-playing reader picks its source from these. One interface: the PipeWire backend
// (PipeWireSoundingApps) or a fake in tests; the rules on top are shared.
//
// Any thread; implementations keep no state between calls that callers could see.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/players/DesktopEntry.hpp"
#include "platform/players/MediaPlayers.hpp"
#include "platform/players/PlayerAppId.hpp"

class SoundingApps {
 public:
  virtual ~SoundingApps() = default;

  // The output streams producing sound now, in the audio server's registry order. Empty when
  // the audio server cannot be read.
  virtual std::vector<SoundingStream> streams() = 0;
  // True when a process of that app runs (its binary, normalised, is appId).
  virtual bool hasProcess(std::string_view appId) = 0;
  // The app's desktop entry, if it has one.
  virtual std::optional<DesktopEntry> desktopEntry(std::string_view appId) = 0;

  // A player or a process of that app exists.
  bool isRunning(std::string_view appId, const std::vector<PlayerInfo>& players);
  // The app has a desktop entry that is shown (not NoDisplay).
  bool isRegular(std::string_view appId);
  // The entry's Name, else the id.
  std::string label(std::string_view appId);
};

// The process scan the backends share: /proc, each process's binary (argv[0]'s last component,
// else its command name) through the normalisation table.
bool processOfAppRuns(std::string_view appId);

// The real backend: PipeWire's registry for the streams, /proc and the desktop entries. One
// connection to the daemon, made on the first call and kept (calls are serialised).
class PipeWireSoundingApps final : public SoundingApps {
 public:
  // How long one look at the registry may take.
  static constexpr int kRegistryTimeoutMs = 1000;

  PipeWireSoundingApps();
  ~PipeWireSoundingApps() override;

  std::vector<SoundingStream> streams() override;
  bool hasProcess(std::string_view appId) override { return processOfAppRuns(appId); }
  std::optional<DesktopEntry> desktopEntry(std::string_view appId) override { return DesktopEntry::find(appId); }

 private:
  class Connection;
  std::mutex lock_;
  std::unique_ptr<Connection> connection_;
};
